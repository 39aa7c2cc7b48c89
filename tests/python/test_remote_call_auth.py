"""Service authentication: the exchange for working tokens, their refresh, and the headers."""

from __future__ import annotations

import gc
import time

import grpc
import pytest
from google.protobuf import timestamp_pb2

import vireocompute._native as native
from remote_call_peer import AuthPeer, Fault, RawReplyPeer, RemoteCallPeer, token_response, running_peer_fixture
from vireo.server.v1 import auth_pb2


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


peer = running_peer_fixture(RemoteCallPeer)


auth = running_peer_fixture(AuthPeer)


def make_client(peer, auth, **kwargs):
    kwargs.setdefault("exchange_token", "exch-secret")
    return native.RemoteCallClient(peer.endpoint, auth_endpoint=auth.endpoint, **kwargs)


def current_token(client, peer):
    """The authorization a call made now carries."""
    client.enqueue("f", b"")
    return peer.of("EnqueueRemoteCall")[-1].metadata["authorization"]


def test_working_token_is_attached_to_every_call(peer, auth):
    client = make_client(peer, auth, requested_permissions=[2, 3, 36], metadata=[("authorization", "base")])
    client.call_ipc("f", b"x")
    client.enqueue("f", b"x", metadata=[("x-vireo-server", "mine")])
    call, enqueue = peer.of("CallFunction")[0], peer.of("EnqueueRemoteCall")[0]
    assert call.metadata["authorization"] == "Bearer work-1"
    assert call.metadata["x-vireo-server"] == "go-api"
    assert enqueue.metadata["x-vireo-server"] == "mine"  # per-call pairs are applied last
    (exchange,) = auth.of("GetInternalWorkingToken")
    assert exchange.metadata["authorization"] == "Bearer exch-secret"
    assert exchange.metadata["x-vireo-server"] == "go-api"
    assert list(exchange.request.requested_permissions) == [2, 3, 36]
    assert exchange.request.SerializeToString() == b"\x0a\x03\x02\x03\x24"


def test_per_call_authorization_replaces_the_working_token(peer, auth):
    client = make_client(peer, auth)
    client.enqueue("f", b"", metadata=[("authorization", "Bearer override")])
    assert peer.of("EnqueueRemoteCall")[0].metadata["authorization"] == "Bearer override"


@pytest.mark.parametrize("answer,text", [
    (Fault(grpc.StatusCode.UNAUTHENTICATED, "bad exchange token"),
     'service auth error: status: Unauthenticated, message: "bad exchange token", details: b"", '
     "metadata: MetadataMap { headers: {} }"),
    (token_response(""), "service auth error: working token is empty or expired"),
    (token_response("w", -5), "service auth error: working token is empty or expired"),
    (token_response("w", None), "service auth error: GetInternalWorkingToken: missing expires_at"),
    (token_response("w", seconds=-1), "service auth error: GetInternalWorkingToken: invalid expiration"),
    (token_response("w\nx"), "service auth error: working token contains invalid header characters"),
])
def test_failed_first_exchange_fails_construction_before_connecting(auth, answer, text):
    auth.answers = [answer]
    with pytest.raises(RuntimeError) as info:
        # Nothing listens on the remote call endpoint: the auth error proves it was never tried.
        native.RemoteCallClient("http://127.0.0.1:1", auth_endpoint=auth.endpoint, exchange_token="t")
    assert type(info.value) is RuntimeError
    assert str(info.value) == text


@pytest.mark.parametrize("token", ["a\nb", "a\rb", "a\x7f"])
def test_exchange_token_that_is_no_header_value(auth, token):
    with pytest.raises(RuntimeError) as info:
        native.RemoteCallClient("http://127.0.0.1:1", auth_endpoint=auth.endpoint, exchange_token=token)
    assert str(info.value) == ("service auth error: invalid exchange token provider configuration: "
                               "exchange token contains invalid header characters")
    assert auth.calls == []


def test_unreachable_auth_service(peer):
    with pytest.raises(RuntimeError) as info:
        native.RemoteCallClient(peer.endpoint, auth_endpoint="http://127.0.0.1:1", exchange_token="t")
    assert str(info.value).startswith("service auth error: status: Unavailable, ")


def test_auth_rpc_timeout(peer, auth):
    def slow(request, context):
        time.sleep(2)
        return token_response("late")

    auth.answers = [slow]
    with pytest.raises(RuntimeError) as info:
        make_client(peer, auth, auth_rpc_timeout_ms=50)
    assert str(info.value).startswith("service auth error: status: DeadlineExceeded")


def test_token_expiring_within_the_margin_is_refreshed_at_once(peer, auth):
    auth.answers = [token_response("w1", 100), token_response("w2", 3600)]
    client = make_client(peer, auth)
    wait_until(lambda: len(auth.calls) >= 2)
    wait_until(lambda: current_token(client, peer) == "Bearer w2")
    time.sleep(0.1)
    assert len(auth.calls) == 2  # w2 lives long: no further refresh


def test_failed_refresh_keeps_the_token_and_retries_after_the_interval(peer, auth):
    auth.answers = [token_response("w1", 100), Fault(grpc.StatusCode.UNAVAILABLE, "down"),
                    token_response("w2", 3600)]
    client = make_client(peer, auth, auth_retry_interval_ms=50)
    assert current_token(client, peer) in ("Bearer w1", "Bearer w2")
    wait_until(lambda: len(auth.calls) >= 3)
    gaps = [b.time - a.time for a, b in zip(auth.calls, auth.calls[1:])]
    assert gaps[1] >= 0.045  # the pause after the failure

    # The peer records the third exchange when it arrives; its answer reaches the client a
    # little later, so the new token shows up shortly after, not at once.
    wait_until(lambda: current_token(client, peer) == "Bearer w2")
    assert len(auth.calls) == 3


