"""Scripted Connect (HTTP) peer on loopback for volume client tests.

The peer is a real aiohttp server bound to 127.0.0.1 on a free port, running its own event loop
in a background thread, so synchronous tests (and the native client, which blocks) can use it
directly. It records every request and answers from a script.

Usage::

    from connect_peer import ConnectPeer, Reply

    with ConnectPeer() as peer:
        peer.script("ListVolumes", Reply.message(list_volumes_response))
        peer.script("GetVolume", Reply.error("unavailable", "busy"), Reply.message(resp))
        peer.on("GetFile", lambda req: Reply.message(resp) if req.header("authorization")
                == "Bearer new" else Reply.error("unauthenticated", "expired"))
        client = VolumeNativeClient(peer.url + "/api/", "token")
        ...
        req = peer.requests_for("ListVolumes")[0]
        req.method, req.path, req.headers, req.body   # headers: list of (name, value) in wire order
        ListVolumesRequest.FromString(req.body)

Matching: every request is keyed by the last segment of its path ("ListVolumes" for
"/api/vireo.volume.v2.VolumeService/ListVolumes", "who-am-i" for "/v1/who-am-i"). A key given to
`script`/`on` that starts with "/" matches the whole path instead.

Answers, in order of precedence for one request:
  1. the next scripted reply queued for its key by `script(key, *replies)` (each used once);
  2. the handler installed by `on(key, fn)`; `fn(request)` returns a Reply (called on the peer's
     loop thread; keep it quick and thread-safe);
  3. otherwise a Connect error: HTTP 500 {"code":"internal","message":"no scripted answer for
     <path>"}.

Replies:
  Reply(status=200, body=b"", headers=())        raw answer; headers a sequence of pairs
  Reply.message(msg, status=200)                 protobuf message (anything with
                                                 SerializeToString) or bytes, as application/proto
  Reply.error(code, message, status=None)        Connect JSON error body; status defaults to the
                                                 HTTP status that the Connect code maps to
  Reply.reset()                                  drop the connection without any answer
  reply.after(event)                             wait (off the loop) for a threading.Event before
                                                 answering, e.g. to hold answers until N requests
                                                 have arrived (see `wait_for_requests`)

Inspection (thread-safe):
  peer.url                        "http://127.0.0.1:<port>"
  peer.requests                   copy of all recorded requests in arrival order
  peer.requests_for(key)          those whose key matches
  peer.wait_for_requests(n, key=None, timeout=10)   block until n (matching) requests arrived
  peer.clear()                    forget recorded requests, scripts and handlers

Recorded request fields: method, path, query (raw string), headers (list of (lower-cased name,
value) pairs in arrival order), body (bytes), key; `header(name)` returns the first value or None,
`header_values(name)` all values.
"""

from __future__ import annotations

import asyncio
import collections
import json
import threading
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional

from aiohttp import web
from multidict import CIMultiDict
# The HTTP status each Connect code travels with is the local platform's table, so the peer
# answers as the platform does (failed_precondition as 412, which the client's fallback maps back).
from vireo_devserver.errors import HTTP_STATUS


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    headers: list
    body: bytes
    key: str

    def header(self, name: str) -> Optional[str]:
        name = name.lower()
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def header_values(self, name: str) -> list:
        name = name.lower()
        return [v for k, v in self.headers if k == name]


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: Iterable = ()
    reset_connection: bool = False
    wait_event: Optional[threading.Event] = field(default=None, repr=False)

    @staticmethod
    def message(msg, status: int = 200, headers: Iterable = ()) -> "Reply":
        body = msg if isinstance(msg, (bytes, bytearray)) else msg.SerializeToString()
        return Reply(status, bytes(body), [("content-type", "application/proto"), *headers])

    @staticmethod
    def error(code: str, message: str, status: Optional[int] = None, headers: Iterable = ()) -> "Reply":
        if status is None:
            status = HTTP_STATUS.get(code, 500)
        body = json.dumps({"code": code, "message": message}).encode()
        return Reply(status, body, [("content-type", "application/json"), *headers])

    @staticmethod
    def reset() -> "Reply":
        return Reply(reset_connection=True)

    def after(self, event: threading.Event) -> "Reply":
        self.wait_event = event
        return self


