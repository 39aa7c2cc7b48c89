"""Which object keys the store holds, and what they hold (the `objects` table).

Chunk and pack keys are content addresses ("<hash[:2]>/<hash>"); commit-intent keys are commit
ids. Every key maps to the hash and size of the bytes stored for it.
"""

from __future__ import annotations

import re
import sqlite3
from dataclasses import dataclass

# ObjectKind values of the volume service's schema.
KIND_CHUNK, KIND_PACK, KIND_COMMIT_INTENT = 1, 2, 3
# Objects a commit reads back right after they land: pack members are checked, intents parsed.
READ_BACK_KINDS = (KIND_PACK, KIND_COMMIT_INTENT)

CONTENT_KEY_RE = re.compile(r"^([0-9a-f]{2})/([0-9a-f]{64})$")
# Object keys the store accepts: no empty, "." or ".." segments, a safe character set.
KEY_RE = re.compile(r"^[A-Za-z0-9._\-]+(/[A-Za-z0-9._\-]+)*$")


@dataclass(frozen=True)
class StoredObject:
    key: str
    hash: str
    size: int
    kind: int


def content_key(content_hash: str) -> str:
    return f"{content_hash[:2]}/{content_hash}"


def is_valid_key(key: str) -> bool:
    if len(key) > 256 or not KEY_RE.match(key):
        return False
    return all(part not in (".", "..") for part in key.split("/"))


def is_valid_intent_key(key: str) -> bool:
    """Commit-intent objects are keyed by their commit id, which callers may choose freely:
    any text of 1 to 256 characters without control characters (URLs carry it quoted)."""
    return (0 < len(key) <= 256 and key not in (".", "..")
            and not any(ord(c) < 32 or ord(c) == 127 for c in key))


def lookup(conn: sqlite3.Connection, key: str) -> StoredObject | None:
    row = conn.execute("SELECT hash, size, kind FROM objects WHERE key = ?", (key,)).fetchone()
    return StoredObject(key, row[0], row[1], row[2]) if row else None


def lookup_many(conn: sqlite3.Connection, keys: list[str]) -> dict[str, StoredObject]:
    found: dict[str, StoredObject] = {}
    unique = list(dict.fromkeys(keys))
    for start in range(0, len(unique), 500):
        part = unique[start:start + 500]
        marks = ",".join("?" * len(part))
        for key, h, size, kind in conn.execute(
                f"SELECT key, hash, size, kind FROM objects WHERE key IN ({marks})", part):
            found[key] = StoredObject(key, h, size, kind)
    return found


def record(conn: sqlite3.Connection, obj: StoredObject, now_ms: int) -> None:
    conn.execute(
        "INSERT INTO objects(key, hash, size, kind, created_at_ms) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET hash = excluded.hash, size = excluded.size, "
        "kind = excluded.kind",
        (obj.key, obj.hash, obj.size, obj.kind, now_ms))
