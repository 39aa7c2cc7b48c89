"""Versioned file trees stored as content-addressed directory listings.

A version's tree is a root directory; each directory is one row of the `trees` table, keyed by
the BLAKE3 hash of its encoding, so versions share every directory they did not change and a
commit rewrites only the directories on the paths it touches.

Encoding of one directory, entries in ascending name order (UTF-8 bytes):
    varint name length, name, kind byte (0 node, 1 directory),
    for a directory: its 32-byte tree hash,
    varint payload length, payload
where the payload of a node is its serialized `FileNode` (regular file or symlink, metadata
included) and that of a directory its serialized `FileMetadata` (empty for a directory that was
created implicitly as the parent of a path).
"""

from __future__ import annotations

import collections
import sqlite3
import threading
from dataclasses import dataclass, field
from typing import Iterator, NamedTuple

import blake3

from .errors import ConnectError, invalid, precondition

NODE, DIRECTORY = 0, 1
EMPTY_TREE = blake3.blake3(b"").digest()


def split_path(path: str) -> list[str]:
    """Components of a volume path; "", "/" and "//" name the root.

    Leading and trailing slashes are ignored; empty, "." and ".." components are refused.
    """
    stripped = path.strip("/")
    if not stripped:
        return []
    parts = stripped.split("/")
    for part in parts:
        if part in ("", ".", ".."):
            raise invalid(f"invalid path {path!r}")
        if "\x00" in part:
            raise invalid(f"invalid path {path!r}")
    return parts


class Entry(NamedTuple):
    """One name in a directory. A tuple: a commit of many files creates one per file, cheaply."""

    name: str
    kind: int  # NODE or DIRECTORY
    payload: bytes
    subtree: bytes = b""  # tree hash of a directory


_SMALL_VARINTS = [bytes((n,)) for n in range(128)]


def _varint(n: int) -> bytes:
    if n < 128:  # names and most payloads: one byte
        return _SMALL_VARINTS[n]
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    shift = result = 0
    while True:
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7


def encode_directory(entries: list[Entry]) -> bytes:
    out = bytearray()
    for e in sorted(entries, key=lambda e: e.name.encode()):
        name = e.name.encode()
        out += _varint(len(name))
        out += name
        out.append(e.kind)
        if e.kind == DIRECTORY:
            out += e.subtree
        out += _varint(len(e.payload))
        out += e.payload
    return bytes(out)


def decode_directory(data: bytes) -> list[Entry]:
    entries = []
    pos = 0
    while pos < len(data):
        n, pos = _read_varint(data, pos)
        name = data[pos:pos + n].decode()
        pos += n
        kind = data[pos]
        pos += 1
        subtree = b""
        if kind == DIRECTORY:
            subtree = data[pos:pos + 32]
            pos += 32
        n, pos = _read_varint(data, pos)
        entries.append(Entry(name, kind, data[pos:pos + n], subtree))
        pos += n
    return entries


class TreeCache:
    """Decoded directories by hash, shared by all threads (directories never change)."""

    def __init__(self, capacity: int = 8192) -> None:
        self._items: collections.OrderedDict[bytes, list[Entry]] = collections.OrderedDict()
        self._capacity = capacity
        self._lock = threading.Lock()

    def get(self, key: bytes) -> list[Entry] | None:
        with self._lock:
            item = self._items.get(key)
            if item is not None:
                self._items.move_to_end(key)
            return item

    def put(self, key: bytes, entries: list[Entry]) -> None:
        with self._lock:
            self._items[key] = entries
            self._items.move_to_end(key)
            while len(self._items) > self._capacity:
                self._items.popitem(last=False)


