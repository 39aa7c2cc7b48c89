"""Deadlines and lifecycle of both clients: a keyword-only `timeout` ends a blocking call the way
Ctrl-C does and reports the deadline (DEADLINE_EXCEEDED for remote calls, `deadline_exceeded`
for volumes); close() (or leaving a `with` block) ends the calls in flight on other threads and
refuses later ones; repr shows the endpoint; errors carry `code` and `message`."""

from __future__ import annotations

import math
import threading
import time

import pytest

import _volume_native as vn
import vireocompute._native as native
from connect_peer import ConnectPeer, Reply
from remote_call_peer import RemoteCallPeer, holding_call, poll
from vireo.volume.v2 import volume_pb2 as pb

# Generous: the point is that the call ends near its deadline, not after the peer lets go (never).
PROMPT = 5.0


@pytest.fixture
def held_peer():
    release, cancelled = threading.Event(), threading.Event()
    peer = RemoteCallPeer()
    peer.call_function = holding_call(release, cancelled)
    peer.poll_script["c"] = [poll(1)]  # pending for good
    peer.start()
    yield peer, cancelled
    release.set()
    peer.stop()


@pytest.fixture
def stalled_volume_peer():
    never = threading.Event()
    with ConnectPeer() as peer:
        for _ in range(8):
            peer.script("GetVolume", Reply.message(pb.GetVolumeResponse()).after(never))
        yield peer
        never.set()


def timed(call):
    started = time.monotonic()
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the caller inspects it
        return error, time.monotonic() - started
    return None, time.monotonic() - started


# --- remote calls -----------------------------------------------------------------------------

REMOTE_DEADLINE_CASES = {
    "call_ipc": lambda c: c.call_ipc("f", b"x", timeout=0.2),
    "call_ipc_with_metadata": lambda c: c.call_ipc("f", b"x", [("k", "v")], timeout=0.2),
    "get_result_chunks": lambda c: c.get_result_chunks("c", timeout=0.2),
}


@pytest.mark.parametrize("case", sorted(REMOTE_DEADLINE_CASES))
def test_a_remote_call_past_its_deadline_fails_with_deadline_exceeded(held_peer, case):
    peer, cancelled = held_peer
    client = native.RemoteCallClient(peer.endpoint, initial_poll_delay_ms=60_000)
    error, elapsed = timed(lambda: REMOTE_DEADLINE_CASES[case](client))
    assert isinstance(error, native.RemoteCallStatusError), error
    assert error.args == (4, "Deadline Exceeded")
    assert (error.code, error.message) == (4, "Deadline Exceeded")
    assert elapsed < PROMPT
    if case.startswith("call_ipc"):
        assert cancelled.wait(PROMPT), "the server never saw the call cancelled"
    # The client is as good as before.
    peer.poll_script["done"] = [poll(3, [b"r"])]
    assert client.get_result_chunks("done", timeout=PROMPT) == [b"r"]


def test_poll_next_folds_a_passed_deadline_into_its_answer(held_peer):
    peer, _ = held_peer
    # Pending with nothing new: the poll waits out its backoff (a minute) unless the deadline ends it.
    client = native.RemoteCallClient(peer.endpoint, initial_poll_delay_ms=60_000, max_poll_delay_ms=60_000)
    started = time.monotonic()
    result = client.poll_next("c", "cur", 3, timeout=0.2)
    assert time.monotonic() - started < PROMPT
    assert result["status"] == 4 and result["status_name"] == "failed"
    assert result["cursor"] == "cur" and result["poll_count"] == 3 and result["chunks"] == []
    assert "DeadlineExceeded" in result["error_message"] and "Deadline Exceeded" in result["error_message"]


def test_a_timeout_long_enough_changes_nothing(held_peer):
    peer, _ = held_peer
    peer.call_function = lambda reqs, ctx: [r.input_chunk for r in reqs]
    client = native.RemoteCallClient(peer.endpoint)
    assert client.call_ipc("f", b"quick", timeout=30) == [b"quick"]
    assert client.enqueue("f", b"", timeout=30.5) == "call-1"
    assert client.purge_function("f", timeout=30) == 0
    assert client.purge_all(timeout=30) == {}


