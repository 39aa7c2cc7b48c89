"""A small HTTP/1.1 connection for the object store, built for bulk bodies.

Request bodies are received straight into buffers that the handler supplies (`BodySink`), with no
parser copy and no per-chunk allocation; responses are written by the handler, which can wait until
the socket has taken everything (`wait_flushed`) before reusing a buffer it wrote from. One request
is handled at a time per connection; keep-alive follows HTTP/1.1 rules.

Thread safety: event-loop thread only.
"""

from __future__ import annotations

import asyncio
import collections
import logging
import socket
from dataclasses import dataclass, field
from typing import Awaitable, Callable
from urllib.parse import parse_qsl, unquote, urlsplit

log = logging.getLogger("vireo_devserver.http1")

MAX_HEAD_BYTES = 64 * 1024
BODY_IDLE_TIMEOUT_S = 120.0  # a sender silent this long mid-body is dropped
SMALL_BODY = 64 * 1024  # answers up to this size leave in the same write as their head
LINGER_S = 2.0  # how long a refused request's unread body is drained before closing
REASONS = {100: "Continue", 200: "OK", 206: "Partial Content", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 411: "Length Required",
           413: "Payload Too Large", 416: "Range Not Satisfiable", 429: "Too Many Requests",
           431: "Request Header Fields Too Large", 500: "Internal Server Error",
           501: "Not Implemented", 502: "Bad Gateway", 503: "Service Unavailable",
           504: "Gateway Timeout"}


class BadRequest(Exception):
    pass


@dataclass
class Request:
    method: str
    path: str  # percent-decoded
    query: dict[str, str]
    version: str
    headers: dict[str, str]  # lower-case names; the first value of a repeated header
    keep_alive: bool
    content_length: int | None
    chunked: bool
    expects_continue: bool
    raw_headers: list[tuple[str, str]] = field(default_factory=list)

    @property
    def has_body(self) -> bool:
        return self.chunked or bool(self.content_length)


def parse_head(head: bytes) -> Request:
    try:
        text = head.decode("latin-1")
    except UnicodeDecodeError:  # pragma: no cover - latin-1 decodes everything
        raise BadRequest("undecodable head") from None
    lines = text.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise BadRequest("malformed request line")
    method, target, version = parts
    raw: list[tuple[str, str]] = []
    headers: dict[str, str] = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise BadRequest("malformed header line")
        name, value = name.lower(), value.strip()
        raw.append((name, value))
        headers.setdefault(name, value)
    connection = headers.get("connection", "").lower()
    keep_alive = ("close" not in connection) if version == "HTTP/1.1" else (
        "keep-alive" in connection)
    length = None
    if "content-length" in headers:
        value = headers["content-length"]
        if not (value.isascii() and value.isdigit()):  # str.isdigit also takes "²"
            raise BadRequest("invalid Content-Length")
        length = int(value)
    chunked = "chunked" in headers.get("transfer-encoding", "").lower()
    try:
        split = urlsplit(target)
    except ValueError:  # e.g. a "//[" authority that is no IPv6 address
        raise BadRequest("malformed request target") from None
    return Request(method=method, path=unquote(split.path),
                   query=dict(parse_qsl(split.query, keep_blank_values=True)), version=version,
                   headers=headers, keep_alive=keep_alive, content_length=length,
                   chunked=chunked,
                   expects_continue=headers.get("expect", "").lower() == "100-continue",
                   raw_headers=raw)