class TreeReader:
    def __init__(self, conn: sqlite3.Connection, cache: TreeCache) -> None:
        self.conn = conn
        self.cache = cache

    def load(self, tree_hash: bytes) -> list[Entry]:
        if tree_hash == EMPTY_TREE:
            return []
        cached = self.cache.get(tree_hash)
        if cached is not None:
            return cached
        row = self.conn.execute("SELECT data FROM trees WHERE hash = ?", (tree_hash,)).fetchone()
        if row is None:
            raise ConnectError("data_loss", f"tree {tree_hash.hex()} is missing")
        entries = decode_directory(row[0])
        self.cache.put(tree_hash, entries)
        return entries

    def find(self, root: bytes, parts: list[str]) -> Entry | None:
        """The entry at a path (None for a missing path); the root itself is a bare directory."""
        if not parts:
            return Entry("", DIRECTORY, b"", root)
        entries = self.load(root)
        for i, part in enumerate(parts):
            entry = _lookup(entries, part)
            if entry is None:
                return None
            if i == len(parts) - 1:
                return entry
            if entry.kind != DIRECTORY:
                return None
            entries = self.load(entry.subtree)
        return None

    def walk(self, tree_hash: bytes, prefix: str, recursive: bool,
             after: list[str] | None) -> Iterator[tuple[str, Entry]]:
        """Entries below a directory in depth-first, name order, strictly after `after`.

        `after` is the path (as components relative to this directory) of the last entry a
        previous page returned; the order is that of component tuples, so paging resumes exactly.
        """
        for entry in self.load(tree_hash):
            path = f"{prefix}/{entry.name}" if prefix else entry.name
            if after:
                if entry.name < after[0]:
                    continue
                if entry.name == after[0]:
                    # Returned by an earlier page, or an ancestor of the entry that was.
                    if recursive and entry.kind == DIRECTORY:
                        yield from self.walk(entry.subtree, path, True, after[1:] or None)
                    continue
                after = None  # everything from here on follows the cursor
            yield path, entry
            if recursive and entry.kind == DIRECTORY:
                yield from self.walk(entry.subtree, path, True, None)

    def diff(self, old: bytes, new: bytes, prefix: str = "") -> tuple[list, list, list]:
        """Paths of files and symlinks added, modified and removed between two trees."""
        added: list[str] = []
        modified: list[str] = []
        removed: list[str] = []
        self._diff(old, new, prefix, added, modified, removed)
        return added, modified, removed

    def _all_nodes(self, tree: bytes, prefix: str, out: list[str]) -> None:
        for path, entry in self.walk(tree, prefix, True, None):
            if entry.kind == NODE:
                out.append(path)

    def _diff(self, old: bytes, new: bytes, prefix: str, added, modified, removed) -> None:
        if old == new:
            return
        a = {e.name: e for e in self.load(old)}
        b = {e.name: e for e in self.load(new)}
        for name in sorted(set(a) | set(b), key=str.encode):
            path = f"{prefix}/{name}" if prefix else name
            x, y = a.get(name), b.get(name)
            if x is not None and y is not None and x.kind == y.kind:
                if x.kind == DIRECTORY:
                    self._diff(x.subtree, y.subtree, path, added, modified, removed)
                elif x.payload != y.payload:
                    modified.append(path)
                continue
            if x is not None:
                if x.kind == DIRECTORY:
                    self._all_nodes(x.subtree, path, removed)
                else:
                    removed.append(path)
            if y is not None:
                if y.kind == DIRECTORY:
                    self._all_nodes(y.subtree, path, added)
                else:
                    added.append(path)


def _lookup(entries: list[Entry], name: str) -> Entry | None:
    # Entries are sorted by UTF-8 bytes, which is also code point (str) order.
    lo, hi = 0, len(entries)
    while lo < hi:
        mid = (lo + hi) // 2
        if entries[mid].name < name:
            lo = mid + 1
        else:
            hi = mid
    if lo < len(entries) and entries[lo].name == name:
        return entries[lo]
    return None


@dataclass
class _MutableDir:
    """A directory being changed by a commit; children load lazily from the reader."""

    entries: dict[str, Entry]
    children: dict[str, "_MutableDir"] = field(default_factory=dict)
    dirty: bool = False


