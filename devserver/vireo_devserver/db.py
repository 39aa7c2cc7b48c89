"""SQLite state of the platform: catalogue, versions, refs, commits, trees and stored objects.

Thread safety: every statement runs on the database's own worker threads, each with its own
connection, so the event loop never blocks on SQLite. Changes run inside `write_transaction`
(BEGIN IMMEDIATE), which SQLite serialises across connections: two commits to one ref can never
interleave, and a failed change leaves nothing behind.
"""

from __future__ import annotations

import asyncio
import contextlib
import sqlite3
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, TypeVar

T = TypeVar("T")

SCHEMA_VERSION = 1

SCHEMA = """
CREATE TABLE IF NOT EXISTS volumes (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL,
    kind          INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL,
    deleted       INTEGER NOT NULL DEFAULT 0,
    last_sequence INTEGER NOT NULL DEFAULT 0
);
-- A name is unique among live volumes; a deleted volume frees its name.
CREATE UNIQUE INDEX IF NOT EXISTS volumes_live_name ON volumes(name) WHERE deleted = 0;

CREATE TABLE IF NOT EXISTS versions (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    volume_id       TEXT NOT NULL REFERENCES volumes(id),
    sequence_number INTEGER NOT NULL,
    parent_id       INTEGER,
    ref             TEXT NOT NULL,
    commit_id       TEXT NOT NULL,
    root            BLOB NOT NULL,
    primary_pack_id TEXT NOT NULL DEFAULT '',
    created_at_ms   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS versions_by_volume ON versions(volume_id, sequence_number);

CREATE TABLE IF NOT EXISTS refs (
    volume_id     TEXT NOT NULL REFERENCES volumes(id),
    name          TEXT NOT NULL,
    version_id    INTEGER,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY (volume_id, name)
);

CREATE TABLE IF NOT EXISTS commits (
    volume_id     TEXT NOT NULL REFERENCES volumes(id),
    commit_id     TEXT NOT NULL,
    result        INTEGER NOT NULL,
    version_id    INTEGER,
    ref           TEXT NOT NULL,
    intent        BLOB NOT NULL,
    created_at_ms INTEGER NOT NULL,
    PRIMARY KEY (volume_id, commit_id)
);

-- Directory listings addressed by the BLAKE3 hash of their encoding (see tree.py).
CREATE TABLE IF NOT EXISTS trees (
    hash BLOB PRIMARY KEY,
    data BLOB NOT NULL
) WITHOUT ROWID;

-- Object keys known to the store; the bytes live under objects/<hash[:2]>/<hash>.
CREATE TABLE IF NOT EXISTS objects (
    key           TEXT PRIMARY KEY,
    hash          TEXT NOT NULL,
    size          INTEGER NOT NULL,
    kind          INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL
);
"""


class Database:
    def __init__(self, path: Path, workers: int = 4) -> None:
        self.path = path
        self._local = threading.local()
        self._connections: list[sqlite3.Connection] = []
        self._lock = threading.Lock()
        self._executor = ThreadPoolExecutor(max_workers=max(1, workers),
                                            thread_name_prefix="sqlite")
        with contextlib.closing(self._connect()) as conn:
            conn.executescript(SCHEMA)
            conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")

    def _connect(self) -> sqlite3.Connection:
        conn = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False,
                               timeout=60.0)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
        # A commit of 100,000 files writes ~20 MB of directory blobs in one transaction; with the
        # default 2 MB page cache it spills pages to the WAL half-way, and large commits cost more
        # per file than small ones.
        conn.execute("PRAGMA cache_size=-65536")
        conn.execute("PRAGMA foreign_keys=ON")
        return conn

    def connection(self) -> sqlite3.Connection:
        """The calling worker thread's connection."""
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = self._connect()
            self._local.conn = conn
            with self._lock:
                self._connections.append(conn)
        return conn

    async def run(self, fn: Callable[..., T], *args: Any) -> T:
        """Runs fn(connection, *args) on a worker thread."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._executor, self._call, fn, args)

    def run_here(self, fn: Callable[..., T], *args: Any) -> T:
        """Runs fn(connection, *args) on the calling thread, with that thread's connection.

        For short reads on the hot path (a file lookup per downloaded file): in WAL mode a reader
        never waits for a writer, and the hop to a worker thread and back costs more than the
        query itself.
        """
        return fn(self.connection(), *args)

    def _call(self, fn: Callable[..., T], args: tuple) -> T:
        return fn(self.connection(), *args)

    def close(self) -> None:
        self._executor.shutdown(wait=True)
        with self._lock:
            for conn in self._connections:
                conn.close()
            self._connections.clear()


@contextlib.contextmanager
def write_transaction(conn: sqlite3.Connection):
    """BEGIN IMMEDIATE ... COMMIT, rolled back when the body raises."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        yield conn
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    conn.execute("COMMIT")