class BodySink:
    """Receives a body of known length into buffers taken from `take` (None: none free now).

    `next()` returns (buffer, filled length) in order, then None at the end of the body; every
    buffer but the last is filled completely. While no buffer is free, reading pauses (so the
    sender is slowed down by TCP); `buffer_freed` resumes it.
    """

    def __init__(self, conn: "Connection", take: Callable[[], object | None],
                 buffer_size: int, length: int) -> None:
        self._conn = conn
        self._take = take
        self._size = buffer_size
        self.remaining = length
        self._current = None
        self._fill = 0
        self._ready: collections.deque = collections.deque()
        self._event = asyncio.Event()
        self._error: BaseException | None = None
        self._paused = False
        self._backlog = bytearray()
        self._overflow = False
        self.received = 0

    def _ensure_buffer(self) -> bool:
        if self._current is None:
            self._current = self._take()
        return self._current is not None

    def get_buffer(self) -> memoryview:
        if not self._ensure_buffer():
            # Reading is paused whenever no buffer is free; should a read come anyway, it goes
            # to the backlog, and reading stops until buffers are back.
            self._overflow = True
            self._paused = True
            self._conn.transport.pause_reading()
            return memoryview(self._conn._scratch)[:max(1, min(65536, self.remaining))]
        end = self._fill + min(self._size - self._fill, self.remaining)
        return memoryview(self._current)[self._fill:end]

    def updated(self, n: int) -> None:
        if self._overflow:
            self._overflow = False
            self._backlog += self._conn._scratch[:n]
            return
        self._fill += n
        self.remaining -= n
        self.received += n
        if self._fill == self._size or self.remaining == 0:
            self._ready.append((self._current, self._fill))
            self._current, self._fill = None, 0
            self._event.set()
        if self.remaining == 0:
            self._conn._end_body()
        elif not self._ensure_buffer():
            self._paused = True
            self._conn.transport.pause_reading()

    def feed(self, data: bytes) -> None:
        """Bytes that arrived together with the request head (kept until buffers take them)."""
        self._backlog += data
        self._drain_backlog()

    def _drain_backlog(self) -> bool:
        while self._backlog:
            if not self._ensure_buffer():
                self._paused = True
                return False
            dest = self.get_buffer()
            n = min(len(dest), len(self._backlog))
            dest[:n] = self._backlog[:n]
            dest.release()
            del self._backlog[:n]
            self.updated(n)
        return True

    def buffer_freed(self) -> None:
        if not self._drain_backlog():
            return
        if self._paused and self.remaining > 0 and self._ensure_buffer():
            self._paused = False
            self._conn.transport.resume_reading()

    def fail(self, error: BaseException) -> None:
        self._error = error
        self._event.set()

    async def next(self):
        while not self._ready:
            if self._error is not None:
                raise self._error
            if self.remaining == 0:
                return None
            self._event.clear()
            try:
                await asyncio.wait_for(self._event.wait(), BODY_IDLE_TIMEOUT_S)
            except asyncio.TimeoutError:
                if self._paused:
                    continue  # the store holds the sender back; it is not the sender's fault
                self._conn.abort()
                raise ConnectionResetError("request body stalled") from None
        return self._ready.popleft()


Handler = Callable[["Connection", Request], Awaitable[bool]]


