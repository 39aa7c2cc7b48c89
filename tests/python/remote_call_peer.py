"""Scripted gRPC peers on loopback for the remote call client tests: the remote call services
(direct and queued calls) and the auth service, written with grpcio.

Every call is recorded (method, request, invocation metadata). Behaviour is scripted per test:

    server = RemoteCallPeer()
    server.call_function = lambda requests, ctx: [b"a", b"b"]    # chunks to stream back
    server.poll_script["id-1"] = [poll(status=1), poll(status=3, results=[b"x"])]
    port = server.start()
    ...
    server.stop()
"""

from __future__ import annotations

import threading
import time
from concurrent import futures
from dataclasses import dataclass, field
from typing import Any, Callable

import grpc
import pytest
from google.protobuf import timestamp_pb2

from vireo.common.v1 import error_pb2
from vireo.runtime.v1 import remote_call_pb2 as rc
from vireo.runtime.v1 import remote_call_pb2_grpc as rc_grpc
from vireo.server.v1 import auth_pb2
from vireo.server.v1 import auth_pb2_grpc


def poll(status: int, results: list[bytes] = (), cursor: str = "", errors: list[str] = ()) -> rc.PollRemoteCallResponse:
    return rc.PollRemoteCallResponse(
        status=status,
        results=[rc.CallFunctionResponse(feather_stream=r) for r in results],
        cursor=cursor,
        errors=[error_pb2.VireoError(message=m) for m in errors],
    )


def holding_call(release: threading.Event, cancelled: threading.Event, answer: list[bytes] | None = None):
    """A `call_function` that holds the call open until `release` is set or the client cancels it
    (then it sets `cancelled`), and answers `answer`, or else echoes the input chunks."""

    def hold(requests, context):
        while context.is_active() and not release.is_set():
            time.sleep(0.005)
        if not context.is_active():
            cancelled.set()
        return list(answer) if answer is not None else [r.input_chunk for r in requests]

    return hold


@dataclass
class Fault:
    """A status to answer with instead of a response."""

    code: grpc.StatusCode
    message: str = ""


@dataclass
class Recorded:
    method: str
    request: Any
    metadata: dict[str, str]
    time: float = field(default_factory=time.monotonic)


class _Recorder:
    def __init__(self) -> None:
        self.calls: list[Recorded] = []
        self.lock = threading.Lock()
        self.cancelled = threading.Event()

    def record(self, method: str, request: Any, context: grpc.ServicerContext) -> None:
        metadata = {k: v for k, v in context.invocation_metadata()}
        with self.lock:
            self.calls.append(Recorded(method, request, metadata))

    def of(self, method: str) -> list[Recorded]:
        with self.lock:
            return [c for c in self.calls if c.method == method]

    def wait_for(self, method: str, count: int = 1, timeout: float = 10.0) -> None:
        """Returns once `count` calls of `method` have arrived; fails the test after `timeout`."""
        deadline = time.monotonic() + timeout
        while len(self.of(method)) < count:
            assert time.monotonic() < deadline, f"{method} never arrived"
            time.sleep(0.005)


def _answer(value: Any, context: grpc.ServicerContext, default: Any) -> Any:
    if isinstance(value, Fault):
        context.abort(value.code, value.message)
    return default if value is None else value


class _Server:
    """A grpcio server on 127.0.0.1 with an ephemeral port, optionally TLS."""

    def __init__(self, tls: tuple[bytes, bytes] | None = None, workers: int = 16,
                 options: list[tuple[str, Any]] | None = None) -> None:
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers), options=options or [])
        self.tls = tls
        self.port = 0

    def start(self) -> int:
        if self.tls:
            key, cert = self.tls
            creds = grpc.ssl_server_credentials([(key, cert)])
            self.port = self.server.add_secure_port("127.0.0.1:0", creds)
        else:
            self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()
        return self.port

    def stop(self) -> None:
        self.server.stop(grace=None)


