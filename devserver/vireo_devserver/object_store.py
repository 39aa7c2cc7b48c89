"""Content-addressed object bytes on disk.

Layout under the data directory: objects/<hash[:2]>/<hash> holds the bytes whose BLAKE3 hex
digest is <hash>; tmp/ holds uploads in flight. An upload is streamed into a temporary file while
it is hashed and is renamed into place only once its size and hash match what was declared, so a
corrupt or cut-off upload never becomes visible. Which object keys name which hash is kept in
SQLite (see db.py).

Throughput: uploads are received straight into a few reused, page-aligned buffers (see
http1.py), hashed on the event loop and written with O_DIRECT by worker threads. Objects are
written once and read later, so streaming them through the page cache would only cost a second
copy and fresh memory; where the file system refuses O_DIRECT (tmpfs), ordinary writes are used.
Data packs and commit intents are the exception: the commit that references them reads them back
at once (pack members are checked, intents parsed), so they are written through the page cache.
"""

from __future__ import annotations

import asyncio
import collections
import errno
import fcntl
import mmap
import os
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable

import blake3

BUFFER_BYTES = 4 * 1024 * 1024
BUFFERS_PER_UPLOAD = 3
_ALIGN = 4096


class StoreError(Exception):
    """An upload the store refuses; `status` is the HTTP answer."""

    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class _BufferPool:
    """Aligned buffers shared by all transfers, at most `limit` of them out at once.

    Bounding them bounds the store's memory however many transfers run: a transfer that finds
    none free waits (an upload stops reading its socket, so TCP slows its sender down). Buffers are
    reused rather than freed, so they stay backed by memory the process already touched.
    Event-loop thread only.
    """

    def __init__(self, limit: int = 32) -> None:
        self._free: list[mmap.mmap] = []
        self._limit = limit
        self._out = 0
        self._waiters: collections.deque[Callable[[], None]] = collections.deque()

    def try_take(self, waiter: Callable[[], None] | None = None) -> mmap.mmap | None:
        """A buffer, or None; then `waiter` (if given) is called once one has come back."""
        if self._out < self._limit:
            self._out += 1
            return self._free.pop() if self._free else mmap.mmap(-1, BUFFER_BYTES)
        if waiter is not None:
            self._waiters.append(waiter)
        return None

    async def take(self) -> mmap.mmap:
        while True:
            returned = asyncio.get_running_loop().create_future()
            buf = self.try_take(lambda fut=returned: fut.done() or fut.set_result(None))
            if buf is not None:
                return buf
            await returned

    def give(self, buf: mmap.mmap) -> None:
        self._out -= 1
        self._free.append(buf)
        self._wake()

    def forget(self) -> None:
        """Accounts for a buffer that is not coming back (a transport may still read it)."""
        self._out -= 1
        self._wake()

    def _wake(self) -> None:
        # Every waiter tries again (one may no longer need a buffer); the losers re-register.
        waiters, self._waiters = self._waiters, collections.deque()
        for waiter in waiters:
            waiter()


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


