"""The object store's HTTP face: PUT, GET and HEAD of signed URLs under /objects/<key>.

PUT needs a Content-Length equal to the signed size (411 without one, as object stores do); the
body streams into the store's aligned buffers, is hashed on the way and lands only if its size and
BLAKE3 hash match the signed declaration (400 otherwise). GET and HEAD serve stored bytes with one
optional byte range. Bad, missing or expired signatures answer 403. Errors are JSON
{"code", "message"}. Injected faults (faults.py) apply here as on the other HTTP routes.
"""

from __future__ import annotations

import asyncio
import json
import os
import time

from . import object_index
from .db import Database
from .faults import FaultInjector, FaultRule
from .http1 import Connection, Http1Server, Request
from .object_store import BUFFER_BYTES, ObjectStore, StoreError
from .signing import SignatureError, UrlSigner

PREFIX = "/objects/"
# Reads at least this long stream through `ObjectStore.open_range` (uncached reads); shorter
# ones, such as pack members, are read through the page cache, which keeps hot packs fast.
STREAM_THRESHOLD = 1024 * 1024
INLINE_READ_LIMIT = 64 * 1024

_CODES = {400: "invalid_argument", 403: "permission_denied", 404: "not_found",
          405: "unimplemented", 411: "invalid_argument", 416: "out_of_range",
          429: "resource_exhausted", 500: "internal", 503: "unavailable"}


def _error(conn: Connection, status: int, message: str, close: bool = False,
           headers: dict | None = None) -> None:
    body = json.dumps({"code": _CODES.get(status, "unknown"), "message": message}).encode()
    conn.respond(status, {"Content-Type": "application/json", **(headers or {})}, body, close)


def parse_range(value: str | None, size: int) -> tuple[int, int, bool] | None:
    """(start, end, partial) of a Range header against an object; None if unsatisfiable.

    Anything but one "bytes=" range (several ranges, other units) serves the whole object.
    """
    if not value:
        return 0, size, False
    unit, _, spec = value.partition("=")
    if unit.strip().lower() != "bytes" or "," in spec:
        return 0, size, False
    first, dash, last = spec.strip().partition("-")
    if not dash:
        return 0, size, False
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return None
            return max(0, size - n), size, True
        start = int(first)
        end = size if last == "" else min(size, int(last) + 1)
    except ValueError:
        return 0, size, False
    if start >= size or end <= start:
        return None
    return start, end, True


