"""Volumes, versions and refs in SQLite (run on the database's worker threads).

Rules of this service:
- a volume name is unique among live volumes; deleting a volume frees its name, and its id is
  then unknown;
- a volume reference names a volume by id when it carries one (and then its name, if given,
  must match), otherwise by name;
- version ids are unique across the service and never reused; sequence numbers count the
  versions of one volume from 1;
- a ref points at a version, or at nothing for a ref created without a start version.
"""

from __future__ import annotations

import base64
import json
import sqlite3
import uuid
from dataclasses import dataclass

from .errors import ConnectError, invalid, not_found
from .tree import EMPTY_TREE

DEFAULT_PAGE = 100
MAX_PAGE = 1000
KNOWN_VOLUME_KINDS = (0, 1)
# SQLite integers are signed 64-bit: a larger version id (or cursor position) names nothing
# stored, and must be answered as such rather than overflow the driver.
MAX_ROW_ID = 2**63 - 1


@dataclass(frozen=True)
class VolumeRow:
    id: str
    name: str
    kind: int
    created_at_ms: int
    last_sequence: int


@dataclass(frozen=True)
class VersionRow:
    id: int
    volume_id: str
    sequence_number: int
    parent_id: int | None
    ref: str
    commit_id: str
    root: bytes
    primary_pack_id: str
    created_at_ms: int


@dataclass(frozen=True)
class RefRow:
    name: str
    version_id: int | None
    updated_at_ms: int


def encode_cursor(data: dict) -> str:
    return base64.urlsafe_b64encode(json.dumps(data, separators=(",", ":")).encode()).decode()


def decode_cursor(cursor: str) -> dict:
    try:
        data = json.loads(base64.urlsafe_b64decode(cursor.encode()))
        if isinstance(data, dict):
            return data
    except (ValueError, UnicodeError):
        pass
    raise invalid("invalid cursor")


def cursor_int(data: dict, key: str) -> int:
    """A non-negative integer field of a decoded cursor (0 when absent)."""
    value = data.get(key, 0)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= MAX_ROW_ID:
        raise invalid("invalid cursor")
    return value


def cursor_text(data: dict, key: str) -> str:
    """A text field of a decoded cursor ("" when absent)."""
    value = data.get(key, "")
    if not isinstance(value, str):
        raise invalid("invalid cursor")
    return value


def page_size(limit: int) -> int:
    if limit < 0:
        raise invalid("limit must not be negative")
    return min(limit or DEFAULT_PAGE, MAX_PAGE)


def check_name(what: str, name: str) -> None:
    if not name:
        raise invalid(f"{what} name must not be empty")
    if len(name.encode()) > 255 or any(ord(c) < 32 or c in "/\x7f" for c in name):
        raise invalid(f"invalid {what} name {name!r}")


_VOLUME_COLUMNS = "id, name, kind, created_at_ms, last_sequence"
_VERSION_COLUMNS = ("id, volume_id, sequence_number, parent_id, ref, commit_id, root, "
                    "primary_pack_id, created_at_ms")


def _volume(row) -> VolumeRow:
    return VolumeRow(*row)


def _version(row) -> VersionRow:
    return VersionRow(*row)


def resolve_volume(conn: sqlite3.Connection, volume_id: str, name: str) -> VolumeRow:
    if volume_id:
        row = conn.execute(f"SELECT {_VOLUME_COLUMNS} FROM volumes WHERE id = ? AND deleted = 0",
                           (volume_id,)).fetchone()
        if row is None or (name and row[1] != name):
            raise not_found(f"volume id {volume_id} not found")
        return _volume(row)
    if not name:
        raise invalid("the volume reference names no volume")
    row = conn.execute(f"SELECT {_VOLUME_COLUMNS} FROM volumes WHERE name = ? AND deleted = 0",
                       (name,)).fetchone()
    if row is None:
        raise not_found(f"volume {name} not found")
    return _volume(row)


def create_volume(conn: sqlite3.Connection, name: str, kind: int, now_ms: int) -> VolumeRow:
    check_name("volume", name)
    if kind not in KNOWN_VOLUME_KINDS:
        raise invalid(f"unknown volume kind {kind}")
    volume_id = "vo-" + uuid.uuid4().hex[:20]
    try:
        conn.execute("INSERT INTO volumes(id, name, kind, created_at_ms) VALUES (?, ?, ?, ?)",
                     (volume_id, name, kind, now_ms))
    except sqlite3.IntegrityError:
        raise ConnectError("already_exists", f"volume {name} already exists") from None
    return VolumeRow(volume_id, name, kind, now_ms, 0)


def delete_volume(conn: sqlite3.Connection, volume: VolumeRow) -> None:
    conn.execute("UPDATE volumes SET deleted = 1 WHERE id = ?", (volume.id,))


def list_volumes(conn: sqlite3.Connection, limit: int, cursor: str, prefix: str,
                 kind: int | None) -> tuple[list[VolumeRow], str]:
    size = page_size(limit)
    after = cursor_text(decode_cursor(cursor), "after") if cursor else ""
    sql = f"SELECT {_VOLUME_COLUMNS} FROM volumes WHERE deleted = 0 AND name > ?"
    args: list = [after]
    if prefix:
        # substr comparison instead of LIKE: names may contain % and _.
        sql += " AND substr(name, 1, ?) = ?"
        args += [len(prefix), prefix]
    if kind is not None:
        sql += " AND kind = ?"
        args.append(kind)
    sql += " ORDER BY name LIMIT ?"
    args.append(size + 1)
    rows = [_volume(r) for r in conn.execute(sql, args)]
    return _page(rows, size, lambda last: {"after": last.name})