def test_close_ends_calls_in_flight_and_refuses_later_ones(held_peer):
    peer, cancelled = held_peer
    client = native.RemoteCallClient(peer.endpoint)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(timed(lambda: client.call_ipc("f", b"x"))))
    worker.start()
    peer.wait_for("CallFunction")
    client.close()
    worker.join(PROMPT)
    assert not worker.is_alive()
    (error, _), = outcome
    assert type(error) is RuntimeError and str(error) == "RemoteCallClient is closed"
    assert cancelled.wait(PROMPT)
    for call in (lambda: client.call_ipc("f", b"x"), lambda: client.poll_next("c"), lambda: client.purge_all()):
        with pytest.raises(RuntimeError, match="^RemoteCallClient is closed$"):
            call()
    client.close()  # harmless
    assert repr(client) == f"<RemoteCallClient endpoint={peer.endpoint!r} closed>"


def test_a_with_block_closes_the_client_and_lets_exceptions_through(held_peer):
    peer, _ = held_peer
    with pytest.raises(KeyError):
        with native.RemoteCallClient(peer.endpoint, metadata=[("authorization", "secret")]) as client:
            assert repr(client) == f"<RemoteCallClient endpoint={peer.endpoint!r}>"
            raise KeyError("inside")
    assert "secret" not in repr(client) and repr(client).endswith(" closed>")
    with pytest.raises(RuntimeError, match="is closed"):
        client.enqueue("f", b"")
    with pytest.raises(RuntimeError, match="is closed"):
        client.__enter__()


# --- volumes ----------------------------------------------------------------------------------

def test_a_volume_call_past_its_deadline_fails_with_deadline_exceeded(stalled_volume_peer):
    client = vn.VolumeNativeClient(stalled_volume_peer.url, "t")
    error, elapsed = timed(lambda: client.get_volume("v", timeout=0.25))
    assert isinstance(error, vn.VolumeRpcError), error
    assert error.args == ("deadline_exceeded", "the operation did not complete within its timeout of 250ms")
    assert (error.code, error.message) == error.args
    assert elapsed < PROMPT


def test_a_volume_call_given_no_time_at_all_never_reaches_the_server(stalled_volume_peer):
    client = vn.VolumeNativeClient(stalled_volume_peer.url, "t")
    with pytest.raises(vn.VolumeRpcError) as raised:
        client.get_volume("v", timeout=0)
    assert raised.value.code == "deadline_exceeded"
    assert stalled_volume_peer.requests_for("GetVolume") == []


def test_closing_a_volume_client_ends_its_calls_in_flight(stalled_volume_peer):
    client = vn.VolumeNativeClient(stalled_volume_peer.url, "secret-token")
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(timed(lambda: client.get_volume("v"))))
    worker.start()
    stalled_volume_peer.wait_for_requests(1, "GetVolume")
    client.close()
    worker.join(PROMPT)
    assert not worker.is_alive()
    (error, _), = outcome
    assert type(error) is RuntimeError and str(error) == "VolumeNativeClient is closed"
    with pytest.raises(RuntimeError, match="^VolumeNativeClient is closed$"):
        client.list_refs("v")
    assert repr(client) == f"<VolumeNativeClient endpoint={stalled_volume_peer.url!r} closed>"
    assert "secret" not in repr(client)


def test_an_upload_past_its_deadline_commits_nothing(devserver, vol, api, tmp_path):
    devserver.set_faults({"rules": [{"route": "PUT *", "delay_ms": 3000, "times": None}]})
    try:
        (tmp_path / "a").write_bytes(b"a" * 10_000)
        with vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token") as client:
            error, elapsed = timed(lambda: client.upload(vol, tmp_path, timeout=0.5))
            assert isinstance(error, vn.VolumeRpcError) and error.code == "deadline_exceeded", error
            assert elapsed < 3.0  # ended at the deadline, not when the stalled PUT was answered
    finally:
        devserver.clear_faults()
    time.sleep(3.2)  # the stalled PUT has been answered by now; still nothing may be committed
    assert [f for f in api.list_all(vol) if f.kind == 1] == []


# --- the timeout argument ---------------------------------------------------------------------

