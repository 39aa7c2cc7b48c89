"""Commits: applying a `CommitIntent`'s path deltas to the tip of a ref.

Rules of this service:
- a commit is identified by (volume, commit id): repeating a commit that landed returns its
  original status and changes nothing;
- removes apply before upserts, each list in its order, so a whole-tree replacement (a
  recursive remove of "/" plus upserts) works whichever order its deltas arrived in;
- an intent that names a base (`base_version_id` or `base_sequence_number`) that is no longer the
  tip of its ref is answered RebaseRequired and recorded; resubmitting the same commit id then
  applies its path deltas to the current tip (path deltas rebase trivially);
- every object a commit references must be stored, with the hash and size the reference claims;
  a packed member must lie inside its pack and hash to its content hash;
- removing a missing path does nothing; removing a non-empty directory needs `recursive`;
  a file cannot replace a directory or sit below a file (FailedPrecondition).
Validation happens before the write transaction, so a refused commit changes nothing.
"""

from __future__ import annotations

import re
import sqlite3
import time
from dataclasses import dataclass, field

import blake3
from google.protobuf.message import DecodeError

from . import catalog, object_index
from .config import MAX_OBJECT_BYTES
from .db import write_transaction
from .errors import ConnectError, invalid, not_found, precondition
from .messages import Messages, set_time
from .object_store import ObjectStore
from .tree import DIRECTORY, EMPTY_TREE, NODE, TreeCache, TreeEditor, TreeReader, split_path

HEX64 = re.compile(r"^[0-9a-fA-F]{64}$")
COMMITTED, REBASE_REQUIRED = 2, 3


@dataclass
class _Expectation:
    hash: str | None = None
    size: int | None = None
    min_size: int = 0
    # Pack members to check: (offset, size, content hash, path).
    members: list[tuple[int, int, str, str]] = field(default_factory=list)


@dataclass
class PreparedCommit:
    removes: list[tuple[str, bool]]
    upserts: list[tuple[str, int, bytes]]  # path, NODE/DIRECTORY, payload
    primary_pack_id: str


