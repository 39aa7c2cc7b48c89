"""Shared pytest set-up: generated protobuf modules for test peers, the extension under test, and
the fixtures several test modules use.

The extension is imported from wherever PYTHONPATH points (scripts/test.sh points it at the build
tree's site/ directory, which holds exactly the files that get installed, plus the test-only
`_vireo_testing` module). The local platform is imported from this tree's devserver/, ahead of any
installed copy.

Fixtures:
    devserver, devserver_factory   the local platform (vireo_devserver.pytest_plugin): one server
                                   for the session, and servers started on demand
    api                            a Connect client (VolumeApi) of the session server's volume service
    vol                            the name of a new, empty volume on the session server
"""

from __future__ import annotations

import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "devserver"))

import gen_py_protos  # noqa: E402

sys.path.insert(0, str(gen_py_protos.generate()))

from vireo_devserver.client import VolumeApi  # noqa: E402
from vireo_devserver.pytest_plugin import devserver, devserver_factory  # noqa: E402,F401


@pytest.fixture(scope="session")
def api(devserver) -> VolumeApi:
    return VolumeApi(devserver["volume_endpoint"])


@pytest.fixture
def vol(api) -> str:
    name = "v-" + uuid.uuid4().hex[:10]
    api.create_volume(name)
    return name