class ObjectServer:
    def __init__(self, store: ObjectStore, db: Database, signer: UrlSigner,
                 faults: FaultInjector) -> None:
        self.store = store
        self.db = db
        self.signer = signer
        self.faults = faults
        self._http = Http1Server(self.handle)

    async def start(self, sock) -> None:
        await self._http.start(sock)

    async def close(self) -> None:
        await self._http.close()

    async def handle(self, conn: Connection, req: Request) -> bool:
        """Answers one request; returns whether the connection may serve another."""
        if not req.path.startswith(PREFIX) or len(req.path) == len(PREFIX):
            _error(conn, 404, f"no such route {req.path}", close=req.has_body)
            return not req.has_body
        key = req.path[len(PREFIX):]
        decision = self.faults.decide(False, req.method, req.path)
        rule = None
        if decision is not None:
            if decision.delay_s > 0:
                await asyncio.sleep(decision.delay_s)
            rule = decision.rule
            if rule is not None and rule.status is not None and not rule.reset:
                headers = {"Content-Type": rule.content_type, **rule.headers}
                if rule.retry_after is not None:
                    headers["Retry-After"] = rule.retry_after
                conn.respond(rule.status, headers, rule.body, close=req.has_body)
                return not req.has_body
            if decision.random_status is not None:
                _error(conn, decision.random_status, "injected failure", close=req.has_body)
                return not req.has_body
        if req.method == "PUT":
            return await self._put(conn, req, key, rule if rule is not None and rule.reset
                                   else None)
        if req.method in ("GET", "HEAD"):
            return await self._get(conn, req, key, rule if rule is not None and rule.reset
                                   else None)
        _error(conn, 405, f"method {req.method} is not allowed", close=req.has_body,
               headers={"Allow": "GET, HEAD, PUT"})
        return not req.has_body

    # -- PUT ----------------------------------------------------------------------------------

    async def _put(self, conn: Connection, req: Request, key: str,
                   reset: FaultRule | None) -> bool:
        try:
            grant = self.signer.verify("PUT", key, req.query)
        except SignatureError as e:
            _error(conn, 403, str(e), close=req.has_body)
            return False
        if req.chunked or req.content_length is None:
            _error(conn, 411, "uploads need a Content-Length", close=True)
            return False
        if req.content_length != grant.size:
            _error(conn, 400, f"Content-Length {req.content_length} differs from the signed "
                   f"size {grant.size}", close=True)
            return False
        # Data packs and commit intents are read back by the commit that references them (every
        # pack member's hash is checked), so they land in the page cache; chunks bypass it.
        landing = self.store.begin(grant.size, grant.hash,
                                   read_back_soon=grant.kind in object_index.READ_BACK_KINDS)
        if req.expects_continue:
            conn.send_continue()
        receive = grant.size
        if reset is not None:  # injected: the connection breaks after part of the body
            cut = reset.reset_after_bytes
            receive = min(grant.size, cut if cut is not None else grant.size // 2)
        # Objects read back soon (packs, intents) are what a small-file upload waits on, one or
        # two at a time: they arrive in quarter buffers, so each piece is hashed and written while
        # the next one is still on the wire. Chunks come many at once, in whole buffers.
        piece_bytes = BUFFER_BYTES // 4 if grant.kind in object_index.READ_BACK_KINDS else BUFFER_BYTES
        sink = conn.start_body(landing.try_take, piece_bytes, receive)
        landing.on_buffer_free = sink.buffer_freed
        try:
            while (piece := await sink.next()) is not None:
                landing.submit(*piece)
            if reset is not None:
                conn.abort()
                raise ConnectionResetError("fault injection: upload cut")
            await landing.finish()
        except StoreError as e:
            await landing.abort()
            _error(conn, e.status, e.message)
            return True
        except BaseException:
            await landing.abort()
            raise
        obj = object_index.StoredObject(key, grant.hash, grant.size, grant.kind)
        await self.db.run(object_index.record, obj, int(time.time() * 1000))
        conn.respond(200, {"ETag": f'"{grant.hash}"'})
        return True

    # -- GET / HEAD ---------------------------------------------------------------------------

    async def _find(self, key: str) -> object_index.StoredObject | None:
        """The stored object a key names, None unless its bytes are in the store."""
        m = object_index.CONTENT_KEY_RE.match(key)
        if m and m.group(1) == m.group(2)[:2]:
            # A content address names its bytes; no index lookup is needed, and the size read
            # here is the stored blob's own.
            try:
                size = os.stat(self.store.blob_path(m.group(2))).st_size
            except FileNotFoundError:
                return None
            return object_index.StoredObject(key, m.group(2), size, 0)
        obj = await self.db.run(object_index.lookup, key)
        if obj is None or not self.store.has_blob(obj.hash, obj.size):
            return None
        return obj

    async def _get(self, conn: Connection, req: Request, key: str,
                   reset: FaultRule | None) -> bool:
        if req.has_body:
            _error(conn, 400, "GET and HEAD take no body", close=True)
            return False
        try:
            self.signer.verify(req.method, key, req.query)
        except SignatureError as e:
            _error(conn, 403, str(e))
            return True
        obj = await self._find(key)
        if obj is None:
            _error(conn, 404, f"object {key} is not stored")
            return True
        span = parse_range(req.headers.get("range"), obj.size)
        if span is None:
            _error(conn, 416, "range not satisfiable",
                   headers={"Content-Range": f"bytes */{obj.size}"})
            return True
        start, end, partial = span
        headers = {"Content-Type": "application/octet-stream", "ETag": f'"{obj.hash}"',
                   "Accept-Ranges": "bytes"}
        if partial:
            headers["Content-Range"] = f"bytes {start}-{end - 1}/{obj.size}"
        status = 206 if partial else 200
        head = conn.head(status, headers, end - start)
        if req.method == "HEAD" or end == start:
            conn.transport.write(head)
            return True
        if reset is not None:
            limit = reset.reset_after_bytes
            end = min(end, start + (limit if limit is not None else (end - start) // 2))
        length = end - start
        if length <= INLINE_READ_LIMIT:
            # A pack member or a small object: a page-cache read of a few KiB takes less than
            # handing it to a worker thread and back, and head and bytes leave in one send.
            conn.transport.write(head + self.store.read_range(obj.hash, start, length))
        elif length < STREAM_THRESHOLD:
            data = await asyncio.get_running_loop().run_in_executor(
                None, self.store.read_range, obj.hash, start, length)
            conn.transport.write(head)
            conn.transport.write(data)
        else:
            conn.transport.write(head)
            await self._stream(conn, obj.hash, start, end)
        if reset is not None:
            await conn.wait_flushed()
            conn.abort()  # injected: the connection breaks mid-answer
            return False
        return True

    async def _stream(self, conn: Connection, content_hash: str, start: int, end: int) -> None:
        async with self.store.open_range(content_hash, start, end) as reader:
            while (piece := await reader.next()) is not None:
                conn.transport.write(piece)
                # A piece's buffer is read into again once it is not among the reader's newest
                # `in_flight` pieces: older ones must have left the transport by then.
                await conn.wait_buffered(len(piece) if reader.in_flight else 0)