class Landing:
    """One upload on its way into the store (event-loop thread only).

    The receiver takes aligned buffers with `try_take` (at most BUFFERS_PER_UPLOAD at a time, and
    only while the store's pool has some, so a slow disk or a busy store slows the sender down;
    `on_buffer_free` says when to try again), fills them in order and hands each to `submit`,
    which hashes it and writes it on a worker thread; the buffer returns to the landing once
    written. `finish` waits for the writes, checks size and hash, and renames the file into
    place; `abort` (or any failure) removes it. Nothing becomes visible unless `finish` succeeds.
    """

    def __init__(self, store: "ObjectStore", fd: int, tmp_path: Path, direct: bool, size: int,
                 content_hash: str) -> None:
        self._store = store
        self._fd = fd
        self._tmp = tmp_path
        self._direct = direct
        self.size = size
        self.content_hash = content_hash
        self._hasher = blake3.blake3()
        self._written = 0  # bytes submitted so far (the next write offset)
        self._free: list[mmap.mmap] = []
        self._owned = 0  # buffers taken from the pool
        self._writes: set[asyncio.Future] = set()
        self._closed = False
        self.on_buffer_free: Callable[[], None] | None = None  # called when a write completes

    def try_take(self) -> mmap.mmap | None:
        """A free buffer, or None while BUFFERS_PER_UPLOAD are being filled or written or the
        store has none to spare (`on_buffer_free` is called when that changes)."""
        if self._free:
            return self._free.pop()
        if self._owned < BUFFERS_PER_UPLOAD:
            buf = self._store._pool.try_take(self._pool_returned)
            if buf is not None:
                self._owned += 1
            return buf
        return None

    def _pool_returned(self) -> None:
        if self.on_buffer_free is not None:
            self.on_buffer_free()

    def give_back(self, buf: mmap.mmap) -> None:
        self._free.append(buf)
        if self.on_buffer_free is not None:
            self.on_buffer_free()

    def submit(self, buf: mmap.mmap, length: int) -> None:
        """Hashes the first `length` bytes of `buf` and writes them at the next offset.

        Every buffer but the last must be full (BUFFER_BYTES).
        """
        if self._written + length > self.size:
            raise StoreError(400, "invalid_argument",
                             f"body exceeds the declared size of {self.size} bytes")
        view = memoryview(buf)
        try:
            self._hasher.update(view[:length])
            padded = length
            if self._direct and length % _ALIGN:  # O_DIRECT writes whole blocks; cut in finish
                padded = (length + _ALIGN - 1) & ~(_ALIGN - 1)
                view[length:padded] = bytes(padded - length)
        finally:
            view.release()
        loop = asyncio.get_running_loop()
        write = loop.run_in_executor(self._store._io, _pwrite_all, self._fd, buf, padded,
                                     self._written)
        self._written += length
        self._writes.add(write)

        def done(fut: asyncio.Future, buf: mmap.mmap = buf) -> None:
            self._writes.discard(fut)
            if not fut.cancelled() and fut.exception() is None:
                self.give_back(buf)
            # A failed write's buffer is not reused; finish reports the failure.

        write.add_done_callback(done)

    async def finish(self) -> None:
        try:
            while self._writes:
                done, _ = await asyncio.wait(set(self._writes))
                for fut in done:
                    fut.result()  # a failed write fails the upload
            if self._written != self.size:
                raise StoreError(400, "invalid_argument",
                                 f"body has {self._written} bytes, expected {self.size}")
            if self._direct and self.size % _ALIGN:
                os.ftruncate(self._fd, self.size)
            actual = self._hasher.hexdigest()
            if actual != self.content_hash:
                raise StoreError(400, "invalid_argument", "content hash mismatch: declared "
                                 f"{self.content_hash}, got {actual}")
            os.close(self._fd)
            self._closed = True
            final = self._store.blob_path(self.content_hash)
            if final.exists():
                self._tmp.unlink()  # identical bytes are already stored
            else:
                final.parent.mkdir(exist_ok=True)
                os.rename(self._tmp, final)
        except BaseException:
            await self.abort()
            raise
        self._release_buffers()

    async def abort(self) -> None:
        """Removes the partial upload; safe to call more than once."""
        for fut in list(self._writes):  # never free a buffer that a writer still reads
            try:
                await asyncio.shield(fut)
            except BaseException:
                pass
        if not self._closed:
            os.close(self._fd)
            self._closed = True
        self._tmp.unlink(missing_ok=True)
        self._release_buffers()

    def _release_buffers(self) -> None:
        for buf in self._free:
            self._store._pool.give(buf)
        # Buffers held by the receiver or a failed write when the upload ended are not reused.
        for _ in range(self._owned - len(self._free)):
            self._store._pool.forget()
        self._owned = 0
        self._free.clear()
        self.on_buffer_free = None


