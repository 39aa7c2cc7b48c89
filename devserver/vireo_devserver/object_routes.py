"""HTTP face of the object store: PUT, GET and HEAD of signed object URLs.

PUT streams the body to disk while hashing it and stores it only if its size and BLAKE3 hash
match what the signed URL declares (400 otherwise); GET and HEAD serve stored bytes with sendfile
and honour a single byte range. A missing, bad or expired signature answers 403.
"""

from __future__ import annotations

import json
import time

from aiohttp import ClientPayloadError, web

from . import object_index
from .db import Database
from .object_store import ObjectStore, StoreError
from .signing import SignatureError, UrlSigner

READ_CHUNK = 1024 * 1024
# Reads at least this long stream through `ObjectStore.iter_range` (uncached reads); shorter
# ones, such as pack members, use sendfile, which also serves repeated reads from the page cache.
STREAM_THRESHOLD = 1024 * 1024


def _error(status: int, code: str, message: str) -> web.Response:
    return web.Response(status=status, content_type="application/json",
                        text=json.dumps({"code": code, "message": message}))


class ObjectRoutes:
    def __init__(self, store: ObjectStore, db: Database, signer: UrlSigner) -> None:
        self.store = store
        self.db = db
        self.signer = signer

    def add_to(self, app: web.Application) -> None:
        app.router.add_put("/objects/{key:.+}", self.put)
        app.router.add_get("/objects/{key:.+}", self.get)  # also answers HEAD

    async def put(self, request: web.Request) -> web.StreamResponse:
        key = request.match_info["key"]
        try:
            grant = self.signer.verify("PUT", key, request.query)
        except SignatureError as e:
            return _error(403, "permission_denied", str(e))
        declared = request.content_length
        if declared is not None and declared != grant.size:
            return _error(400, "invalid_argument",
                          f"Content-Length {declared} differs from the signed size {grant.size}")
        try:
            await self.store.receive(request.content.readany, grant.size, grant.hash)
        except StoreError as e:
            return _error(e.status, e.code, e.message)
        except (ConnectionError, ClientPayloadError):
            # The uploader went away mid-body; nothing was stored and nobody awaits an answer.
            return web.Response(status=400)
        obj = object_index.StoredObject(key, grant.hash, grant.size, grant.kind)
        await self.db.run(object_index.record, obj, int(time.time() * 1000))
        return web.Response(status=200, headers={"ETag": f'"{grant.hash}"'})

    async def _find(self, key: str) -> object_index.StoredObject | None:
        m = object_index.CONTENT_KEY_RE.match(key)
        if m and m.group(1) == m.group(2)[:2]:
            # A content address names its bytes; no index lookup is needed.
            path = self.store.blob_path(m.group(2))
            try:
                return object_index.StoredObject(key, m.group(2), path.stat().st_size, 0)
            except FileNotFoundError:
                return None
        return await self.db.run(object_index.lookup, key)

    async def get(self, request: web.Request) -> web.StreamResponse:
        key = request.match_info["key"]
        try:
            self.signer.verify(request.method, key, request.query)
        except SignatureError as e:
            return _error(403, "permission_denied", str(e))
        obj = await self._find(key)
        if obj is None or not self.store.has_blob(obj.hash, obj.size):
            return _error(404, "not_found", f"object {key} is not stored")
        path = self.store.blob_path(obj.hash)
        if "fault_reset_after" in request:
            return await self._cut_download(request, path, obj.size)
        span = self._plain_range(request, obj.size)
        if span is not None and span[1] - span[0] >= STREAM_THRESHOLD:
            return await self._stream(request, obj, *span)
        return web.FileResponse(path, chunk_size=READ_CHUNK,
                                headers={"Content-Type": "application/octet-stream",
                                         "ETag": f'"{obj.hash}"'})

    @staticmethod
    def _plain_range(request: web.Request, size: int) -> tuple[int, int, bool] | None:
        """(start, end, partial) for a whole-object GET or one satisfiable byte range; None for
        anything else (conditional requests, bad ranges), which FileResponse then answers."""
        if request.method != "GET" or any(h in request.headers for h in (
                "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                "If-Unmodified-Since")):
            return None
        if "Range" not in request.headers:
            return 0, size, False
        try:
            rng = request.http_range
        except ValueError:
            return None
        start, stop = rng.start, rng.stop
        if start is None or start < 0 or (stop is not None and stop <= start) or start >= size:
            return None
        return start, min(size, stop if stop is not None else size), True

    async def _stream(self, request: web.Request, obj, start: int, end: int,
                      partial: bool) -> web.StreamResponse:
        response = web.StreamResponse(status=206 if partial else 200, headers={
            "Content-Type": "application/octet-stream", "ETag": f'"{obj.hash}"',
            "Accept-Ranges": "bytes"})
        if partial:
            response.headers["Content-Range"] = f"bytes {start}-{end - 1}/{obj.size}"
        response.content_length = end - start
        transport = request.transport
        # A view handed to the transport must be sent before its buffer is read into again:
        # with both limits at zero every write waits until the socket took all of it.
        if transport is not None:
            transport.set_write_buffer_limits(high=0, low=0)
        try:
            await response.prepare(request)
            async for piece in self.store.iter_range(obj.hash, start, end):
                # aiohttp drains after writes above 64 KiB (so these are sent on return);
                # smaller pieces are copied instead.
                await response.write(piece if len(piece) > 65536 else bytes(piece))
            await response.write_eof()
        except (ConnectionError, ClientPayloadError):
            pass  # the reader went away; nothing more to do
        finally:
            if transport is not None and not transport.is_closing():
                transport.set_write_buffer_limits()
        return response

    async def _cut_download(self, request: web.Request, path, size: int) -> web.StreamResponse:
        """Starts the answer, sends part of it and drops the connection (fault injection)."""
        request["fault_reset_done"] = True
        start, end = 0, size
        rng = request.http_range
        status = 200
        if rng.start is not None or rng.stop is not None:
            start = rng.start or 0
            end = min(size, rng.stop if rng.stop is not None else size)
            if start < 0:  # suffix range: the last -start bytes
                start, end = max(0, size + start), size
            status = 206
        length = max(0, end - start)
        after = request["fault_reset_after"]
        limit = min(length, after if after is not None else length // 2)
        response = web.StreamResponse(status=status,
                                      headers={"Content-Type": "application/octet-stream"})
        response.content_length = length
        if status == 206:
            response.headers["Content-Range"] = f"bytes {start}-{end - 1}/{size}"
        await response.prepare(request)
        with open(path, "rb") as f:
            f.seek(start)
            await response.write(f.read(limit))
        if request.transport is not None:
            request.transport.abort()
        return response  # aiohttp drops it quietly on the closed connection
