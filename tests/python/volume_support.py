"""Helpers shared by the volume binding tests: a scripted Connect peer per test, clients pointed at
it, decoding of recorded requests, and the headers a session put on the wire."""

from __future__ import annotations

import threading

import pytest
from google.protobuf.timestamp_pb2 import Timestamp

import _volume_native as vn
from connect_peer import ConnectPeer, Reply  # noqa: F401  (re-exported for the tests)
from vireo.volume.v2 import volume_pb2 as pb  # noqa: F401

# Headers that libcurl and the Connect transport add around the session's own.
TRANSPORT_HEADERS = {"host", "accept", "content-length", "content-type", "connect-protocol-version",
                     "user-agent", "accept-encoding", "expect"}


@pytest.fixture
def peer():
    with ConnectPeer() as p:
        yield p


@pytest.fixture
def client(peer):
    return vn.VolumeNativeClient(peer.url + "/api/", "tok")


def session_headers(request) -> list:
    """The (name, value) pairs of a recorded request that came from the session, in wire order."""
    return [(k, v) for k, v in request.headers if k not in TRANSPORT_HEADERS]


def decoded(peer, method: str, message_type, index: int = -1):
    """The `index`-th recorded request body of `method`, decoded as `message_type`."""
    requests = peer.requests_for(method)
    assert requests, f"no {method} request was sent"
    return message_type.FromString(requests[index].body)


def ts(seconds: int, nanos: int = 0) -> Timestamp:
    return Timestamp(seconds=seconds, nanos=nanos)


def run_held_calls(peer, method: str, count: int, call, release: threading.Event):
    """Runs `call(i)` on `count` Python threads at once. The peer holds its answers until
    `release` is set, which happens once all `count` requests of `method` have arrived, so the
    calls are in flight together. Returns (all arrived, results, errors raised by the calls)."""
    results, errors = [], []

    def worker(i):
        try:
            results.append(call(i))
        except BaseException as exc:  # surfaced to the caller
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    arrived = peer.wait_for_requests(count, method, timeout=20)
    release.set()
    for t in threads:
        t.join(30)
    return arrived, results, errors
