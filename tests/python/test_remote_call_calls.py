"""Direct calls, enqueue, request headers and the mapping of every failure to its exception."""

from __future__ import annotations

import sys

import grpc
import pytest

import vireocompute._native as native
from remote_call_peer import Fault, RawReplyPeer, RemoteCallPeer, running_peer_fixture


peer = running_peer_fixture(RemoteCallPeer)


@pytest.fixture
def client(peer):
    return native.RemoteCallClient(peer.endpoint)


def test_call_ipc_streams_one_request_and_returns_chunks_in_order(client, peer):
    peer.call_function = lambda reqs, ctx: [b"a", b"", b"bc"]
    chunks = client.call_ipc("fn", b"\x00input")
    assert chunks == [b"a", b"", b"bc"]
    assert all(type(c) is bytes for c in chunks)
    (call,) = peer.of("CallFunction")
    assert [(r.function, r.input_chunk) for r in call.request] == [("fn", b"\x00input")]


def test_call_ipc_with_no_response_message_is_an_empty_list(client, peer):
    peer.call_function = lambda reqs, ctx: []
    assert client.call_ipc("", b"") == []


def test_call_ipc_failing_after_chunks_returns_only_the_status(client, peer):
    peer.call_function = lambda reqs, ctx: [b"1", b"2", b"3", Fault(grpc.StatusCode.INTERNAL, "mid-stream")]
    with pytest.raises(native.RemoteCallStatusError) as info:
        client.call_ipc("f", b"x")
    assert info.value.args == (13, "mid-stream")


def test_enqueue_sends_the_input_as_a_present_data_arm(client, peer):
    peer.enqueue = lambda req, ctx: "id-42"
    assert client.enqueue("fn", b"", []) == "id-42"
    assert client.enqueue("fn", b"\x01\x02") == "id-42"
    first, second = peer.of("EnqueueRemoteCall")
    assert first.request.SerializeToString() == b"\x0a\x02fn\x12\x02\x0a\x00"
    assert first.request.HasField("input") and first.request.input.WhichOneof("payload") == "data"
    assert second.request.input.data == b"\x01\x02"


def test_enqueue_returns_an_empty_call_id_as_is(client, peer):
    peer.enqueue = lambda req, ctx: ""
    assert client.enqueue("f", b"x") == ""


def test_large_inputs_and_results_arrive_whole(peer):
    client = native.RemoteCallClient(peer.endpoint, max_message_size=8 * 1024 * 1024)
    data = bytes(range(256)) * 4096 * 3  # 3 MiB, received in many pieces
    peer.call_function = lambda reqs, ctx: [reqs[0].input_chunk, b"", reqs[0].input_chunk[::-1]]
    before = sys.getrefcount(data)
    assert client.call_ipc("f", data) == [data, b"", data[::-1]]
    assert client.enqueue("f", data) == "call-1"
    assert peer.of("EnqueueRemoteCall")[0].request.input.data == data
    assert sys.getrefcount(data) == before  # the input is held only while the call runs


STATUS_CASES = [
    (grpc.StatusCode.NOT_FOUND, "no such function", native.RemoteCallNotFoundError, ("no such function",)),
    (grpc.StatusCode.UNAVAILABLE, "try later", native.RemoteCallUnavailableError,
     ('gRPC status: status: Unavailable, message: "try later", details: b"", metadata: MetadataMap { headers: {} }',)),
    (grpc.StatusCode.UNAUTHENTICATED, "working token not yet available", native.RemoteCallStatusError,
     (16, "working token not yet available")),
    (grpc.StatusCode.INVALID_ARGUMENT, "bad", native.RemoteCallStatusError, (3, "bad")),
    (grpc.StatusCode.RESOURCE_EXHAUSTED, "slow down", native.RemoteCallStatusError, (8, "slow down")),
    (grpc.StatusCode.INTERNAL, "", native.RemoteCallStatusError, (13, "")),
]


