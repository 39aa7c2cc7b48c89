"""Remote calls and the auth service of the local platform, driven with grpcio stubs."""

from __future__ import annotations

import json
import time

import grpc
import pytest

from vireo_devserver import protos

P = protos.load()
rc, rc_grpc, auth, auth_grpc = P.remote_call, P.remote_call_grpc, P.auth, P.auth_grpc
PENDING, RUNNING, COMPLETED, FAILED, EXPIRED = 1, 2, 3, 4, 5


@pytest.fixture
def server(devserver):
    devserver.settings(auth_required=False, queue_paused=False, result_ttl_s=3600)
    devserver.clear_faults()
    yield devserver
    devserver.settings(auth_required=False, queue_paused=False, result_ttl_s=3600)
    devserver.clear_faults()


@pytest.fixture
def channel(server):
    with grpc.insecure_channel(server["grpc_address"]) as ch:
        yield ch


def call(channel, function: str, chunks: list[bytes], metadata=()):
    stub = rc_grpc.RemoteCallServiceStub(channel)
    requests = [rc.CallFunctionRequest(function=function, input_chunk=c) for c in chunks]
    return [r.feather_stream for r in stub.CallFunction(iter(requests), metadata=metadata)]


def enqueue(channel, function: str, data: bytes, metadata=()) -> str:
    stub = rc_grpc.AsyncRemoteCallServiceStub(channel)
    req = rc.EnqueueRemoteCallRequest(function=function, input=rc.RemoteCallInput(data=data))
    return stub.EnqueueRemoteCall(req, metadata=metadata).call_id


def poll(channel, call_id: str, cursor: str = "", metadata=()):
    stub = rc_grpc.AsyncRemoteCallServiceStub(channel)
    return stub.PollRemoteCall(rc.PollRemoteCallRequest(call_id=call_id, cursor=cursor),
                               metadata=metadata)


def poll_until_done(channel, call_id: str):
    """Polls like a client does; returns (statuses seen, chunks, final response)."""
    cursor, chunks, seen = "", [], []
    for _ in range(2000):
        resp = poll(channel, call_id, cursor)
        seen.append(resp.status)
        chunks += [r.feather_stream for r in resp.results]
        cursor = resp.cursor
        if resp.status in (COMPLETED, FAILED, EXPIRED):
            return seen, chunks, resp
        time.sleep(0.01)
    raise AssertionError("call did not finish")


@pytest.mark.parametrize("function, chunks, expected", [
    ("echo", [b"ab", b"cd"], [b"abcd"]),
    ("empty", [b"ab"], []),
    ("chunks:3", [b"abcdefg"], [b"abc", b"de", b"fg"]),
    ("chunks", [b""], [b"", b"", b""]),
    ("sleep:10", [b"x"], [b"x"]),
    ("repeat:3", [b"ab"], [b"ababab"]),
])
def test_direct_calls(channel, function, chunks, expected):
    assert call(channel, function, chunks) == expected


@pytest.mark.parametrize("function, code, message", [
    ("fail:boom", grpc.StatusCode.INTERNAL, "boom"),
    ("status:14:down", grpc.StatusCode.UNAVAILABLE, "down"),
    ("no-such-function", grpc.StatusCode.NOT_FOUND, "no-such-function"),
])
def test_direct_call_failures(channel, function, code, message):
    with pytest.raises(grpc.RpcError) as e:
        call(channel, function, [b"x"])
    assert e.value.code() == code and message in e.value.details()


def test_queued_call_streams_chunks_through_cursors(channel):
    call_id = enqueue(channel, "stream:4:20", b"abcdefgh")
    seen, chunks, final = poll_until_done(channel, call_id)
    assert chunks == [b"ab", b"cd", b"ef", b"gh"]
    assert final.status == COMPLETED and list(final.errors) == []
    again = poll(channel, call_id, "2")  # a cursor can be replayed
    assert [r.feather_stream for r in again.results] == [b"ef", b"gh"]
    with pytest.raises(grpc.RpcError) as e:
        poll(channel, call_id, "99")
    assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT


def test_large_results_are_split_across_polls(channel):
    call_id = enqueue(channel, "chunks:4", b"x" * (8 * 1024 * 1024))
    seen, chunks, final = poll_until_done(channel, call_id)
    assert b"".join(chunks) == b"x" * (8 * 1024 * 1024) and len(chunks) == 4
    assert seen.count(RUNNING) >= 1  # completed is reported only with the last chunk


@pytest.mark.parametrize("function, status, message", [
    ("fail:it broke", FAILED, "it broke"),
    ("expire", EXPIRED, "expired"),
])
def test_queued_failures_carry_errors(channel, function, status, message):
    _, _, final = poll_until_done(channel, enqueue(channel, function, b""))
    assert final.status == status and message in final.errors[0].message


