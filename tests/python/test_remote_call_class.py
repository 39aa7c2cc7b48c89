"""RemoteCallClient's Python surface: signatures, registration, argument rules, class shape."""

from __future__ import annotations

import inspect
import math
import weakref

import pytest

import vireocompute._native as native
from remote_call_peer import RemoteCallPeer, running_peer_fixture

CONSTRUCTOR_SIGNATURE = (
    "(endpoint, metadata=None, use_tls=None, initial_poll_delay_ms=50, max_poll_delay_ms=5000, "
    "poll_backoff_multiplier=1.7, max_message_size=None, auth_endpoint=None, exchange_token=None, "
    "requested_permissions=None, auth_rpc_timeout_ms=None, auth_retry_interval_ms=None)"
)
# Each method's own parameters, then the keyword-only deadline every blocking method takes.
METHODS = [
    ("call_ipc", "($self, name, input_ipc, metadata=None, *, timeout=None)"),
    ("enqueue", "($self, name, input_ipc, metadata=None, *, timeout=None)"),
    ("poll_next", "($self, call_id, cursor=None, poll_count=0, *, timeout=None)"),
    ("get_result_chunks", "($self, call_id, *, timeout=None)"),
    ("purge_function", "($self, function_name, *, timeout=None)"),
    ("purge_all", "($self, *, timeout=None)"),
]
LIFECYCLE = [("close", "($self)"), ("__enter__", "($self)"), ("__exit__", "($self, exc_type, exc_value, traceback)")]


peer = running_peer_fixture(RemoteCallPeer, scope="module")


@pytest.fixture
def client(peer):
    return native.RemoteCallClient(peer.endpoint)


def test_class_identity_and_signatures():
    cls = native.RemoteCallClient
    assert cls.__name__ == "RemoteCallClient"
    assert cls.__module__ == "vireocompute._native"
    assert cls.__text_signature__ == CONSTRUCTOR_SIGNATURE
    assert str(inspect.signature(cls)) == CONSTRUCTOR_SIGNATURE
    assert not cls.__doc__  # nothing beyond the text signature
    for name, signature in METHODS + LIFECYCLE:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
    for name, _ in METHODS + LIFECYCLE[:1]:
        assert getattr(cls, name).__doc__, f"{name} is documented"


def test_methods_registered_in_order():
    members = [name for name in vars(native.RemoteCallClient) if name in dict(METHODS + LIFECYCLE)]
    assert members == [name for name, _ in METHODS + LIFECYCLE]


def test_no_subclass_no_attributes_no_weakrefs(client):
    with pytest.raises(TypeError):
        class Sub(native.RemoteCallClient):  # noqa: F841
            pass
    with pytest.raises(AttributeError):
        client.anything = 1
    assert not hasattr(client, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(client)


@pytest.mark.parametrize("name,args,kwargs", [
    ("call_ipc", ("f", bytearray(b"x")), {}),
    ("call_ipc", ("f", memoryview(b"x")), {}),
    ("call_ipc", ("f", "text"), {}),
    ("enqueue", ("f", bytearray()), {}),
    ("call_ipc", ("f", b"x"), {"metadata": "k=v"}),
    ("enqueue", ("f", b"x"), {"metadata": [["k", "v"]]}),
    ("enqueue", ("f", b"x"), {"metadata": [("k", "v", "w")]}),
    ("enqueue", ("f", b"x"), {"metadata": [("k", 1)]}),
    ("enqueue", ("f", b"x"), {"metadata": {"k": "v"}}),
    ("enqueue", (1, b"x"), {}),
    ("poll_next", ("id",), {"poll_count": None}),
    ("poll_next", ("id",), {"poll_count": "1"}),
    ("poll_next", ("id",), {"cursor": 5}),
    ("get_result_chunks", (b"id",), {}),
    ("purge_function", (None,), {}),
])
def test_argument_type_errors_name_the_parameter(client, peer, name, args, kwargs):
    before = len(peer.calls)
    with pytest.raises(TypeError) as info:
        getattr(client, name)(*args, **kwargs)
    assert str(info.value).startswith("argument '"), str(info.value)
    assert len(peer.calls) == before  # nothing was sent


def test_negative_poll_count_is_refused(client):
    with pytest.raises(OverflowError, match=r"^argument 'poll_count': can't convert negative int to unsigned$"):
        client.poll_next("id", poll_count=-1)
    with pytest.raises(OverflowError, match=r"^argument 'poll_count': "):
        client.poll_next("id", poll_count=2**64)


def test_arity_and_keywords(client):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'call_id'"):
        client.get_result_chunks()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        client.purge_all(nope=1)
    # A keyword name that cannot be encoded is an unknown keyword, not an encoding error.
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        client.purge_all(**{"\ud800": 1})
    with pytest.raises(TypeError):
        client.purge_all(1)


def test_every_parameter_by_keyword(client, peer):
    peer.poll_script["k"] = [__import__("remote_call_peer").poll(3)]
    assert client.call_ipc(name="f", input_ipc=b"z", metadata=None) == [b"z"]
    assert client.enqueue(name="f", input_ipc=b"", metadata=[]) == "call-1"
    assert client.poll_next(call_id="k", cursor=None, poll_count=0)["status"] == 3
    assert client.get_result_chunks(call_id="k") == []
    assert client.purge_function(function_name="f") == 0


@pytest.mark.parametrize("kwargs,exception,text", [
    ({"auth_endpoint": "http://a"}, RuntimeError, "auth_endpoint and exchange_token must be provided together"),
    ({"auth_endpoint": "http://a", "exchange_token": None, "requested_permissions": [99]}, RuntimeError,
     "auth_endpoint and exchange_token must be provided together"),
    ({"exchange_token": "t"}, RuntimeError, "auth_endpoint and exchange_token must be provided together"),
    ({"auth_endpoint": "http://a", "exchange_token": "t", "requested_permissions": [0, 41]}, RuntimeError,
     "unknown permission value: 41"),
    ({"auth_endpoint": "http://a", "exchange_token": "t", "requested_permissions": [-1]}, RuntimeError,
     "unknown permission value: -1"),
])
def test_service_auth_argument_rules(peer, kwargs, exception, text):
    with pytest.raises(exception) as info:
        native.RemoteCallClient(peer.endpoint, **kwargs)
    assert type(info.value) is exception
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs", [
    {"metadata": "x"},
    {"use_tls": 1},
    {"initial_poll_delay_ms": None},
    {"max_poll_delay_ms": -1},
    {"initial_poll_delay_ms": 1.5},
    {"poll_backoff_multiplier": None},
    {"max_message_size": -5},
    {"requested_permissions": "12"},
    {"requested_permissions": [2**40]},
    {"auth_rpc_timeout_ms": "1"},
])
def test_constructor_argument_errors_come_before_any_connection(kwargs):
    # The endpoint refuses connections: an argument error must be raised before trying it.
    with pytest.raises((TypeError, OverflowError)) as info:
        native.RemoteCallClient("http://127.0.0.1:1", **kwargs)
    assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': "), str(info.value)


def test_constructor_accepts_none_for_optional_arguments(peer):
    client = native.RemoteCallClient(
        peer.endpoint, metadata=None, use_tls=None, max_message_size=None, auth_endpoint=None,
        exchange_token=None, requested_permissions=[99], auth_rpc_timeout_ms=None, auth_retry_interval_ms=None,
        poll_backoff_multiplier=math.nan, initial_poll_delay_ms=0)
    assert client.call_ipc("f", b"ok") == [b"ok"]
