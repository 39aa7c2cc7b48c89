"""Content-addressed object bytes on disk.

Layout under the data directory: objects/<hash[:2]>/<hash> holds the bytes whose BLAKE3 hex
digest is <hash>; tmp/ holds uploads in flight. An upload is streamed into a temporary file while
it is hashed and is renamed into place only once its size and hash match what was declared, so a
corrupt or cut-off upload never becomes visible. Which object keys name which hash is kept in
SQLite (see db.py).

Throughput: uploads are copied from the socket into a few reused, page-aligned buffers, hashed
on the event loop and written with O_DIRECT by worker threads. Objects are written once and read
later, so streaming them through the page cache would only cost a second copy and fresh memory;
where the file system refuses O_DIRECT (tmpfs), ordinary writes are used.
"""

from __future__ import annotations

import asyncio
import errno
import fcntl
import mmap
import os
import re
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import AsyncIterator, Awaitable, Callable

import blake3

BUFFER_BYTES = 4 * 1024 * 1024
BUFFERS_PER_UPLOAD = 3
_ALIGN = 4096
HASH_RE = re.compile(r"^[0-9a-f]{64}$")


class StoreError(Exception):
    """An upload the store refuses; `status` is the HTTP answer."""

    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class _BufferPool:
    """Aligned buffers reused across uploads (event-loop thread only)."""

    def __init__(self, keep: int = 16) -> None:
        self._free: list[mmap.mmap] = []
        self._keep = keep

    def take(self) -> mmap.mmap:
        return self._free.pop() if self._free else mmap.mmap(-1, BUFFER_BYTES)

    def give(self, buf: mmap.mmap) -> None:
        if len(self._free) < self._keep:
            self._free.append(buf)
        else:
            buf.close()


def _pwrite_all(fd: int, buf: mmap.mmap, length: int, offset: int) -> None:
    view = memoryview(buf)[:length]
    try:
        while view:
            try:
                n = os.pwrite(fd, view, offset)
            except OSError as e:
                if e.errno != errno.EINVAL:
                    raise
                # The file system accepted O_DIRECT at open but not for this write.
                flags = fcntl.fcntl(fd, fcntl.F_GETFL)
                if not flags & os.O_DIRECT:
                    raise
                fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_DIRECT)
                continue
            view = view[n:]
            offset += n
    finally:
        view.release()