@pytest.mark.parametrize("cursor", ["", "0", "1"])
def test_finished_results_expire_after_their_lifetime(server, channel, cursor):
    call_id = enqueue(channel, "echo", b"x")
    poll_until_done(channel, call_id)
    server.settings(result_ttl_s=0)
    resp = poll(channel, call_id, cursor)  # also when resuming after chunks already read
    assert resp.status == EXPIRED and list(resp.results) == []


def test_pending_calls_are_purged_per_function(server, channel):
    server.settings(queue_paused=True)
    ids = [enqueue(channel, f, b"x") for f in ("echo", "echo", "chunks:2")]
    assert [poll(channel, i).status for i in ids] == [PENDING] * 3
    stub = rc_grpc.AsyncRemoteCallServiceStub(channel)
    removed = stub.PurgeQueue(rc.PurgeQueueRequest(function="echo")).items_removed_by_function
    assert dict(removed) == {"echo": 2}
    assert dict(stub.PurgeQueue(rc.PurgeQueueRequest(function="nothing"))
                .items_removed_by_function) == {"nothing": 0}
    assert dict(stub.PurgeQueue(rc.PurgeQueueRequest(all=True))
                .items_removed_by_function) == {"chunks:2": 1}
    purged = poll(channel, ids[0])
    assert purged.status == FAILED and "purged" in purged.errors[0].message


def test_unknown_call_and_function(channel):
    with pytest.raises(grpc.RpcError) as e:
        poll(channel, "call-unknown")
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    with pytest.raises(grpc.RpcError) as e:
        enqueue(channel, "missing", b"")
    assert e.value.code() == grpc.StatusCode.NOT_FOUND


def working_token(channel, exchange: str):
    stub = auth_grpc.AuthServiceStub(channel)
    return stub.GetInternalWorkingToken(
        auth.GetInternalWorkingTokenRequest(requested_permissions=[1, 2]),
        metadata=[("authorization", f"Bearer {exchange}"), ("x-vireo-server", "go-api")])


def test_auth_issues_working_tokens_that_remote_calls_accept(server, channel):
    server.settings(auth_required=True, working_token_lifetime_s=600)
    resp = working_token(channel, server["exchange_token"])
    assert resp.access_token and 590 < resp.expires_at.seconds - time.time() <= 601
    token = [("authorization", f"Bearer {resp.access_token}"), ("x-vireo-server", "go-api")]
    assert call(channel, "echo", [b"ok"], token) == [b"ok"]
    shown = json.loads(call(channel, "metadata", [b""], token)[0])
    assert shown["x-vireo-server"] == "go-api"
    assert resp.access_token not in json.dumps(shown)  # tokens only as fingerprints
    with pytest.raises(grpc.RpcError) as e:
        call(channel, "echo", [b"no token"])
    assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED
    server.admin("POST", "/revoke-working-tokens")
    with pytest.raises(grpc.RpcError) as e:
        enqueue(channel, "echo", b"", token)
    assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED


def test_expired_working_tokens_are_refused(server, channel):
    server.settings(auth_required=True, working_token_lifetime_s=0)
    resp = working_token(channel, server["exchange_token"])
    with pytest.raises(grpc.RpcError) as e:
        call(channel, "echo", [b""], [("authorization", f"Bearer {resp.access_token}")])
    assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED
    server.settings(working_token_lifetime_s=3600)


def test_bad_exchange_token_is_refused(channel):
    with pytest.raises(grpc.RpcError) as e:
        working_token(channel, "not-the-token")
    assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED


def test_grpc_fault_rules(server, channel):
    server.add_faults({"route": "PollRemoteCall", "grpc_code": 14, "message": "try later"})
    call_id = enqueue(channel, "echo", b"x")
    with pytest.raises(grpc.RpcError) as e:
        poll(channel, call_id)
    assert (e.value.code(), e.value.details()) == (grpc.StatusCode.UNAVAILABLE, "try later")
    assert poll_until_done(channel, call_id)[2].status == COMPLETED
    recorded = server.requests("GetInternalWorkingToken") + server.requests("PollRemoteCall")
    assert any(r["protocol"] == "grpc" for r in recorded)


def test_extra_functions_module(devserver_factory, tmp_path):
    (tmp_path / "extra_functions.py").write_text(
        "async def upper(data, argument, ctx):\n"
        "    yield data.upper() + argument.encode()\n"
        "FUNCTIONS = {'upper': upper}\n")
    import os
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    server = devserver_factory(args=["--functions-module", "extra_functions:FUNCTIONS"], env=env)
    with grpc.insecure_channel(server["grpc_address"]) as ch:
        assert call(ch, "upper:!", [b"abc"]) == [b"ABC!"]
        assert call(ch, "echo", [b"still here"]) == [b"still here"]