class RemoteCallPeer(_Server, _Recorder):
    """Both remote call services. Hooks may return a value or a Fault, or raise via context."""

    def __init__(self, **kwargs: Any) -> None:
        _Server.__init__(self, **kwargs)
        _Recorder.__init__(self)
        # (requests, context) -> list of result chunks, or a Fault; default echoes the inputs.
        self.call_function: Callable[[list, grpc.ServicerContext], Any] = lambda reqs, ctx: [r.input_chunk for r in reqs]
        # (request, context) -> call id (str) or Fault.
        self.enqueue: Callable[[Any, grpc.ServicerContext], Any] = lambda req, ctx: "call-1"
        # call id -> list of responses (or Faults); each poll takes the next one, the last repeats.
        self.poll_script: dict[str, list[Any]] = {}
        # (request, context) -> dict of removed counts, or Fault.
        self.purge: Callable[[Any, grpc.ServicerContext], Any] = lambda req, ctx: {}
        peer = self

        class Direct(rc_grpc.RemoteCallServiceServicer):
            def CallFunction(self, request_iterator, context):
                requests = list(request_iterator)
                peer.record("CallFunction", requests, context)
                answer = peer.call_function(requests, context)
                if isinstance(answer, Fault):
                    context.abort(answer.code, answer.message)
                for item in answer:
                    if isinstance(item, Fault):
                        context.abort(item.code, item.message)
                    yield rc.CallFunctionResponse(feather_stream=item)

        class Queued(rc_grpc.AsyncRemoteCallServiceServicer):
            def EnqueueRemoteCall(self, request, context):
                peer.record("EnqueueRemoteCall", request, context)
                call_id = _answer(peer.enqueue(request, context), context, "")
                return rc.EnqueueRemoteCallResponse(call_id=call_id)

            def PollRemoteCall(self, request, context):
                peer.record("PollRemoteCall", request, context)
                with peer.lock:
                    script = peer.poll_script.get(request.call_id)
                    if not script:
                        context.abort(grpc.StatusCode.NOT_FOUND, f"unknown call {request.call_id}")
                    answer = script.pop(0) if len(script) > 1 else script[0]
                return _answer(answer, context, None)

            def PurgeQueue(self, request, context):
                peer.record("PurgeQueue", request, context)
                removed = _answer(peer.purge(request, context), context, {})
                return rc.PurgeQueueResponse(items_removed_by_function=removed)

        rc_grpc.add_RemoteCallServiceServicer_to_server(Direct(), self.server)
        rc_grpc.add_AsyncRemoteCallServiceServicer_to_server(Queued(), self.server)

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.port}"


def token_response(token: str, expires_in: float | None = 3600.0, *, seconds: int | None = None,
                   nanos: int = 0) -> auth_pb2.GetInternalWorkingTokenResponse:
    """A working-token answer expiring `expires_in` seconds from now (or at `seconds`.`nanos`)."""
    response = auth_pb2.GetInternalWorkingTokenResponse(access_token=token)
    if seconds is not None:
        response.expires_at.CopyFrom(timestamp_pb2.Timestamp(seconds=seconds, nanos=nanos))
    elif expires_in is not None:
        at = time.time() + expires_in
        response.expires_at.CopyFrom(timestamp_pb2.Timestamp(seconds=int(at), nanos=int((at % 1) * 1e9)))
    return response


class AuthPeer(_Server, _Recorder):
    """The auth service. `answers` is consumed in order (the last one repeats); a Fault aborts and
    a callable answers with what it returns for (request, context)."""

    def __init__(self, **kwargs: Any) -> None:
        _Server.__init__(self, **kwargs)
        _Recorder.__init__(self)
        self.answers: list[Any] = [token_response("work-1")]
        peer = self

        class Auth(auth_pb2_grpc.AuthServiceServicer):
            def GetInternalWorkingToken(self, request, context):
                peer.record("GetInternalWorkingToken", request, context)
                with peer.lock:
                    answer = peer.answers.pop(0) if len(peer.answers) > 1 else peer.answers[0]
                if callable(answer):
                    answer = answer(request, context)
                return _answer(answer, context, None)

        auth_pb2_grpc.add_AuthServiceServicer_to_server(Auth(), self.server)

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.port}"


def running_peer_fixture(peer_class: type[_Server], scope: str = "function"):
    """A pytest fixture that starts a `peer_class` server for each test (or `scope`) and stops it
    afterwards: `peer = running_peer_fixture(RemoteCallPeer)` in a test module."""

    @pytest.fixture(scope=scope)
    def running_peer():
        server = peer_class()
        server.start()
        yield server
        server.stop()

    return running_peer


class RawReplyPeer(_Server):
    """The remote call services and the auth service answering with scripted raw bytes instead of
    encoded messages, for replies that no well-behaved server sends. `stream_replies` are the
    messages streamed back by CallFunction; `unary_replies` maps a unary method name to the bytes
    it answers with."""

    def __init__(self, **kwargs: Any) -> None:
        _Server.__init__(self, **kwargs)
        self.stream_replies: list[bytes] = []
        self.unary_replies: dict[str, bytes] = {}
        peer = self
        identity = lambda data: data  # noqa: E731

        def call_function(request_iterator, context):
            for _ in request_iterator:
                pass
            yield from list(peer.stream_replies)

        def unary(method: str):
            return grpc.unary_unary_rpc_method_handler(
                lambda request, context: peer.unary_replies[method],
                request_deserializer=identity, response_serializer=identity)

        self.server.add_generic_rpc_handlers([
            grpc.method_handlers_generic_handler("vireo.runtime.v1.RemoteCallService", {
                "CallFunction": grpc.stream_stream_rpc_method_handler(
                    call_function, request_deserializer=identity, response_serializer=identity),
            }),
            grpc.method_handlers_generic_handler("vireo.runtime.v1.AsyncRemoteCallService", {
                method: unary(method) for method in ("EnqueueRemoteCall", "PollRemoteCall", "PurgeQueue")
            }),
            grpc.method_handlers_generic_handler("vireo.server.v1.AuthService", {
                "GetInternalWorkingToken": unary("GetInternalWorkingToken"),
            }),
        ])

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.port}"