class CommitProcessor:
    def __init__(self, pb, store: ObjectStore, cache: TreeCache) -> None:
        self.pb = pb
        self.store = store
        self.cache = cache
        self.messages = Messages(pb)

    # -- validation ---------------------------------------------------------------------------

    def _expect(self, expectations: dict[str, _Expectation], key: str) -> _Expectation:
        exp = expectations.get(key)
        if exp is None:  # a key is checked once, however many pack members name it
            if not object_index.is_valid_key(key):
                raise invalid(f"invalid object key {key!r}")
            exp = expectations[key] = _Expectation()
        return exp

    def _check_hash(self, what: str, value: str) -> None:
        if not HEX64.match(value):
            raise invalid(f"invalid content hash {value!r} for {what}")

    def _content(self, path: str, content, expectations: dict[str, _Expectation]) -> None:
        which = content.WhichOneof("content")
        if which is None:
            raise invalid(f"regular file {path!r} has no content")
        if which == "inline":
            data = content.inline.data
            if content.inline.size and content.inline.size != len(data):
                raise invalid(f"inline content of {path!r} has {len(data)} bytes, "
                              f"not {content.inline.size}")
            actual = blake3.blake3(data).hexdigest()
            if content.inline.hash and content.inline.hash.lower() != actual:
                raise invalid(f"inline content of {path!r} does not match its hash")
        elif which == "chunked":
            ref = content.chunked
            self._check_hash(path, ref.hash)
            offset = 0
            for chunk in ref.chunks:
                if chunk.offset != offset:
                    raise invalid(f"chunks of {path!r} are not contiguous at offset {offset}")
                if chunk.size == 0 or chunk.size > MAX_OBJECT_BYTES:
                    raise invalid(f"chunk of {path!r} at offset {offset} has size {chunk.size}")
                self._check_hash(f"a chunk of {path!r}", chunk.hash)
                exp = self._expect(expectations, chunk.object_key)
                exp.hash, exp.size = chunk.hash.lower(), chunk.size
                offset += chunk.size
            if offset != ref.size:
                raise invalid(f"chunks of {path!r} cover {offset} bytes, not {ref.size}")
        elif which == "packed":
            ref = content.packed
            self._check_hash(path, ref.hash)
            if not ref.HasField("pack"):
                raise invalid(f"packed content of {path!r} names no pack")
            pack = ref.pack
            offset, size = pack.offset, pack.size
            if size != ref.size:
                raise invalid(f"packed content of {path!r} has size {ref.size} but its pack "
                              f"entry {size}")
            exp = self._expect(expectations, pack.object_key)
            if pack.pack_id:
                pack_id = pack.pack_id.lower()
                if pack_id != exp.hash:  # every expected hash was checked when it was set
                    self._check_hash(f"the pack of {path!r}", pack.pack_id)
                    exp.hash = pack_id
            if offset + size > exp.min_size:
                exp.min_size = offset + size
            exp.members.append((offset, size, ref.hash.lower(), path))

    def _upsert(self, delta, expectations) -> tuple[str, int, bytes]:
        path = delta.path
        if not split_path(path):
            raise invalid("an upsert needs a non-empty path")
        if not delta.HasField("node"):
            raise invalid(f"upsert of {path!r} has no node")
        node = delta.node
        which = node.WhichOneof("node")
        if which is None:
            raise invalid(f"upsert of {path!r} is neither a file, a directory nor a symlink")
        if which == "directory":
            return path, DIRECTORY, node.metadata.SerializeToString(deterministic=True)
        if which == "regular":
            self._content(path, node.regular.content, expectations)
        return path, NODE, node.SerializeToString(deterministic=True)

    def _uploaded_deltas(self, conn: sqlite3.Connection, ref) -> list:
        stored = object_index.lookup(conn, ref.object_key)
        if stored is None or not self.store.has_blob(stored.hash, stored.size):
            raise precondition(f"uploaded deltas object {ref.object_key} is not stored")
        if (ref.hash and ref.hash.lower() != stored.hash) or ref.content_size != stored.size:
            raise precondition(f"uploaded deltas object {ref.object_key} does not match its "
                               "reference")
        lists = []
        bad = invalid(f"uploaded deltas object {ref.object_key} is not a stream of "
                      "CommitDeltasObject frames")
        with open(self.store.blob_path(stored.hash), "rb") as f:
            while True:
                length, shift, first = 0, 0, f.read(1)
                if not first:
                    break
                byte = first[0]
                while True:
                    length |= (byte & 0x7F) << shift
                    if not byte & 0x80:
                        break
                    shift += 7
                    more = f.read(1)
                    if not more or shift > 63:
                        raise bad
                    byte = more[0]
                if length > stored.size - f.tell():  # checked first: read() would allocate it
                    raise bad
                frame = f.read(length)
                try:
                    deltas = self.pb.CommitDeltasObject.FromString(frame)
                except DecodeError:
                    raise bad from None
                which = deltas.WhichOneof("deltas")
                if which == "inode_deltas":
                    raise ConnectError("unimplemented", "inode deltas are not supported")
                if which == "path_deltas":
                    lists.append(deltas.path_deltas)
        return lists

    def _check_objects(self, conn: sqlite3.Connection, intent,
                       expectations: dict[str, _Expectation]) -> None:
        for ref in intent.uploaded_object_references:
            exp = self._expect(expectations, ref.object_key)
            self._check_hash(f"object {ref.object_key}", ref.hash)
            exp.hash, exp.size = ref.hash.lower(), ref.content_size
        stored = object_index.lookup_many(conn, list(expectations))
        for key, exp in expectations.items():
            obj = stored.get(key)
            if obj is None or not self.store.has_blob(obj.hash, obj.size):
                raise precondition(f"object {key} is not stored")
            if (exp.hash is not None and exp.hash != obj.hash) or \
                    (exp.size is not None and exp.size != obj.size):
                raise precondition(f"object {key} holds {obj.size} bytes hashing to {obj.hash}, "
                                   "not what the commit references")
            if exp.min_size > obj.size:
                raise precondition(f"a pack range ends at {exp.min_size}, past the end of "
                                   f"object {key} ({obj.size} bytes)")
            if exp.members:
                # One sequential read of the whole pack (at most 64 MiB, already checked against
                # min_size), then each member hashed in place: far cheaper than a seek and a
                # read per member, as objects land with O_DIRECT and are not in the page cache.
                with open(self.store.blob_path(obj.hash), "rb") as pack:
                    whole = memoryview(pack.read())
                for offset, size, member_hash, path in exp.members:
                    if blake3.blake3(whole[offset:offset + size]).hexdigest() != member_hash:
                        raise precondition(f"pack range {offset}+{size} of {key} does not "
                                           f"hash to the content hash of {path!r}")

    def prepare(self, conn: sqlite3.Connection, intent) -> PreparedCommit:
        which = intent.WhichOneof("deltas")
        if which == "inode_deltas":
            raise ConnectError("unimplemented", "inode deltas are not supported")
        if which == "path_deltas":
            lists = [intent.path_deltas]
        elif which == "uploaded_deltas":
            lists = self._uploaded_deltas(conn, intent.uploaded_deltas)
        else:
            lists = []
        expectations: dict[str, _Expectation] = {}
        removes: list[tuple[str, bool]] = []
        upserts: list[tuple[str, int, bytes]] = []
        for deltas in lists:
            for r in deltas.removes:
                split_path(r.path)
                removes.append((r.path, r.recursive))
            for u in deltas.upserts:
                upserts.append(self._upsert(u, expectations))
        self._check_objects(conn, intent, expectations)
        primary = next((r.object_key.rsplit("/", 1)[-1] for r in intent.uploaded_object_references
                        if r.kind == object_index.KIND_PACK), "")
        return PreparedCommit(removes, upserts, primary)

    # -- commit -------------------------------------------------------------------------------

    def _row(self, conn, volume_id: str, commit_id: str):
        return conn.execute("SELECT result, version_id, intent, created_at_ms FROM commits "
                            "WHERE volume_id = ? AND commit_id = ?",
                            (volume_id, commit_id)).fetchone()

    def status(self, conn, volume: catalog.VolumeRow, commit_id: str, row):
        result, version_id, intent_blob, created_ms = row
        st = self.pb.CommitStatus()
        st.volume.volume_id = volume.id
        st.volume.name = volume.name
        st.commit_id = commit_id
        st.result = result
        ref = "main"
        if version_id is not None:
            version = catalog.get_version(conn, volume, version_id)
            self.messages.version_info(version, st.version)
            ref = version.ref
        set_time(st.created_at, created_ms)
        st.intent.ParseFromString(intent_blob)
        if st.intent.HasField("ref") and st.intent.ref:
            ref = st.intent.ref
        tip = catalog.ref_tip(conn, volume, ref)
        if tip is not None:
            self.messages.version_info(tip, st.latest_version)
        return st

    def commit(self, conn: sqlite3.Connection, intent):
        """Runs on a database thread; returns the `CommitStatus`."""
        if not intent.commit_id:
            raise invalid("commit_id is required")
        if len(intent.commit_id) > 256:
            raise invalid("commit_id is too long")
        ref = intent.ref if intent.HasField("ref") and intent.ref else "main"
        catalog.check_name("ref", ref)
        volume = catalog.resolve_volume(conn, intent.volume.volume_id, intent.volume.name)
        row = self._row(conn, volume.id, intent.commit_id)
        if row is not None and row[0] == COMMITTED:
            return self.status(conn, volume, intent.commit_id, row)
        prepared = self.prepare(conn, intent)
        intent_blob = intent.SerializeToString()
        now_ms = int(time.time() * 1000)
        with write_transaction(conn):
            row = self._row(conn, volume.id, intent.commit_id)
            if row is not None and row[0] == COMMITTED:
                return self.status(conn, volume, intent.commit_id, row)
            volume = catalog.resolve_volume(conn, volume.id, "")
            tip = catalog.ref_tip(conn, volume, ref)
            rebasing = row is not None and row[0] == REBASE_REQUIRED
            if not rebasing and self._stale_base(intent, tip):
                self._record(conn, volume, intent.commit_id, REBASE_REQUIRED, None, ref,
                             intent_blob, now_ms)
            else:
                editor = TreeEditor(TreeReader(conn, self.cache), catalog.version_root(tip))
                for path, recursive in prepared.removes:
                    editor.remove(path, recursive)
                for path, kind, payload in prepared.upserts:
                    editor.upsert(path, kind, payload)
                root, blobs = editor.finish()
                conn.executemany("INSERT OR IGNORE INTO trees(hash, data) VALUES (?, ?)",
                                 blobs.items())
                version = catalog.add_version(conn, volume, tip, ref, intent.commit_id, root,
                                              prepared.primary_pack_id, now_ms)
                self._record(conn, volume, intent.commit_id, COMMITTED, version.id, ref,
                             intent_blob, now_ms)
            row = self._row(conn, volume.id, intent.commit_id)
            return self.status(conn, volume, intent.commit_id, row)

    @staticmethod
    def _stale_base(intent, tip: catalog.VersionRow | None) -> bool:
        if intent.HasField("base_version_id"):
            return intent.base_version_id != (tip.id if tip else 0)
        if intent.HasField("base_sequence_number"):
            return intent.base_sequence_number != (tip.sequence_number if tip else 0)
        return False

    @staticmethod
    def _record(conn, volume, commit_id, result, version_id, ref, intent_blob, now_ms) -> None:
        # A rebased commit keeps the time it was first submitted.
        conn.execute(
            "INSERT INTO commits(volume_id, commit_id, result, version_id, ref, intent, "
            "created_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(volume_id, commit_id) DO "
            "UPDATE SET result = excluded.result, version_id = excluded.version_id, "
            "intent = excluded.intent",
            (volume.id, commit_id, result, version_id, ref, intent_blob, now_ms))

    def get_status(self, conn: sqlite3.Connection, volume_ref, commit_id: str, include_diff: bool):
        volume = catalog.resolve_volume(conn, volume_ref.volume_id, volume_ref.name)
        row = self._row(conn, volume.id, commit_id)
        if row is None:
            raise not_found(f"commit {commit_id} not found in volume {volume.name}")
        response = self.pb.GetCommitStatusResponse()
        response.status.CopyFrom(self.status(conn, volume, commit_id, row))
        if include_diff and row[1] is not None:
            version = catalog.get_version(conn, volume, row[1])
            parent_root = EMPTY_TREE
            if version.parent_id is not None:
                parent_root = catalog.get_version(conn, volume, version.parent_id).root
            added, modified, removed = TreeReader(conn, self.cache).diff(parent_root,
                                                                         version.root)
            response.diff.added.extend(added)
            response.diff.modified.extend(modified)
            response.diff.removed.extend(removed)
        return response