@pytest.mark.parametrize("code,message,exception,args", STATUS_CASES)
@pytest.mark.parametrize("method", ["call_ipc", "enqueue", "purge_function", "purge_all", "get_result_chunks"])
def test_status_mapping(client, peer, method, code, message, exception, args):
    fault = Fault(code, message)
    peer.call_function = lambda reqs, ctx: fault
    peer.enqueue = lambda req, ctx: fault
    peer.purge = lambda req, ctx: fault
    peer.poll_script["c"] = [fault]
    call = {
        "call_ipc": lambda: client.call_ipc("f", b"x"),
        "enqueue": lambda: client.enqueue("f", b"x"),
        "purge_function": lambda: client.purge_function("f"),
        "purge_all": lambda: client.purge_all(),
        "get_result_chunks": lambda: client.get_result_chunks("c"),
    }[method]
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert info.value.args == args
    assert isinstance(info.value, RuntimeError)


raw_peer = running_peer_fixture(RawReplyPeer)


@pytest.mark.parametrize("second_message,reason", [
    (b"\x08\x01", "invalid wire type"),            # field 1 sent as a varint
    (b"\x0a\x05ab", "length past the end"),         # field 1 longer than the message
    (b"\x0a\x01a\x80", "invalid varint"),            # a tag cut short
    (b"\x00\x01", "invalid field number 0"),
])
def test_undecodable_streamed_message_fails_the_direct_call(raw_peer, second_message, reason):
    raw_peer.stream_replies = [b"\x0a\x01a", second_message, b"\x0a\x01c"]
    client = native.RemoteCallClient(raw_peer.endpoint)
    with pytest.raises(native.RemoteCallStatusError) as info:
        client.call_ipc("f", b"x")
    assert info.value.args == (13, "failed to decode CallFunctionResponse: " + reason)


@pytest.mark.parametrize("method,reply,message", [
    ("EnqueueRemoteCall", b"\x0a\x01\xff", "failed to decode EnqueueRemoteCallResponse"),   # call_id not UTF-8
    ("EnqueueRemoteCall", b"\x0a\x05ab", "failed to decode EnqueueRemoteCallResponse"),      # past the end
    ("PurgeQueue", b"\x0a\x06\x0a\x01f\x10\x02", "failed to decode PurgeQueueResponse"),   # entry too long
    ("PollRemoteCall", b"\x22\x03\x1a\x01\xff", "failed to decode PollRemoteCallResponse"),  # error text not UTF-8
])
def test_undecodable_unary_response_is_an_internal_status_not_a_missing_message(raw_peer, method, reply, message):
    raw_peer.unary_replies[method] = reply
    client = native.RemoteCallClient(raw_peer.endpoint)
    call = {
        "EnqueueRemoteCall": lambda: client.enqueue("f", b"x"),
        "PurgeQueue": lambda: client.purge_all(),
        "PollRemoteCall": lambda: client.get_result_chunks("c"),
    }[method]
    with pytest.raises(native.RemoteCallStatusError) as info:
        call()
    assert info.value.args == (13, message)


def test_well_formed_raw_replies_decode(raw_peer):
    raw_peer.stream_replies = [b"\x0a\x01a", b"", b"\x0a\x02bc"]
    raw_peer.unary_replies["PurgeQueue"] = b"\x0a\x05\x0a\x01f\x10\x02\x0a\x05\x0a\x01f\x10\x07"
    client = native.RemoteCallClient(raw_peer.endpoint)
    assert client.call_ipc("f", b"x") == [b"a", b"", b"bc"]
    assert client.purge_function("f") == 7  # a repeated map key keeps its last value


def test_exception_types_are_unrelated_siblings():
    types = [native.RemoteCallStatusError, native.RemoteCallUnavailableError, native.RemoteCallNotFoundError,
             native.RemoteCallTransportError]
    for t in types:
        assert t.__bases__ == (RuntimeError,)
        assert [u for u in types if u is not t and issubclass(t, u)] == []


def test_refused_connection_fails_construction_with_transport_error():
    with pytest.raises(native.RemoteCallTransportError) as info:
        native.RemoteCallClient("http://127.0.0.1:1")
    assert len(info.value.args) == 1
    assert info.value.args[0].startswith("transport error: ")


def test_unreachable_after_connect_reports_unavailable(peer):
    client = native.RemoteCallClient(peer.endpoint)
    peer.stop()
    with pytest.raises((native.RemoteCallUnavailableError, native.RemoteCallTransportError)) as info:
        client.enqueue("f", b"x")
    assert info.value.args[0].startswith(("gRPC status: ", "transport error: "))