class TreeEditor:
    """Applies removes, then upserts, to a tree and produces the new directories.

    Not thread-safe; one editor per commit.
    """

    def __init__(self, reader: TreeReader, root: bytes) -> None:
        self.reader = reader
        self.root = _MutableDir({e.name: e for e in reader.load(root)})

    def _child(self, parent: _MutableDir, name: str) -> _MutableDir:
        child = parent.children.get(name)
        if child is None:
            entry = parent.entries[name]
            child = _MutableDir({e.name: e for e in self.reader.load(entry.subtree)})
            parent.children[name] = child
        return child

    def remove(self, path: str, recursive: bool) -> None:
        parts = split_path(path)
        if not parts:
            if recursive:
                self.root = _MutableDir({}, dirty=True)
            elif self.root.entries:
                raise precondition("cannot remove the root directory without recursive")
            return
        chain = [self.root]
        current = self.root
        for part in parts[:-1]:
            entry = current.entries.get(part)
            if entry is None or entry.kind != DIRECTORY:
                return  # nothing there: removing is idempotent
            current = self._child(current, part)
            chain.append(current)
        name = parts[-1]
        entry = current.entries.get(name)
        if entry is None:
            return
        if entry.kind == DIRECTORY and not recursive and self._child(current, name).entries:
            raise precondition(f"directory {path!r} is not empty; remove it recursively")
        del current.entries[name]
        current.children.pop(name, None)
        for d in chain:
            d.dirty = True

    def upsert(self, path: str, node_kind: int, payload: bytes) -> None:
        """Stores a node (NODE: FileNode bytes) or a directory (DIRECTORY: metadata bytes)."""
        parts = split_path(path)
        if not parts:
            raise invalid("cannot upsert the root directory")
        chain = [self.root]
        current = self.root
        for i, part in enumerate(parts[:-1]):
            entry = current.entries.get(part)
            if entry is None:
                current.entries[part] = Entry(part, DIRECTORY, b"", EMPTY_TREE)
                current.children[part] = _MutableDir({})
            elif entry.kind != DIRECTORY:
                prefix = "/".join(parts[:i + 1])
                raise precondition(f"cannot create {path!r}: {prefix!r} is not a directory")
            current = self._child(current, part)
            chain.append(current)
        name = parts[-1]
        existing = current.entries.get(name)
        if node_kind == DIRECTORY:
            if existing is not None and existing.kind != DIRECTORY:
                raise precondition(f"cannot make {path!r} a directory: it is a file")
            subtree = existing.subtree if existing is not None else EMPTY_TREE
            current.entries[name] = Entry(name, DIRECTORY, payload, subtree)
            if existing is None:
                current.children[name] = _MutableDir({})
        else:
            if existing is not None and existing.kind == DIRECTORY:
                raise precondition(f"cannot write file {path!r}: it is a directory")
            current.entries[name] = Entry(name, NODE, payload)
        for d in chain:
            d.dirty = True

    def finish(self) -> tuple[bytes, dict[bytes, bytes]]:
        """The new root hash and every new directory encoding by hash."""
        blobs: dict[bytes, bytes] = {}
        root = self._seal(self.root, blobs)
        return root, blobs

    def _seal(self, d: _MutableDir, blobs: dict[bytes, bytes]) -> bytes | None:
        for name, child in d.children.items():
            sealed = self._seal(child, blobs)
            if sealed is not None:
                old = d.entries[name]
                if old.subtree != sealed:
                    d.entries[name] = Entry(name, DIRECTORY, old.payload, sealed)
                    d.dirty = True
        if not d.dirty and d is not self.root:
            return None
        data = encode_directory(list(d.entries.values()))
        h = blake3.blake3(data).digest() if data else EMPTY_TREE
        if data:
            blobs[h] = data
        return h


def store_trees(conn: sqlite3.Connection, blobs: dict[bytes, bytes]) -> None:
    conn.executemany("INSERT OR IGNORE INTO trees(hash, data) VALUES (?, ?)", blobs.items())