class ObjectStore:
    def __init__(self, root: Path, direct_io: bool = True, io_threads: int = 4) -> None:
        self.objects_dir = root / "objects"
        self.tmp_dir = root / "tmp"
        self.objects_dir.mkdir(parents=True, exist_ok=True)
        self.tmp_dir.mkdir(parents=True, exist_ok=True)
        for leftover in self.tmp_dir.iterdir():  # uploads cut off by a previous stop
            leftover.unlink(missing_ok=True)
        self._direct = direct_io and hasattr(os, "O_DIRECT")
        self._pool = _BufferPool()
        self._io = ThreadPoolExecutor(max_workers=max(1, io_threads), thread_name_prefix="objio")

    def close(self) -> None:
        self._io.shutdown(wait=True)

    def blob_path(self, content_hash: str) -> Path:
        return self.objects_dir / content_hash[:2] / content_hash

    def has_blob(self, content_hash: str, size: int) -> bool:
        try:
            return self.blob_path(content_hash).stat().st_size == size
        except FileNotFoundError:
            return False

    def _open_temp(self) -> tuple[int, Path, bool]:
        path = self.tmp_dir / f"{uuid.uuid4().hex}.part"
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
        if self._direct:
            try:
                return os.open(path, flags | os.O_DIRECT, 0o644), path, True
            except OSError as e:
                if e.errno != errno.EINVAL:
                    raise
                self._direct = False
        return os.open(path, flags, 0o644), path, False

    async def receive(self, read: Callable[[], Awaitable[bytes]], size: int,
                      content_hash: str) -> None:
        """Streams an upload of exactly `size` bytes hashing to `content_hash` into place.

        `read` returns the next piece of the body, b"" at its end. On any failure (mismatch,
        connection lost) the temporary file is removed and nothing is stored.
        """
        loop = asyncio.get_running_loop()
        fd, tmp_path, direct = self._open_temp()
        buffers = [self._pool.take() for _ in range(BUFFERS_PER_UPLOAD)]
        views = [memoryview(b) for b in buffers]
        pending: list[asyncio.Future | None] = [None] * BUFFERS_PER_UPLOAD
        hasher = blake3.blake3()
        current, fill, written, received = 0, 0, 0, 0
        closed = False
        try:
            while True:
                piece = await read()
                if not piece:
                    break
                received += len(piece)
                if received > size:
                    raise StoreError(400, "invalid_argument",
                                     f"body exceeds the declared size of {size} bytes")
                src = memoryview(piece)
                while src:
                    take = min(len(src), BUFFER_BYTES - fill)
                    views[current][fill:fill + take] = src[:take]
                    src = src[take:]
                    fill += take
                    if fill == BUFFER_BYTES:
                        hasher.update(views[current])
                        pending[current] = loop.run_in_executor(
                            self._io, _pwrite_all, fd, buffers[current], BUFFER_BYTES, written)
                        written += BUFFER_BYTES
                        current = (current + 1) % BUFFERS_PER_UPLOAD
                        fill = 0
                        if pending[current] is not None:
                            await pending[current]
                            pending[current] = None
            if received != size:
                raise StoreError(400, "invalid_argument",
                                 f"body has {received} bytes, expected {size}")
            if fill:
                hasher.update(views[current][:fill])
                length = fill
                if direct:  # O_DIRECT writes whole blocks; the file is cut back below
                    length = (fill + _ALIGN - 1) & ~(_ALIGN - 1)
                    views[current][fill:length] = bytes(length - fill)
                pending[current] = loop.run_in_executor(
                    self._io, _pwrite_all, fd, buffers[current], length, written)
            for i, fut in enumerate(pending):
                if fut is not None:
                    await fut
                    pending[i] = None
            if direct and fill:
                os.ftruncate(fd, size)
            actual = hasher.hexdigest()
            if actual != content_hash:
                raise StoreError(400, "invalid_argument",
                                 f"content hash mismatch: declared {content_hash}, got {actual}")
            os.close(fd)
            closed = True
            final = self.blob_path(content_hash)
            if final.exists():
                tmp_path.unlink()  # identical bytes are already stored
            else:
                final.parent.mkdir(exist_ok=True)
                os.rename(tmp_path, final)
        except BaseException:
            for fut in pending:  # never return a buffer that a writer still reads
                if fut is not None:
                    try:
                        await asyncio.shield(fut)
                    except BaseException:
                        pass
            if not closed:
                os.close(fd)
            tmp_path.unlink(missing_ok=True)
            raise
        finally:
            for v in views:
                v.release()
            for b in buffers:
                self._pool.give(b)

    def _open_read(self, content_hash: str) -> tuple[int, bool]:
        path = self.blob_path(content_hash)
        if self._direct:
            try:
                return os.open(path, os.O_RDONLY | os.O_DIRECT), True
            except OSError as e:
                if e.errno != errno.EINVAL:
                    raise
        return os.open(path, os.O_RDONLY), False

    async def iter_range(self, content_hash: str, start: int, end: int
                         ) -> AsyncIterator[memoryview]:
        """Yields the bytes [start, end) of a stored object in pieces of up to 4 MiB.

        Reads bypass the page cache where possible (O_DIRECT) and run one piece ahead on a
        worker thread. A yielded view stays valid until the next piece is requested; the caller
        must be done with it (including any send of it) by then.
        """
        loop = asyncio.get_running_loop()
        fd, direct = self._open_read(content_hash)
        aligned = start & ~(_ALIGN - 1) if direct else start
        buffers = [self._pool.take(), self._pool.take()]
        reading: asyncio.Future | None = None
        clean = False
        try:
            def read_at(i: int, offset: int) -> asyncio.Future:
                return loop.run_in_executor(self._io, os.preadv, fd, [buffers[i]], offset)

            offset, current = aligned, 0
            reading = read_at(0, offset)
            while offset < end:
                n = await reading
                reading = None
                if n <= 0:
                    raise OSError(errno.EIO, "object is shorter than its record")
                if offset + n < end:
                    reading = read_at(current ^ 1, offset + n)
                lo = max(start, offset) - offset
                hi = min(end, offset + n) - offset
                view = memoryview(buffers[current])[lo:hi]
                try:
                    yield view
                finally:
                    view.release()
                offset += n
                current ^= 1
            clean = True
        finally:
            if reading is not None:
                try:
                    await asyncio.shield(reading)
                except BaseException:
                    pass
            os.close(fd)
            if clean:  # after a failure a transport may still hold a view: let GC free them
                for b in buffers:
                    self._pool.give(b)

    def read_range(self, content_hash: str, offset: int, length: int) -> bytes:
        """Reads stored bytes (for commit intents and checks; downloads use sendfile)."""
        with open(self.blob_path(content_hash), "rb") as f:
            f.seek(offset)
            return f.read(length)
