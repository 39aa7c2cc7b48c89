"""poll_next, get_result_chunks and the purge calls against a scripted queue service."""

from __future__ import annotations

import signal
import time

import grpc
import pytest

import vireocompute._native as native
from child_python import read_line, spawn_python
from remote_call_peer import Fault, RemoteCallPeer, poll, running_peer_fixture

KEYS = ["status", "status_name", "chunks", "cursor", "error_message", "poll_count"]


peer = running_peer_fixture(RemoteCallPeer)


@pytest.fixture
def client(peer):
    # Short delays keep the suite fast; the exact backoff values are covered by the C++ tests.
    return native.RemoteCallClient(peer.endpoint, initial_poll_delay_ms=2, max_poll_delay_ms=20)


@pytest.mark.parametrize("response,expected", [
    (poll(2, [b"x"], "c2"), {"status": 2, "status_name": "running", "chunks": [b"x"], "cursor": "c2",
                              "error_message": None, "poll_count": 0}),
    (poll(3, [], "end"), {"status": 3, "status_name": "completed", "chunks": [], "cursor": "end",
                           "error_message": None, "poll_count": 0}),
    (poll(0), {"status": 0, "status_name": "unspecified", "chunks": [], "cursor": "", "error_message": None,
               "poll_count": 0}),
    (poll(9), {"status": 9, "status_name": "unknown", "chunks": [], "cursor": "", "error_message": None,
               "poll_count": 0}),
    (poll(-3), {"status": -3, "status_name": "unknown", "chunks": [], "cursor": "", "error_message": None,
                "poll_count": 0}),
    (poll(4, [b"p"], "", ["first", "second"]), {"status": 4, "status_name": "failed", "chunks": [b"p"],
                                                "cursor": "", "error_message": "first", "poll_count": 0}),
    (poll(5), {"status": 5, "status_name": "expired", "chunks": [], "cursor": "", "error_message": None,
               "poll_count": 0}),
])
def test_poll_next_dictionary(client, peer, response, expected):
    peer.poll_script["id"] = [response]
    result = client.poll_next("id", "cur", 7)
    assert list(result) == KEYS
    assert result == expected
    (call,) = peer.of("PollRemoteCall")
    assert (call.request.call_id, call.request.cursor) == ("id", "cur")


def test_poll_next_waits_the_backoff_of_the_poll_count(peer):
    client = native.RemoteCallClient(peer.endpoint, initial_poll_delay_ms=40, poll_backoff_multiplier=2.0,
                                     max_poll_delay_ms=1000)
    peer.poll_script["id"] = [poll(1)]
    start = time.monotonic()
    result = client.poll_next("id", None, 2)  # 40 ms * 2^2
    assert time.monotonic() - start >= 0.160
    assert result["poll_count"] == 3 and result["status_name"] == "pending"
    assert peer.of("PollRemoteCall")[0].request.SerializeToString() == b"\x0a\x02id"  # no cursor field


def test_poll_next_folds_failures_into_a_failed_dictionary(peer):
    client = native.RemoteCallClient(peer.endpoint)
    peer.poll_script["id"] = [Fault(grpc.StatusCode.UNAVAILABLE, "gone")]
    result = client.poll_next("id", "keep", 11)
    assert list(result) == KEYS
    assert result["status"] == 4 and result["status_name"] == "failed" and result["chunks"] == []
    assert result["cursor"] == "keep" and result["poll_count"] == 11
    assert result["error_message"].startswith('gRPC status: status: Unavailable, message: "gone"')
    peer.stop()
    result = client.poll_next("id", None, 0)
    assert result["status"] == 4 and result["cursor"] == "" and result["chunks"] == []
    assert result["error_message"].startswith(("transport error: ", "gRPC status: "))


def test_get_result_chunks_gathers_every_chunk_in_order(client, peer):
    peer.poll_script["id"] = [poll(1, [], "a"), poll(1, [], "b"), poll(2, [b"one"], "c"), poll(0, [], "d"),
                              poll(3, [b"two", b""], "e")]
    assert client.get_result_chunks("id") == [b"one", b"two", b""]
    cursors = [c.request.cursor for c in peer.of("PollRemoteCall")]
    assert cursors == ["", "a", "b", "c", "d"]


@pytest.mark.parametrize("script,text", [
    ([poll(2, [b"x"]), poll(4, [b"y"], "", ["boom"])], "remote call failed: boom"),
    ([poll(4)], "remote call failed: Remote call failed"),
    ([poll(5, [], "", ["ignored"])], "remote call failed: Remote call results have expired"),
])
def test_get_result_chunks_of_finished_calls(client, peer, script, text):
    peer.poll_script["id"] = script
    with pytest.raises(RuntimeError) as info:
        client.get_result_chunks("id")
    assert type(info.value) is RuntimeError and str(info.value) == text


def test_get_result_chunks_of_a_call_without_results(client, peer):
    peer.poll_script["id"] = [poll(3)]
    assert client.get_result_chunks("id") == []


def test_get_result_chunks_reports_poll_errors(client, peer):
    peer.poll_script["id"] = [poll(2, [b"lost"]), Fault(grpc.StatusCode.NOT_FOUND, "forgotten")]
    with pytest.raises(native.RemoteCallNotFoundError) as info:
        client.get_result_chunks("id")
    assert info.value.args == ("forgotten",)


@pytest.mark.parametrize("removed,expected", [({"g": 3}, 0), ({"f": 2, "g": 3}, 2), ({}, 0)])
def test_purge_function(client, peer, removed, expected):
    peer.purge = lambda req, ctx: removed
    assert client.purge_function("f") == expected
    (call,) = peer.of("PurgeQueue")
    assert call.request.WhichOneof("target") == "function" and call.request.function == "f"


def test_purge_function_with_an_empty_name_still_sends_the_arm(client, peer):
    client.purge_function("")
    (call,) = peer.of("PurgeQueue")
    assert call.request.SerializeToString() == b"\x0a\x00"


@pytest.mark.parametrize("removed", [{}, {"f": 2, "g": 3, "ü": 2**64 - 1}])
def test_purge_all(client, peer, removed):
    peer.purge = lambda req, ctx: removed
    assert client.purge_all() == removed
    (call,) = peer.of("PurgeQueue")
    assert call.request.SerializeToString() == b"\x10\x01"


def test_get_result_chunks_backs_off_on_an_unknown_status_and_stays_interruptible(peer):
    # A queue stuck on a status the client does not know: the collection keeps polling, paced by
    # the backoff (50, 85, 144, 245, 417 ms: six polls in the first second), and Ctrl-C ends it.
    peer.poll_script["stuck"] = [poll(9)]
    child = spawn_python(r"""
import sys
import vireocompute._native as native
client = native.RemoteCallClient(sys.argv[1])
print("ready", flush=True)
try:
    client.get_result_chunks("stuck")
except KeyboardInterrupt:
    print("interrupted", flush=True)
""", peer.endpoint)
    try:
        assert read_line(child).strip() == "ready"
        peer.wait_for("PollRemoteCall")
        time.sleep(1.0)
        polls = sum(r.request.call_id == "stuck" for r in peer.of("PollRemoteCall"))
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
    assert out.strip() == "interrupted"
    assert 2 <= polls <= 10, polls
