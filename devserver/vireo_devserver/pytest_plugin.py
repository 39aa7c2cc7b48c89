"""pytest fixtures that run the platform in a child process.

Load with `pytest_plugins = ["vireo_devserver.pytest_plugin"]` in a root conftest, or import the
fixtures into a test module. Fixtures:

    devserver          one server for the whole session (tests keep to their own volume names)
    devserver_factory  starts servers on demand (e.g. `devserver_factory(data_dir=p)`); all
                       are stopped after the test

Each server object is subscriptable by endpoint name ("volume_endpoint", "grpc_endpoint",
"auth_endpoint", "object_store", "admin", "data_dir", ...) and has admin helpers (`set_faults`,
`clear_faults`, `requests`, `settings`, `restart`).
"""

from __future__ import annotations

import pytest

from .launcher import DevServerProcess, launch


@pytest.fixture(scope="session")
def devserver(tmp_path_factory) -> DevServerProcess:
    server = launch(data_dir=tmp_path_factory.mktemp("devserver"))
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def devserver_factory(tmp_path):
    started: list[DevServerProcess] = []

    def start(data_dir=None, args=(), **kwargs) -> DevServerProcess:
        if data_dir is None:
            data_dir = tmp_path / f"devserver{len(started)}"
        server = launch(data_dir=data_dir, args=list(args), **kwargs)
        started.append(server)
        return server

    try:
        yield start
    finally:
        for server in started:
            server.stop()
