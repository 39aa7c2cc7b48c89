"""resolve_service_auth_context(): the service-auth settings read from the environment."""

from __future__ import annotations

import inspect
import os

import pytest

import vireocompute._native as native

TOKEN = "VIREO_REMOTE_AUTH_EXCHANGE_TOKEN"
SERVER = "VIREO_API_SERVER"
ENV_ID = "VIREO_ENVIRONMENT_ID"
ENGINE = "VIREO_GRPC_ENGINE"
PERMISSIONS = [2, 3, 4, 36, 11, 12, 14, 6]


@pytest.fixture
def env(monkeypatch):
    for name in (TOKEN, SERVER, ENV_ID, ENGINE):
        monkeypatch.delenv(name, raising=False)

    def set_vars(**values):
        for name, value in values.items():
            if isinstance(value, bytes):
                os.environb[name.encode()] = value  # removed again below
            else:
                monkeypatch.setenv(name, value)

    yield set_vars
    for name in (TOKEN, SERVER, ENV_ID, ENGINE):
        os.environb.pop(name.encode(), None)


def test_signature_and_doc():
    assert str(inspect.signature(native.resolve_service_auth_context)) == "()"
    assert native.resolve_service_auth_context.__doc__ is None
    with pytest.raises(TypeError):
        native.resolve_service_auth_context(1)


@pytest.mark.parametrize("token", [None, "", b"\xff\xfe"])
def test_no_usable_token_gives_none(env, token):
    if token is not None:
        env(VIREO_REMOTE_AUTH_EXCHANGE_TOKEN=token)
    assert native.resolve_service_auth_context() is None


@pytest.mark.parametrize(
    "present,missing",
    [({}, SERVER), ({SERVER: "https://api"}, ENV_ID), ({SERVER: "", ENV_ID: "e"}, SERVER),
     ({SERVER: b"\xff", ENV_ID: "e"}, SERVER), ({SERVER: "https://api", ENV_ID: ""}, ENV_ID)],
)
def test_incomplete_configuration_raises(env, present, missing):
    env(VIREO_REMOTE_AUTH_EXCHANGE_TOKEN="tok", **present)
    with pytest.raises(RuntimeError) as info:
        native.resolve_service_auth_context()
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"{missing} must be set when {TOKEN} is set"


def test_full_context_with_key_order(env):
    env(VIREO_REMOTE_AUTH_EXCHANGE_TOKEN=" tok/en ", VIREO_API_SERVER="https://api.example/v1///",
        VIREO_ENVIRONMENT_ID="env-1", VIREO_GRPC_ENGINE="http://engine.example:8080/")
    context = native.resolve_service_auth_context()
    assert list(context) == ["auth_endpoint", "exchange_token", "environment_id", "requested_permissions",
                             "grpc_engine"]
    assert context == {
        "auth_endpoint": "https://api.example/v1",
        "exchange_token": " tok/en ",
        "environment_id": "env-1",
        "requested_permissions": PERMISSIONS,
        "grpc_engine": {"target": "engine.example:8080", "use_tls": False},
    }
    assert list(context["grpc_engine"]) == ["target", "use_tls"]
    # A fresh list each call: callers may mutate what they get.
    context["requested_permissions"].append(99)
    assert native.resolve_service_auth_context()["requested_permissions"] == PERMISSIONS


@pytest.mark.parametrize(
    "engine,expected",
    [
        (None, None),
        ("", None),
        ("localhost:50051", {"target": "localhost:50051", "use_tls": False}),
        ("10.1.2.3:9000/path", {"target": "10.1.2.3:9000", "use_tls": False}),
        ("127.0.0.1", {"target": "127.0.0.1", "use_tls": False}),
        ("https://engine:443/", {"target": "engine:443", "use_tls": True}),
        ("HTTP://engine:80", {"target": "engine:80", "use_tls": True}),
        ("engine.example:443", {"target": "engine.example:443", "use_tls": True}),
        ("localhostile:1", {"target": "localhostile:1", "use_tls": False}),
        ("///", {"target": "", "use_tls": True}),
        (b"\xffengine", None),
    ],
)
def test_grpc_engine(env, engine, expected):
    env(VIREO_REMOTE_AUTH_EXCHANGE_TOKEN="t", VIREO_API_SERVER="https://api", VIREO_ENVIRONMENT_ID="e")
    if engine is not None:
        env(VIREO_GRPC_ENGINE=engine)
    assert native.resolve_service_auth_context()["grpc_engine"] == expected