class RangeReader:
    """Reads the bytes [start, end) of a stored object in pieces of up to 4 MiB.

        async with store.open_range(h, start, end) as reader:
            while (piece := await reader.next()) is not None:
                send(piece)  # then let at most `reader.in_flight` newest pieces stay unsent

    Reads bypass the page cache where possible (O_DIRECT) and run ahead on a worker thread. A
    piece's view stays valid while it is one of the `in_flight` newest pieces plus the one just
    returned: before calling `next` again, the caller must be done with every older piece
    (including sending it). `in_flight` is 1 when the pool could spare three buffers, else 0.
    Event-loop thread only.
    """

    def __init__(self, store: "ObjectStore", content_hash: str, start: int, end: int) -> None:
        self._store = store
        self._hash = content_hash
        self._start, self._end = start, end
        self._buffers: list[mmap.mmap] = []
        self._reading: asyncio.Future | None = None
        self._view: memoryview | None = None
        self._fd = -1
        self._direct = False
        self._next_offset: int | None = None  # file offset of the next piece, None at the end
        self._index = 0  # buffer the next piece lands in
        self._clean = False
        self.in_flight = 0

    async def __aenter__(self) -> "RangeReader":
        self._fd, self._direct = self._store._open_read(self._hash)
        first = self._start & ~(_ALIGN - 1) if self._direct else self._start
        self._next_offset = first if first < self._end else None
        try:
            # One buffer is enough to make progress; waiting for more could deadlock readers.
            self._buffers.append(await self._store._pool.take())
            for _ in range(2):
                spare = self._store._pool.try_take()
                if spare is not None:
                    self._buffers.append(spare)
        except BaseException:
            await self.__aexit__(None, None, None)
            raise
        self.in_flight = max(0, len(self._buffers) - 2)
        return self

    def _read(self, offset: int) -> asyncio.Future:
        return asyncio.get_running_loop().run_in_executor(
            self._store._io, os.preadv, self._fd, [self._buffers[self._index]], offset)

    async def next(self) -> memoryview | None:
        self._release_view()
        if self._reading is None:
            if self._next_offset is None:
                self._clean = True
                return None
            self._reading = self._read(self._next_offset)
        n = await self._reading
        self._reading = None
        offset = self._next_offset
        following = offset + n
        if n <= 0 or (self._direct and following % _ALIGN and following < self._end):
            raise OSError(errno.EIO, "short read of a stored object")
        index = self._index
        self._index = (index + 1) % len(self._buffers)
        self._next_offset = following if following < self._end else None
        if self._next_offset is not None and len(self._buffers) > 1:
            # Lands in the buffer of the piece `len(buffers) - 1` back, which the caller has
            # finished with; with a single buffer the read waits for the next call.
            self._reading = self._read(self._next_offset)
        self._view = memoryview(self._buffers[index])[max(self._start, offset) - offset:
                                                      min(self._end, following) - offset]
        return self._view

    def _release_view(self) -> None:
        if self._view is not None:
            try:
                self._view.release()
            except BufferError:  # a dead transport still holds a slice of it
                pass
            self._view = None

    async def __aexit__(self, *exc) -> None:
        if self._reading is not None:
            try:
                await asyncio.shield(self._reading)
            except BaseException:
                pass
            self._reading = None
        self._release_view()
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        for buf in self._buffers:
            if self._clean:
                self._store._pool.give(buf)
            else:  # after a failure a transport may still hold a view: GC frees it
                self._store._pool.forget()
        self._buffers.clear()


class ObjectStore:
    def __init__(self, root: Path, direct_io: bool = True, io_threads: int = 4,
                 buffers: int = 32) -> None:
        self.objects_dir = root / "objects"
        self.tmp_dir = root / "tmp"
        self.objects_dir.mkdir(parents=True, exist_ok=True)
        self.tmp_dir.mkdir(parents=True, exist_ok=True)
        for leftover in self.tmp_dir.iterdir():  # uploads cut off by a previous stop
            leftover.unlink(missing_ok=True)
        self._direct = direct_io and hasattr(os, "O_DIRECT")
        self._pool = _BufferPool(max(1, buffers))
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

    def _open_temp(self, direct: bool) -> tuple[int, Path, bool]:
        path = self.tmp_dir / f"{uuid.uuid4().hex}.part"
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
        if direct and self._direct:
            try:
                return os.open(path, flags | os.O_DIRECT, 0o644), path, True
            except OSError as e:
                if e.errno != errno.EINVAL:
                    raise
                self._direct = False
        return os.open(path, flags, 0o644), path, False

    def begin(self, size: int, content_hash: str, read_back_soon: bool = False) -> "Landing":
        """Starts an upload of `size` bytes that must hash to `content_hash`.

        `read_back_soon`: the bytes are about to be read again (a data pack, whose members a
        commit checks, or a commit intent), so they are written through the page cache rather
        than around it.
        """
        fd, tmp_path, direct = self._open_temp(direct=not read_back_soon)
        return Landing(self, fd, tmp_path, direct, size, content_hash)

    def _open_read(self, content_hash: str) -> tuple[int, bool]:
        path = self.blob_path(content_hash)
        if self._direct:
            try:
                return os.open(path, os.O_RDONLY | os.O_DIRECT), True
            except OSError as e:
                if e.errno != errno.EINVAL:
                    raise
        return os.open(path, os.O_RDONLY), False

    def open_range(self, content_hash: str, start: int, end: int) -> "RangeReader":
        return RangeReader(self, content_hash, start, end)

    def read_range(self, content_hash: str, offset: int, length: int) -> bytes:
        """Reads stored bytes through the page cache: commit intents and pack checks, and
        downloads of short ranges (longer ones stream through `open_range`)."""
        fd = os.open(self.blob_path(content_hash), os.O_RDONLY)
        try:
            data = os.pread(fd, length, offset)
            # pread may return less than asked (a signal, a huge length); the rest follows.
            while len(data) < length:
                more = os.pread(fd, length - len(data), offset + len(data))
                if not more:
                    break
                data += more
            return data
        finally:
            os.close(fd)