@pytest.mark.parametrize("endpoint,text", [
    ("h h:1", "invalid endpoint URI `http://h h:1`: invalid uri character"),
    ("http://h:99999", "invalid endpoint URI `http://h:99999`: invalid port"),
    ("", "invalid endpoint URI `https://`: invalid format"),
])
def test_invalid_endpoint_is_a_plain_runtime_error(endpoint, text):
    with pytest.raises(RuntimeError) as info:
        native.RemoteCallClient(endpoint, use_tls=False if endpoint else None)
    assert type(info.value) is RuntimeError
    assert str(info.value) == text


def test_plaintext_and_tls_choice_follows_the_scheme(peer):
    port = peer.port
    # No scheme and use_tls False: plaintext. An explicit http:// wins over use_tls=True.
    assert native.RemoteCallClient(f"127.0.0.1:{port}", use_tls=False).call_ipc("f", b"1") == [b"1"]
    assert native.RemoteCallClient(f"http://127.0.0.1:{port}", use_tls=True).call_ipc("f", b"2") == [b"2"]
    # https:// always means TLS, which the plaintext server cannot speak.
    with pytest.raises(native.RemoteCallTransportError):
        native.RemoteCallClient(f"https://127.0.0.1:{port}", use_tls=False)
    # Without a scheme the default is TLS.
    with pytest.raises(native.RemoteCallTransportError):
        native.RemoteCallClient(f"127.0.0.1:{port}")


# --- request headers ----------------------------------------------------------------------------

def test_base_and_per_call_metadata(peer):
    client = native.RemoteCallClient(peer.endpoint, metadata=[("X-Trace", "t1"), ("x-a", "1")])
    client.enqueue("f", b"", metadata=[("x-a", "2"), ("x-b", "first"), ("x-b", "second")])
    client.call_ipc("f", b"")
    enqueue, = peer.of("EnqueueRemoteCall")
    assert enqueue.metadata["x-trace"] == "t1"
    assert enqueue.metadata["x-a"] == "2"
    assert enqueue.metadata["x-b"] == "second"
    call, = peer.of("CallFunction")
    assert call.metadata["x-a"] == "1" and "x-b" not in call.metadata


@pytest.mark.parametrize("pair,text", [
    (("x-data-bin", "v"), "invalid metadata key `x-data-bin`: invalid gRPC metadata key name"),
    (("bad key", "v"), "invalid metadata key `bad key`: invalid gRPC metadata key name"),
    (("k", "a\nb"), "invalid metadata value for `k`: failed to parse metadata value"),
    (("k", "a\tb"), "invalid metadata value for `k`: failed to parse metadata value"),
    (("k", "café"), "invalid metadata value for `k`: failed to parse metadata value"),
])
def test_invalid_metadata(peer, pair, text):
    with pytest.raises(RuntimeError) as info:
        native.RemoteCallClient(peer.endpoint, metadata=[("ok", "1"), pair])
    assert type(info.value) is RuntimeError and str(info.value) == text
    client = native.RemoteCallClient(peer.endpoint)
    for call in (lambda: client.enqueue("f", b"", metadata=[pair]), lambda: client.call_ipc("f", b"", [pair])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError and str(info.value) == text
    assert peer.calls == []  # nothing was sent


def test_message_size_limit_applies_to_both_directions(peer):
    small = native.RemoteCallClient(peer.endpoint, max_message_size=1024)
    with pytest.raises(native.RemoteCallStatusError) as info:
        small.call_ipc("f", b"x" * 2048)
    assert info.value.args[0] == 8  # RESOURCE_EXHAUSTED, refused before sending
    peer.call_function = lambda reqs, ctx: [b"y" * 2048]
    with pytest.raises(native.RemoteCallStatusError) as info:
        small.call_ipc("f", b"x")
    assert info.value.args[0] == 8
    # Unset: received messages are limited to 4 MiB.
    default = native.RemoteCallClient(peer.endpoint)
    peer.call_function = lambda reqs, ctx: [b"z" * (4 * 1024 * 1024 + 1)]
    with pytest.raises(native.RemoteCallStatusError) as info:
        default.call_ipc("f", b"x")
    assert info.value.args[0] == 8
    big = native.RemoteCallClient(peer.endpoint, max_message_size=16 * 1024 * 1024)
    assert big.call_ipc("f", b"x") == [b"z" * (4 * 1024 * 1024 + 1)]