def _key_of(path: str) -> str:
    return path.rstrip("/").rsplit("/", 1)[-1]


class ConnectPeer:
    """A scripted HTTP peer; use as a context manager or call start()/stop()."""

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._requests: list[RecordedRequest] = []
        self._scripts: dict[str, collections.deque] = collections.defaultdict(collections.deque)
        self._handlers: dict[str, Callable[[RecordedRequest], Reply]] = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self.port: Optional[int] = None

    # -- lifecycle ------------------------------------------------------------------------------

    def __enter__(self) -> "ConnectPeer":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        started = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._serve())
            except BaseException as exc:  # surfaced to start()
                failure.append(exc)
                started.set()
                return
            started.set()
            loop.run_forever()
            loop.run_until_complete(self._runner.cleanup())
            loop.close()

        self._thread = threading.Thread(target=run, name="connect-peer", daemon=True)
        self._thread.start()
        started.wait()
        if failure:
            raise failure[0]

    def stop(self) -> None:
        if self._loop is None:
            return
        # Release held answers so their handlers can finish before the loop stops.
        with self._lock:
            for queue in self._scripts.values():
                for reply in queue:
                    if reply.wait_event is not None:
                        reply.wait_event.set()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop = None

    async def _serve(self) -> None:
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- scripting ------------------------------------------------------------------------------

    def script(self, key: str, *replies: Reply) -> None:
        with self._lock:
            self._scripts[key].extend(replies)

    def on(self, key: str, handler: Callable[[RecordedRequest], Reply]) -> None:
        with self._lock:
            self._handlers[key] = handler

    def clear(self) -> None:
        with self._lock:
            self._requests.clear()
            self._scripts.clear()
            self._handlers.clear()

    # -- inspection -----------------------------------------------------------------------------

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def requests_for(self, key: str) -> list:
        with self._lock:
            return [r for r in self._requests if self._matches(key, r)]

    def wait_for_requests(self, n: int, key: Optional[str] = None, timeout: float = 10) -> bool:
        def enough() -> bool:
            found = self._requests if key is None else [r for r in self._requests if self._matches(key, r)]
            return len(found) >= n

        with self._lock:
            return self._lock.wait_for(enough, timeout=timeout)

    # -- serving --------------------------------------------------------------------------------

    @staticmethod
    def _matches(key: str, request: RecordedRequest) -> bool:
        return request.path == key if key.startswith("/") else request.key == key

    def _pick(self, request: RecordedRequest) -> Reply:
        with self._lock:
            for key in (request.path, request.key):
                queue = self._scripts.get(key)
                if queue:
                    return queue.popleft()
            handler = self._handlers.get(request.path) or self._handlers.get(request.key)
        if handler is not None:
            return handler(request)
        return Reply.error("internal", f"no scripted answer for {request.path}")

    async def _handle(self, http_request: web.Request) -> web.StreamResponse:
        body = await http_request.read()
        recorded = RecordedRequest(
            method=http_request.method,
            path=http_request.path,
            query=http_request.query_string,
            headers=[(k.decode("latin-1").lower(), v.decode("latin-1")) for k, v in http_request.raw_headers],
            body=body,
            key=_key_of(http_request.path),
        )
        with self._lock:
            self._requests.append(recorded)
            self._lock.notify_all()
        reply = self._pick(recorded)
        if reply.wait_event is not None:
            await asyncio.get_running_loop().run_in_executor(None, reply.wait_event.wait)
        if reply.reset_connection:
            transport = http_request.transport
            if transport is not None:
                transport.abort()
            # Nothing reaches the client: the transport is gone, so the write below is dropped.
            return web.Response(status=500)
        return web.Response(status=reply.status, body=reply.body, headers=CIMultiDict(list(reply.headers)))