BAD_TIMEOUTS = [
    (math.nan, ValueError, "argument 'timeout': must be a finite number of seconds"),
    (math.inf, ValueError, "argument 'timeout': must be a finite number of seconds"),
    (10**400, ValueError, "argument 'timeout': must be a finite number of seconds"),
    (-0.5, ValueError, "argument 'timeout': must not be negative"),
    ("5", TypeError, "argument 'timeout': expected a number of seconds or None, got 'str'"),
    (True, TypeError, "argument 'timeout': expected a number of seconds or None, got 'bool'"),
]


@pytest.mark.parametrize("value,error_type,text", BAD_TIMEOUTS, ids=[repr(c[0])[:12] for c in BAD_TIMEOUTS])
def test_timeouts_that_cannot_work_are_refused_before_anything_is_sent(stalled_volume_peer, held_peer, value,
                                                                          error_type, text):
    volume_client = vn.VolumeNativeClient(stalled_volume_peer.url, "t")
    remote_client = native.RemoteCallClient(held_peer[0].endpoint)
    for call in (lambda: volume_client.get_volume("v", timeout=value),
                 lambda: remote_client.call_ipc("f", b"x", timeout=value)):
        with pytest.raises(error_type) as raised:
            call()
        assert str(raised.value) == text
    assert stalled_volume_peer.requests_for("GetVolume") == []
    assert held_peer[0].of("CallFunction") == []


def test_timeout_is_keyword_only_everywhere():
    import inspect
    for cls in (native.RemoteCallClient, vn.VolumeNativeClient):
        for name, member in vars(cls).items():
            if name.startswith("_") or name == "close" or not callable(member):
                continue
            parameter = inspect.signature(member).parameters["timeout"]
            assert parameter.kind is inspect.Parameter.KEYWORD_ONLY and parameter.default is None, name


# --- error details ----------------------------------------------------------------------------

def test_remote_call_errors_carry_code_and_message(held_peer):
    from remote_call_peer import Fault
    import grpc
    peer, _ = held_peer
    client = native.RemoteCallClient(peer.endpoint)
    cases = [
        (grpc.StatusCode.NOT_FOUND, "no such call", native.RemoteCallNotFoundError, 5),
        (grpc.StatusCode.UNAVAILABLE, "try later", native.RemoteCallUnavailableError, 14),
        (grpc.StatusCode.PERMISSION_DENIED, "nope", native.RemoteCallStatusError, 7),
    ]
    for code, message, error_type, number in cases:
        peer.enqueue = lambda req, ctx, code=code, message=message: Fault(code, message)
        with pytest.raises(error_type) as raised:
            client.enqueue("f", b"")
        assert (raised.value.code, raised.value.message) == (number, message)
        assert not any(hasattr(t, "code") for t in (error_type, RuntimeError))  # per instance, not per type
    with pytest.raises(native.RemoteCallTransportError) as raised:
        native.RemoteCallClient("http://127.0.0.1:9")
    assert raised.value.code is None and raised.value.message == raised.value.args[0]


def test_volume_errors_expose_read_only_code_and_message():
    error = vn.VolumeRpcError("not_found", "volume v not found")
    assert (error.code, error.message) == ("not_found", "volume v not found")
    with pytest.raises(AttributeError):
        error.code = "other"
    assert vn.VolumeRpcError().code is None


def test_close_releases_the_token_refresh_thread(held_peer):
    import os
    from remote_call_peer import AuthPeer
    peer, _ = held_peer
    peer.call_function = lambda reqs, ctx: [r.input_chunk for r in reqs]
    auth = AuthPeer()
    auth.start()
    try:
        # Threads of the process that Python did not start (the peers' server threads come and go).
        threads = lambda: len(os.listdir("/proc/self/task")) - threading.active_count()  # noqa: E731
        warm = native.RemoteCallClient(peer.endpoint, auth_endpoint=auth.endpoint, exchange_token="x")
        warm.call_ipc("f", b"")  # gRPC's own process-wide threads exist from here on
        before = threads()
        client = native.RemoteCallClient(peer.endpoint, auth_endpoint=auth.endpoint, exchange_token="x")
        assert client.call_ipc("f", b"y") == [b"y"]
        assert threads() == before + 1  # the client's token refresher
        client.close()
        assert threads() == before
    finally:
        auth.stop()
