"""Remote calls: the direct-call stream and the queue of asynchronous calls.

A queued call moves pending -> running -> completed, failed or expired. Workers (as many as
configured) take pending calls in arrival order; result chunks become visible to polls as the
function yields them. A poll returns the chunks after its cursor (the index of the next chunk, as
text), at most about 3 MiB per answer so that answers stay below gRPC's default 4 MiB limit; a
completed call whose chunks are not all delivered yet is reported as running. Finished calls are
kept for the result lifetime and then read as expired. Purged calls fail with a message saying so.
Calls live in memory only.
"""

from __future__ import annotations

import asyncio
import collections
import time
import uuid
from dataclasses import dataclass, field

import grpc

from .functions import CallContext, CallExpired, FunctionFailure, FunctionRegistry
from .grpc_guard import GrpcGuard

PENDING, RUNNING, COMPLETED, FAILED, EXPIRED = 1, 2, 3, 4, 5
POLL_BYTES = 3 * 1024 * 1024

# Error codes and categories this platform reports in `VireoError` (relayed, not interpreted).
ERROR_FUNCTION_FAILED, ERROR_PURGED, ERROR_EXPIRED, ERROR_UNKNOWN_FUNCTION = 1, 2, 3, 4
CATEGORY_USER, CATEGORY_PLATFORM = 1, 2


@dataclass
class QueuedCall:
    call_id: str
    function: str
    data: bytes
    metadata: list[tuple[str, str]]
    status: int = PENDING
    chunks: list[bytes] = field(default_factory=list)
    errors: list[tuple[int, int, str]] = field(default_factory=list)  # code, category, message
    finished_at: float | None = None


class CallQueue:
    def __init__(self, registry: FunctionRegistry, workers: int, result_ttl_s: float) -> None:
        self.registry = registry
        self.result_ttl_s = result_ttl_s
        self.calls: dict[str, QueuedCall] = {}
        self.pending: collections.OrderedDict[str, QueuedCall] = collections.OrderedDict()
        # Finished calls whose results have not expired yet, oldest first (calls finish in time
        # order), so expiry looks only at the calls that are due instead of every call ever made.
        self._unexpired: collections.deque[QueuedCall] = collections.deque()
        self.paused = False
        self._wake = asyncio.Event()
        self._workers = [asyncio.create_task(self._worker()) for _ in range(max(1, workers))]

    async def close(self) -> None:
        for task in self._workers:
            task.cancel()
        await asyncio.gather(*self._workers, return_exceptions=True)

    def set_paused(self, paused: bool) -> None:
        self.paused = paused
        self._wake.set()

    def enqueue(self, function: str, data: bytes, metadata) -> QueuedCall:
        call = QueuedCall("call-" + uuid.uuid4().hex, function, data, metadata)
        self.calls[call.call_id] = call
        self.pending[call.call_id] = call
        self._wake.set()
        return call

    def purge(self, function: str | None) -> dict[str, int]:
        removed: dict[str, int] = {}
        for call_id, call in list(self.pending.items()):
            if function is None or call.function == function:
                del self.pending[call_id]
                self._finish(call, FAILED, (ERROR_PURGED, CATEGORY_PLATFORM,
                                            "remote call was purged from the queue"))
                removed[call.function] = removed.get(call.function, 0) + 1
        return removed

    def _finish(self, call: QueuedCall, status: int, error=None) -> None:
        call.status = status
        if error is not None:
            call.errors.append(error)
        call.finished_at = time.monotonic()
        call.data = b""
        if status != EXPIRED:
            self._unexpired.append(call)

    def _expire_old(self) -> None:
        now = time.monotonic()
        while self._unexpired and now - self._unexpired[0].finished_at > self.result_ttl_s:
            call = self._unexpired.popleft()
            call.status = EXPIRED
            call.chunks = []

    async def _worker(self) -> None:
        while True:
            while self.paused or not self.pending:
                self._wake.clear()
                await self._wake.wait()
            _, call = self.pending.popitem(last=False)
            await self._run(call)

    async def _run(self, call: QueuedCall) -> None:
        call.status = RUNNING
        found = self.registry.lookup(call.function)
        if found is None:
            self._finish(call, FAILED, (ERROR_UNKNOWN_FUNCTION, CATEGORY_USER,
                                        f"function {call.function!r} is not registered"))
            return
        fn, argument = found
        try:
            async for chunk in fn(call.data, argument, CallContext(call.metadata)):
                call.chunks.append(bytes(chunk))
        except FunctionFailure as e:
            self._finish(call, FAILED, (ERROR_FUNCTION_FAILED, CATEGORY_USER, e.message))
        except CallExpired:
            self._finish(call, EXPIRED, (ERROR_EXPIRED, CATEGORY_PLATFORM,
                                         "remote call results have expired"))
        except asyncio.CancelledError:
            raise
        except Exception as e:  # a broken function fails its call, never the worker
            self._finish(call, FAILED, (ERROR_FUNCTION_FAILED, CATEGORY_USER,
                                        f"{type(e).__name__}: {e}"))
        else:
            self._finish(call, COMPLETED)

    def poll(self, call_id: str, cursor: str):
        """(status, chunks, next cursor, errors) of a poll; raises KeyError or ValueError."""
        self._expire_old()
        call = self.calls[call_id]
        if call.status == EXPIRED:
            # Its chunks are gone: a client resuming from an earlier cursor learns the call
            # expired, rather than that its cursor lies past the (now empty) results.
            return EXPIRED, [], cursor or "0", list(call.errors)
        start = int(cursor) if cursor else 0
        if start < 0 or start > len(call.chunks):
            raise ValueError(cursor)
        end, size = start, 0
        while end < len(call.chunks) and (
                end == start or size + len(call.chunks[end]) <= POLL_BYTES):
            size += len(call.chunks[end])
            end += 1
        status = call.status
        if status == COMPLETED and end < len(call.chunks):
            status = RUNNING
        return status, call.chunks[start:end], str(end), list(call.errors)


