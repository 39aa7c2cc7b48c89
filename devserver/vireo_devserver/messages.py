"""Conversions from stored rows and tree entries to `vireo.volume.v2` messages."""

from __future__ import annotations

import blake3

from .catalog import RefRow, VersionRow, VolumeRow
from .tree import DIRECTORY, Entry

EMPTY_HASH = blake3.blake3(b"").hexdigest()
KIND_REGULAR, KIND_DIRECTORY, KIND_SYMLINK = 1, 2, 3


def set_time(ts, ms: int) -> None:
    ts.seconds, ts.nanos = divmod(ms, 1000)
    ts.nanos *= 1_000_000


class Messages:
    def __init__(self, pb) -> None:
        self.pb = pb  # the vireo.volume.v2 module

    def version_info(self, v: VersionRow | None, out=None):
        out = out if out is not None else self.pb.VersionInfo()
        if v is None:
            return out
        out.version_id = v.id
        out.sequence_number = v.sequence_number
        if v.parent_id is not None:
            out.parent_id = v.parent_id
        set_time(out.created_at, v.created_at_ms)
        out.ref = v.ref
        out.primary_pack_id = v.primary_pack_id
        out.commit_id = v.commit_id
        return out

    def volume_info(self, vol: VolumeRow, object_store_uri: str, out=None):
        out = out if out is not None else self.pb.VolumeInfo()
        out.volume_id = vol.id
        out.name = vol.name
        set_time(out.created_at, vol.created_at_ms)
        out.access_mode = 1  # read-write: the only mode this service has
        out.ref = "main"
        out.object_store_uri = object_store_uri
        return out

    def listed_volume(self, vol: VolumeRow, out) -> None:
        out.name = vol.name
        set_time(out.created_at, vol.created_at_ms)
        out.volume_id = vol.id
        out.state = "ready"
        out.volume_kind = vol.kind

    def ref_info(self, ref: RefRow, tip: VersionRow | None, out) -> None:
        out.name = ref.name
        set_time(out.updated_at, ref.updated_at_ms)
        if tip is not None:
            out.version_id = tip.id
            out.sequence_number = tip.sequence_number
            out.commit_id = tip.commit_id
            if tip.parent_id is not None:
                out.parent_version_id = tip.parent_id

    @staticmethod
    def content_identity(content) -> tuple[int, str]:
        """Size and hash of a `ContentRef`."""
        which = content.WhichOneof("content")
        if which == "inline":
            data = content.inline.data
            return len(data), content.inline.hash or blake3.blake3(data).hexdigest()
        if which == "chunked":
            return content.chunked.size, content.chunked.hash
        if which == "packed":
            return content.packed.size, content.packed.hash
        return 0, EMPTY_HASH

    def file_info(self, path: str, entry: Entry, fallback_ms: int, out=None):
        """`FileInfo` of a tree entry; `fallback_ms` dates entries without a modification time."""
        out = out if out is not None else self.pb.FileInfo()
        out.path = path
        out.nlink = 1
        if entry.kind == DIRECTORY:
            meta = self.pb.FileMetadata.FromString(entry.payload)
            out.kind = KIND_DIRECTORY
            node = None
        else:
            node = self.pb.FileNode.FromString(entry.payload)
            meta = node.metadata
            which = node.WhichOneof("node")
            if which == "regular":
                out.kind = KIND_REGULAR
                out.size, out.hash = self.content_identity(node.regular.content)
            elif which == "symlink":
                out.kind = KIND_SYMLINK
                out.size = len(node.symlink.target)
        if meta.HasField("mode"):
            out.mode = meta.mode
        if meta.HasField("updated_at"):
            out.updated_at.CopyFrom(meta.updated_at)
        else:
            set_time(out.updated_at, fallback_ms)
        out.uid = meta.uid
        out.gid = meta.gid
        return out, node