def _page(rows: list, size: int, cursor_of) -> tuple[list, str]:
    """Rows were fetched with one extra to learn whether another page follows; the cursor names
    the last row kept."""
    if len(rows) <= size:
        return rows, ""
    rows = rows[:size]
    return rows, encode_cursor(cursor_of(rows[-1]))


def get_version(conn: sqlite3.Connection, volume: VolumeRow, version_id: int) -> VersionRow:
    if not 0 <= version_id <= MAX_ROW_ID:
        raise not_found(f"version {version_id} not found in volume {volume.name}")
    row = conn.execute(f"SELECT {_VERSION_COLUMNS} FROM versions WHERE id = ? AND volume_id = ?",
                       (version_id, volume.id)).fetchone()
    if row is None:
        raise not_found(f"version {version_id} not found in volume {volume.name}")
    return _version(row)


def find_ref(conn: sqlite3.Connection, volume: VolumeRow, name: str) -> RefRow | None:
    row = conn.execute("SELECT name, version_id, updated_at_ms FROM refs "
                       "WHERE volume_id = ? AND name = ?", (volume.id, name)).fetchone()
    return RefRow(*row) if row else None


def ref_tip(conn: sqlite3.Connection, volume: VolumeRow, name: str) -> VersionRow | None:
    ref = find_ref(conn, volume, name)
    if ref is None or ref.version_id is None:
        return None
    return get_version(conn, volume, ref.version_id)


def select_version(conn: sqlite3.Connection, volume: VolumeRow, selector) -> VersionRow | None:
    """The version a `VersionSelector` names; without one, the tip of main (None if empty)."""
    which = selector.WhichOneof("selector") if selector is not None else None
    if which == "version_id":
        return get_version(conn, volume, selector.version_id)
    if which == "ref":
        if find_ref(conn, volume, selector.ref) is None:
            raise not_found(f"ref {selector.ref} not found in volume {volume.name}")
        return ref_tip(conn, volume, selector.ref)
    return ref_tip(conn, volume, "main")


def version_root(version: VersionRow | None) -> bytes:
    return version.root if version is not None else EMPTY_TREE


def list_versions(conn: sqlite3.Connection, volume: VolumeRow, limit: int, cursor: str,
                  ref: str | None) -> tuple[list[VersionRow], str]:
    """Newest first."""
    size = page_size(limit)
    before = cursor_int(decode_cursor(cursor), "before") if cursor else 0
    sql = f"SELECT {_VERSION_COLUMNS} FROM versions WHERE volume_id = ?"
    args: list = [volume.id]
    if before:
        sql += " AND sequence_number < ?"
        args.append(before)
    if ref is not None:
        sql += " AND ref = ?"
        args.append(ref)
    sql += " ORDER BY sequence_number DESC LIMIT ?"
    args.append(size + 1)
    rows = [_version(r) for r in conn.execute(sql, args)]
    return _page(rows, size, lambda last: {"before": last.sequence_number})


def create_ref(conn: sqlite3.Connection, volume: VolumeRow, name: str, from_version_id: int,
               now_ms: int) -> RefRow:
    check_name("ref", name)
    if from_version_id:
        get_version(conn, volume, from_version_id)
    if find_ref(conn, volume, name) is not None:
        raise ConnectError("already_exists", f"ref {name} already exists in volume {volume.name}")
    conn.execute("INSERT INTO refs(volume_id, name, version_id, updated_at_ms) VALUES (?, ?, ?, ?)",
                 (volume.id, name, from_version_id or None, now_ms))
    return RefRow(name, from_version_id or None, now_ms)


def delete_ref(conn: sqlite3.Connection, volume: VolumeRow, name: str) -> None:
    if conn.execute("DELETE FROM refs WHERE volume_id = ? AND name = ?",
                    (volume.id, name)).rowcount == 0:
        raise not_found(f"ref {name} not found in volume {volume.name}")


def list_refs(conn: sqlite3.Connection, volume: VolumeRow) -> list[RefRow]:
    return [RefRow(*r) for r in conn.execute(
        "SELECT name, version_id, updated_at_ms FROM refs WHERE volume_id = ? ORDER BY name",
        (volume.id,))]


def add_version(conn: sqlite3.Connection, volume: VolumeRow, parent: VersionRow | None,
                ref: str, commit_id: str, root: bytes, primary_pack_id: str,
                now_ms: int) -> VersionRow:
    """Appends a version and moves the ref to it (call inside a write transaction)."""
    sequence = conn.execute("UPDATE volumes SET last_sequence = last_sequence + 1 WHERE id = ? "
                            "RETURNING last_sequence", (volume.id,)).fetchone()[0]
    parent_id = parent.id if parent is not None else None
    version_id = conn.execute(
        "INSERT INTO versions(volume_id, sequence_number, parent_id, ref, commit_id, root, "
        "primary_pack_id, created_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        (volume.id, sequence, parent_id, ref, commit_id, root, primary_pack_id, now_ms),
    ).fetchone()[0]
    conn.execute(
        "INSERT INTO refs(volume_id, name, version_id, updated_at_ms) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(volume_id, name) DO UPDATE SET version_id = excluded.version_id, "
        "updated_at_ms = excluded.updated_at_ms", (volume.id, ref, version_id, now_ms))
    return VersionRow(version_id, volume.id, sequence, parent_id, ref, commit_id, root,
                      primary_pack_id, now_ms)