def test_dropping_the_client_stops_refreshing(peer, auth):
    auth.answers = [token_response("w", 100)]  # always within the margin: refreshes back to back
    client = make_client(peer, auth)
    wait_until(lambda: len(auth.calls) >= 3)
    del client
    gc.collect()
    count = len(auth.calls)
    time.sleep(0.2)
    assert len(auth.calls) <= count + 1  # at most one exchange was already in flight


raw_auth = running_peer_fixture(RawReplyPeer)


def _expires_at_field(seconds):
    """The encoded `expires_at` field alone, to splice into hand-made answers."""
    response = auth_pb2.GetInternalWorkingTokenResponse(expires_at=timestamp_pb2.Timestamp(seconds=seconds))
    return response.SerializeToString()


UNDECODABLE = ('service auth error: status: Internal, message: "failed to decode GetInternalWorkingTokenResponse", '
               'details: b"", metadata: MetadataMap { headers: {} }')


@pytest.mark.parametrize("body,text", [
    pytest.param(lambda exp: b"\x0a\x02\xff\xfe" + exp, UNDECODABLE, id="access_token not UTF-8"),
    pytest.param(lambda exp: b"\x0a\x01w" + exp + b"\x1a\x04\x0a\x02\xff\xfe", UNDECODABLE, id="map key not UTF-8"),
    pytest.param(lambda exp: b"\x0a\x05ab", UNDECODABLE, id="truncated record"),
    pytest.param(lambda exp: b"", "service auth error: GetInternalWorkingToken: missing expires_at", id="empty message"),
])
def test_undecodable_token_response_fails_the_exchange(raw_auth, body, text):
    raw_auth.unary_replies["GetInternalWorkingToken"] = body(_expires_at_field(int(time.time()) + 3600))
    with pytest.raises(RuntimeError) as info:
        native.RemoteCallClient("http://127.0.0.1:1", auth_endpoint=raw_auth.endpoint, exchange_token="t")
    assert type(info.value) is RuntimeError
    assert str(info.value) == text


def test_token_response_maps_and_unknown_fields_are_dropped(peer, raw_auth):
    maps = b"\x1a\x06\x0a\x01k\x12\x01v" + b"\x22\x06\x0a\x01g\x12\x01h" + b"\x2a\x06\x0a\x01e\x12\x01n"
    raw_auth.unary_replies["GetInternalWorkingToken"] = (
        b"\x0a\x04work" + _expires_at_field(int(time.time()) + 3600) + maps + b"\x32\x01z")
    client = native.RemoteCallClient(peer.endpoint, auth_endpoint=raw_auth.endpoint, exchange_token="t")
    assert current_token(client, peer) == "Bearer work"


def revoking(revoked: set[str]):
    """An enqueue hook that answers UNAUTHENTICATED to calls carrying a revoked token."""
    def enqueue(request, context):
        token = dict(context.invocation_metadata()).get("authorization", "")
        return Fault(grpc.StatusCode.UNAUTHENTICATED, "token revoked") if token in revoked else "call-1"
    return enqueue


def test_a_revoked_working_token_is_replaced_before_the_next_call(peer, auth):
    auth.answers = [token_response("work-1"), token_response("work-2"), token_response("work-3")]
    client = make_client(peer, auth)  # work-1 is valid for an hour
    peer.enqueue = revoking({"Bearer work-1"})
    with pytest.raises(native.RemoteCallStatusError) as raised:
        client.enqueue("f", b"")
    assert raised.value.args == (16, "token revoked")  # the rejected call itself is not retried
    assert len(peer.of("EnqueueRemoteCall")) == 1
    assert len(auth.of("GetInternalWorkingToken")) == 2  # one early refresh, done before raising
    assert client.enqueue("f", b"") == "call-1"
    assert peer.of("EnqueueRemoteCall")[-1].metadata["authorization"] == "Bearer work-2"
    assert len(auth.of("GetInternalWorkingToken")) == 2


def test_only_a_rejection_of_the_current_token_refreshes_it(peer, auth):
    auth.answers = [token_response("work-1"), token_response("work-2")]
    client = make_client(peer, auth)
    peer.enqueue = revoking({"Bearer mine"})
    # The caller's own authorization was rejected, not the working token: nothing to refresh.
    with pytest.raises(native.RemoteCallStatusError):
        client.enqueue("f", b"", metadata=[("authorization", "Bearer mine")])
    peer.call_function = lambda reqs, ctx: Fault(grpc.StatusCode.PERMISSION_DENIED, "not yours")
    with pytest.raises(native.RemoteCallStatusError):
        client.call_ipc("f", b"x")  # not UNAUTHENTICATED
    time.sleep(0.2)
    assert len(auth.of("GetInternalWorkingToken")) == 1
    assert current_token(client, peer) == "Bearer work-1"


def test_a_storm_of_rejections_refreshes_once_per_rejected_token(peer, auth):
    import threading
    auth.answers = [token_response("work-1"), token_response("work-2")]
    client = make_client(peer, auth)
    peer.enqueue = revoking({"Bearer work-1"})
    def call():
        try:
            client.enqueue("f", b"")
        except native.RemoteCallStatusError:
            pass
    threads = [threading.Thread(target=call) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    # Concurrent rejections of work-1 share refreshes: far fewer than one per call, and at most
    # one more than needed for calls that were already on their way when work-2 arrived.
    assert 2 <= len(auth.of("GetInternalWorkingToken")) <= 3
    assert current_token(client, peer) == "Bearer work-2"