class RemoteCallServicers:
    """Builds the two gRPC servicers over one queue."""

    def __init__(self, protos, queue: CallQueue, registry: FunctionRegistry,
                 guard: GrpcGuard) -> None:
        self.pb = protos.remote_call
        self.error_pb = protos.error
        self.grpc_mod = protos.remote_call_grpc
        self.queue = queue
        self.registry = registry
        self.guard = guard

    def add_to(self, server: grpc.aio.Server) -> None:
        outer = self
        pb = self.pb

        class Direct(self.grpc_mod.RemoteCallServiceServicer):
            async def CallFunction(self, request_iterator, context):
                metadata = await outer.guard.enter(
                    context, "/vireo.runtime.v1.RemoteCallService/CallFunction", True)
                name, parts = None, []
                async for req in request_iterator:
                    if name is None:
                        name = req.function
                    parts.append(req.input_chunk)
                if name is None:
                    await context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                                        "the call sent no request")
                found = outer.registry.lookup(name)
                if found is None:
                    await context.abort(grpc.StatusCode.NOT_FOUND,
                                        f"function {name!r} is not registered")
                fn, argument = found
                try:
                    async for chunk in fn(b"".join(parts), argument, CallContext(metadata)):
                        yield pb.CallFunctionResponse(feather_stream=bytes(chunk))
                except FunctionFailure as e:
                    await context.abort(e.code, e.message)
                except CallExpired:
                    await context.abort(grpc.StatusCode.DEADLINE_EXCEEDED,
                                        "remote call results have expired")

        class Queued(self.grpc_mod.AsyncRemoteCallServiceServicer):
            async def EnqueueRemoteCall(self, request, context):
                metadata = await outer.guard.enter(
                    context, "/vireo.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall", True)
                if outer.registry.lookup(request.function) is None:
                    await context.abort(grpc.StatusCode.NOT_FOUND,
                                        f"function {request.function!r} is not registered")
                which = request.input.WhichOneof("payload")
                data = request.input.text.encode() if which == "text" else request.input.data
                call = outer.queue.enqueue(request.function, data, metadata)
                return pb.EnqueueRemoteCallResponse(call_id=call.call_id)

            async def PollRemoteCall(self, request, context):
                await outer.guard.enter(
                    context, "/vireo.runtime.v1.AsyncRemoteCallService/PollRemoteCall", True)
                try:
                    status, chunks, cursor, errors = outer.queue.poll(request.call_id,
                                                                      request.cursor)
                except KeyError:
                    await context.abort(grpc.StatusCode.NOT_FOUND,
                                        f"remote call {request.call_id!r} not found")
                except ValueError:
                    await context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                                        f"invalid cursor {request.cursor!r}")
                resp = pb.PollRemoteCallResponse(status=status, cursor=cursor)
                for chunk in chunks:
                    resp.results.add(feather_stream=chunk)
                for code, category, message in errors:
                    resp.errors.add(code=code, category=category, message=message)
                return resp

            async def PurgeQueue(self, request, context):
                await outer.guard.enter(
                    context, "/vireo.runtime.v1.AsyncRemoteCallService/PurgeQueue", True)
                which = request.WhichOneof("target")
                if which is None or (which == "all" and not request.all):
                    await context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                                        "PurgeQueue needs a function or all=true")
                if which == "function":
                    removed = outer.queue.purge(request.function)
                    removed.setdefault(request.function, 0)
                else:
                    removed = outer.queue.purge(None)
                return pb.PurgeQueueResponse(items_removed_by_function=removed)

        self.grpc_mod.add_RemoteCallServiceServicer_to_server(Direct(), server)
        self.grpc_mod.add_AsyncRemoteCallServiceServicer_to_server(Queued(), server)