class Connection(asyncio.BufferedProtocol):
    """One client connection; `handler(conn, request)` returns whether to keep it open."""

    def __init__(self, handler: Handler, connections: set) -> None:
        self._handler = handler
        self._connections = connections
        self.transport: asyncio.Transport | None = None
        self._scratch = bytearray(65536)
        self._head = bytearray()
        self._sink: BodySink | None = None
        self._busy = False
        self._task: asyncio.Task | None = None
        self._flushed = asyncio.Event()
        self._flushed.set()
        self.closed = False
        self._draining = False
        self._peer_done = False

    # -- asyncio protocol ---------------------------------------------------------------------

    def connection_made(self, transport) -> None:
        self.transport = transport
        self._connections.add(self)
        # An answer goes out as a head write and a body write: with Nagle's algorithm on, the body
        # of a small answer on a reused connection waits for the head's ACK, which the client
        # delays by up to 40 ms. asyncio's own TCP_NODELAY does not reach sockets accepted here.
        sock = transport.get_extra_info("socket")
        if sock is not None and sock.family in (socket.AF_INET, socket.AF_INET6):
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass

    def connection_lost(self, exc) -> None:
        self.closed = True
        self._connections.discard(self)
        if self._sink is not None:
            self._sink.fail(ConnectionResetError("connection lost during the request body"))
        self._flushed.set()

    def get_buffer(self, sizehint: int) -> memoryview:
        if self._sink is not None and not self._draining:
            return self._sink.get_buffer()
        return memoryview(self._scratch)

    def buffer_updated(self, nbytes: int) -> None:
        if self._sink is not None:
            self._sink.updated(nbytes)
            return
        if self._draining:
            return  # the unread rest of a refused request
        self._head += self._scratch[:nbytes]
        if not self._busy:
            self._start_request()
        elif len(self._head) > MAX_HEAD_BYTES:
            self.transport.pause_reading()  # a pipelining client waits for its answer

    def eof_received(self) -> bool:
        self._peer_done = True
        if self._sink is not None:  # the body ends early: the upload is cut off
            self._sink.fail(ConnectionResetError("connection closed during the request body"))
            return False
        return self._busy  # a peer that half-closes after its request still gets the answer

    def pause_writing(self) -> None:
        self._flushed.clear()

    def resume_writing(self) -> None:
        self._flushed.set()

    # -- requests -----------------------------------------------------------------------------

    def _start_request(self) -> None:
        end = self._head.find(b"\r\n\r\n")
        if end < 0:
            if len(self._head) > MAX_HEAD_BYTES:
                self.respond(431, close=True)
            return
        head = bytes(self._head[:end])
        del self._head[:end + 4]
        try:
            request = parse_head(head)
        except BadRequest as e:
            self.respond(400, body=str(e).encode(), close=True)
            return
        self._busy = True
        self.transport.pause_reading()
        self._task = asyncio.get_running_loop().create_task(self._run(request))

    async def _run(self, request: Request) -> None:
        keep = False
        try:
            keep = await self._handler(self, request)
        except (ConnectionError, asyncio.CancelledError) as e:
            log.debug("connection ended during %s %s: %r", request.method, request.path, e)
            keep = False
        except Exception:  # a bug must cost one connection, not the server
            log.exception("object store request failed: %s %s", request.method, request.path)
            if not self.closed:
                self.respond(500, close=True)
            keep = False
        finally:
            self._busy = False
            self._sink = None
        if self.closed or self._draining:
            return
        if not keep or not request.keep_alive or self._peer_done:
            self.transport.close()
            return
        self.transport.resume_reading()
        if self._head:
            self._start_request()

    def start_body(self, take: Callable[[], object | None], buffer_size: int,
                   length: int) -> BodySink:
        """Begins receiving a body of `length` bytes (bytes already read go in first)."""
        sink = BodySink(self, take, buffer_size, length)
        early = bytes(self._head[:length])
        del self._head[:len(early)]
        if early:
            sink.feed(early)
        if sink.remaining > 0 and not self.closed:
            self._sink = sink
            if not sink._paused and sink._ensure_buffer():
                self.transport.resume_reading()
            else:  # `buffer_freed` resumes reading once a buffer comes back
                sink._paused = True
        return sink

    def _end_body(self) -> None:
        self._sink = None
        self.transport.pause_reading()

    # -- responses ----------------------------------------------------------------------------

    @staticmethod
    def head(status: int, headers: dict[str, str] | None = None, content_length: int = 0,
             close: bool = False) -> bytes:
        lines = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        lines.append(f"Content-Length: {content_length}")
        if close:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def write_head(self, status: int, headers: dict[str, str] | None = None,
                   content_length: int = 0, close: bool = False) -> None:
        self.transport.write(self.head(status, headers, content_length, close))

    def respond(self, status: int, headers: dict[str, str] | None = None, body: bytes = b"",
                close: bool = False) -> None:
        if self.closed:
            return
        # One write for a small answer: one send, and the peer reads it whole.
        head = self.head(status, headers, len(body), close)
        self.transport.write(head + body if len(body) <= SMALL_BODY else head)
        if len(body) > SMALL_BODY:
            self.transport.write(body)
        if close:
            self._linger()

    def _linger(self) -> None:
        """Closes after an answer while the peer may still be sending.

        Closing a socket with unread input makes the kernel reset the connection, which can
        destroy the answer before the peer reads it. So: send FIN after the answer, discard
        whatever still arrives, and close once the peer closes or LINGER_S has passed.
        """
        if self._draining or self.closed:
            return
        self._draining = True
        if self._sink is not None:
            self._sink.fail(ConnectionResetError("request refused"))
            self._sink = None
        if self.transport.can_write_eof():
            self.transport.write_eof()
        self.transport.resume_reading()
        asyncio.get_running_loop().call_later(LINGER_S, self.transport.close)

    def send_continue(self) -> None:
        self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")

    async def wait_buffered(self, limit: int) -> None:
        """Returns once the transport holds at most `limit` unsent bytes (raises if the
        connection is gone).

        With both write-buffer limits at `limit` the transport pauses the protocol while more is
        buffered and resumes it once no more is. The transport sends in order, so everything but
        the newest `limit` bytes has then been handed to the socket.
        """
        if self.closed:
            raise ConnectionResetError("connection lost while answering")
        if self.transport.get_write_buffer_size() <= limit:
            return
        self.transport.set_write_buffer_limits(high=limit, low=limit)
        try:
            while not self.closed and self.transport.get_write_buffer_size() > limit:
                self._flushed.clear()
                await self._flushed.wait()
        finally:
            if not self.closed:
                self.transport.set_write_buffer_limits()
        if self.closed:
            raise ConnectionResetError("connection lost while answering")

    async def wait_flushed(self) -> None:
        await self.wait_buffered(0)

    def abort(self) -> None:
        if self.transport is not None:
            self.transport.abort()


class Http1Server:
    def __init__(self, handler: Handler) -> None:
        self._handler = handler
        self._connections: set[Connection] = set()
        self._server: asyncio.base_events.Server | None = None

    async def start(self, sock) -> None:
        loop = asyncio.get_running_loop()
        self._server = await loop.create_server(
            lambda: Connection(self._handler, self._connections), sock=sock)

    async def close(self) -> None:
        if self._server is not None:
            self._server.close()
            for conn in list(self._connections):
                conn.abort()
            await self._server.wait_closed()
            self._server = None
