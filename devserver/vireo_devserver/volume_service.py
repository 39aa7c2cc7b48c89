"""The `vireo.volume.v2.VolumeService` methods.

Each method runs its SQLite work as one function on a database thread and builds its answer
there. Reading methods see a consistent snapshot; changing methods use one write transaction.
"""

from __future__ import annotations

import time

from aiohttp import web

from . import catalog, object_index
from .commits import CommitProcessor
from .config import MAX_INTENT_BYTES, MAX_OBJECT_BYTES
from .db import Database, write_transaction
from .errors import invalid, not_found
from .messages import Messages
from .object_store import ObjectStore
from .signing import UrlSigner
from .tree import DIRECTORY, TreeCache, TreeReader, split_path

SERVICE = "vireo.volume.v2.VolumeService"
DEFAULT_FILE_PAGE = 1000
MAX_FILE_PAGE = 10000
# Answered on the event loop itself: one short read each, asked once per downloaded file.
INLINE_METHODS = frozenset({"GetFile"})


def _now_ms() -> int:
    return int(time.time() * 1000)


class VolumeService:
    def __init__(self, pb, db: Database, store: ObjectStore, signer: UrlSigner) -> None:
        self.pb = pb
        self.db = db
        self.store = store
        self.signer = signer
        self.cache = TreeCache()
        self.messages = Messages(pb)
        self.commits = CommitProcessor(pb, store, self.cache)

    def register(self, connect) -> None:
        pb = self.pb
        for name, request_type in [
            ("CreateVolume", pb.CreateVolumeRequest),
            ("DeleteVolume", pb.DeleteVolumeRequest),
            ("GetVolume", pb.GetVolumeRequest),
            ("ListVolumes", pb.ListVolumesRequest),
            ("ListVolumeVersions", pb.ListVolumeVersionsRequest),
            ("CreateRef", pb.CreateRefRequest),
            ("DeleteRef", pb.DeleteRefRequest),
            ("ListRefs", pb.ListRefsRequest),
            ("ListFiles", pb.ListFilesRequest),
            ("GetFile", pb.GetFileRequest),
            ("RequestUploadURLs", pb.RequestUploadUrLsRequest),
            ("CommitVersion", pb.CommitVersionRequest),
            ("GetCommitStatus", pb.GetCommitStatusRequest),
        ]:
            sync = getattr(self, "_" + name)
            if name in INLINE_METHODS:
                async def handler(message, _request: web.Request, sync=sync):
                    return self.db.run_here(sync, message)
            else:
                async def handler(message, _request: web.Request, sync=sync):
                    return await self.db.run(sync, message)

            connect.method(name, request_type, handler)

    @property
    def object_store_uri(self) -> str:
        return self.signer.base_url + "/objects/"

    # -- catalogue ----------------------------------------------------------------------------

    def _CreateVolume(self, conn, req):
        with write_transaction(conn):
            vol = catalog.create_volume(conn, req.name, req.volume_kind, _now_ms())
        return self.pb.CreateVolumeResponse(
            volume=self.messages.volume_info(vol, self.object_store_uri))

    def _DeleteVolume(self, conn, req):
        with write_transaction(conn):
            vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
            catalog.delete_volume(conn, vol)
        return self.pb.DeleteVolumeResponse()

    def _GetVolume(self, conn, req):
        vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
        selector = req.version if req.HasField("version") else None
        version = catalog.select_version(conn, vol, selector)
        resp = self.pb.GetVolumeResponse(
            volume=self.messages.volume_info(vol, self.object_store_uri))
        if version is not None:
            self.messages.version_info(version, resp.version)
        return resp

    def _ListVolumes(self, conn, req):
        kind = req.volume_kind if req.HasField("volume_kind") else None
        rows, next_cursor = catalog.list_volumes(conn, req.limit, req.cursor, req.name_prefix,
                                                 kind)
        resp = self.pb.ListVolumesResponse(next_cursor=next_cursor)
        for row in rows:
            self.messages.listed_volume(row, resp.volumes.add())
        return resp

    def _ListVolumeVersions(self, conn, req):
        vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
        ref = req.ref if req.HasField("ref") else None
        rows, next_cursor = catalog.list_versions(conn, vol, req.limit, req.cursor, ref)
        resp = self.pb.ListVolumeVersionsResponse(next_cursor=next_cursor)
        for row in rows:
            self.messages.version_info(row, resp.versions.add())
        return resp

    def _CreateRef(self, conn, req):
        with write_transaction(conn):
            vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
            ref = catalog.create_ref(conn, vol, req.name, req.from_version_id, _now_ms())
            tip = catalog.ref_tip(conn, vol, ref.name)
        resp = self.pb.CreateRefResponse()
        self.messages.ref_info(ref, tip, resp.ref)
        return resp

    def _DeleteRef(self, conn, req):
        with write_transaction(conn):
            vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
            catalog.delete_ref(conn, vol, req.name)
        return self.pb.DeleteRefResponse()

    def _ListRefs(self, conn, req):
        vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
        resp = self.pb.ListRefsResponse()
        for ref in catalog.list_refs(conn, vol):
            tip = catalog.get_version(conn, vol, ref.version_id) if ref.version_id else None
            self.messages.ref_info(ref, tip, resp.refs.add())
        return resp

    # -- files --------------------------------------------------------------------------------

    def _ListFiles(self, conn, req):
        vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
        if req.limit < 0:
            raise invalid("limit must not be negative")
        size = min(req.limit or DEFAULT_FILE_PAGE, MAX_FILE_PAGE)
        after: list[str] | None = None
        if req.cursor:
            state = catalog.decode_cursor(req.cursor)
            if "v" not in state or "after" not in state:
                raise invalid("invalid cursor")
            version = catalog.get_version(conn, vol, catalog.cursor_int(state, "v"))
            after = split_path(catalog.cursor_text(state, "after"))
        else:
            selector = req.version if req.HasField("version") else None
            version = catalog.select_version(conn, vol, selector)
        resp = self.pb.ListFilesResponse()
        if version is None:
            return resp  # a volume without versions holds no files
        self.messages.version_info(version, resp.version)
        reader = TreeReader(conn, self.cache)
        parts = split_path(req.path)
        target = reader.find(version.root, parts)
        if target is None:
            raise not_found(f"path {req.path!r} not found in version {version.id}")
        prefix = "/".join(parts)
        if target.kind != DIRECTORY:
            if after is None:  # a file lists as itself
                self.messages.file_info(prefix, target, version.created_at_ms, resp.files.add())
            return resp
        relative_after = None
        if after is not None:
            if after[:len(parts)] != parts or len(after) == len(parts):
                raise invalid("the cursor does not belong to this listing")
            relative_after = after[len(parts):]
        last = None
        for count, (path, entry) in enumerate(
                reader.walk(target.subtree, prefix, req.recursive, relative_after)):
            if count == size:
                resp.next_cursor = catalog.encode_cursor({"v": version.id, "after": last})
                break
            self.messages.file_info(path, entry, version.created_at_ms, resp.files.add())
            last = path
        return resp

    def _GetFile(self, conn, req):
        vol = catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
        selector = req.version if req.HasField("version") else None
        version = catalog.select_version(conn, vol, selector)
        if version is None:
            raise not_found(f"volume {vol.name} has no versions")
        parts = split_path(req.path)
        entry = TreeReader(conn, self.cache).find(version.root, parts)
        if entry is None:
            raise not_found(f"file {req.path!r} not found in version {version.id}")
        resp = self.pb.GetFileResponse()
        self.messages.version_info(version, resp.version)
        _, node = self.messages.file_info("/".join(parts), entry, version.created_at_ms,
                                          resp.file)
        if node is None or node.WhichOneof("node") != "regular":
            return resp  # directories and symlinks carry no content to fetch
        if req.known_hash and req.known_hash.lower() == resp.file.hash.lower():
            resp.not_modified = True
            return resp
        content = node.regular.content
        which = content.WhichOneof("content")
        if which == "inline":
            resp.inline_data = content.inline.data
        elif which == "packed":
            p = content.packed.pack
            url, expires = self.signer.sign("GET", p.object_key)
            out = resp.packed.pack
            out.signed_download_uri = url
            out.offset = p.offset
            out.size = p.size
            out.pack_id = p.pack_id
            out.expires_at.seconds = expires
        elif which == "chunked":
            expires = self.signer.expiry()
            for chunk in content.chunked.chunks:
                out = resp.chunked.chunks.add()
                out.signed_download_uri, _ = self.signer.sign("GET", chunk.object_key,
                                                              expires=expires)
                out.offset = chunk.offset
                out.size = chunk.size
                out.hash = chunk.hash
                out.expires_at.seconds = expires
            if not content.chunked.chunks:
                resp.inline_data = b""
        else:
            resp.inline_data = b""  # empty content: nothing to fetch
        return resp

    # -- uploads and commits ------------------------------------------------------------------

    def _RequestUploadURLs(self, conn, req):
        catalog.resolve_volume(conn, req.volume.volume_id, req.volume.name)
        for obj in req.objects:
            key = obj.object_key
            valid = object_index.is_valid_intent_key(key) if obj.kind == 3 else \
                object_index.is_valid_key(key)
            if not valid:
                raise invalid(f"invalid object key {key!r}")
            if len(obj.hash) != 64 or any(c not in "0123456789abcdefABCDEF" for c in obj.hash):
                raise invalid(f"invalid hash {obj.hash!r} for object {key}")
            limit = MAX_INTENT_BYTES if obj.kind == 3 else MAX_OBJECT_BYTES
            if obj.content_size > limit:
                raise invalid(f"object {key} of {obj.content_size} bytes exceeds the "
                              f"{limit} byte maximum object size")
            if obj.kind in (1, 2) and key != object_index.content_key(obj.hash.lower()):
                raise invalid(f"object key {key} is not the content address of its hash")
        stored = object_index.lookup_many(conn, [o.object_key for o in req.objects])
        resp = self.pb.RequestUploadUrLsResponse()
        expires = self.signer.expiry()
        for obj in req.objects:
            item = resp.urls.add()
            item.object_key = obj.object_key
            h = obj.hash.lower()
            have = stored.get(obj.object_key)
            if have is not None and have.hash == h and have.size == obj.content_size and \
                    self.store.has_blob(h, obj.content_size):
                item.already_exists = True
                continue
            item.signed_upload_uri, _ = self.signer.sign("PUT", obj.object_key, h,
                                                         obj.content_size, obj.kind,
                                                         expires=expires)
            item.expires_at.seconds = expires
        return resp

    def _CommitVersion(self, conn, req):
        if not req.HasField("intent"):
            raise invalid("the request carries no intent")
        return self.pb.CommitVersionResponse(status=self.commits.commit(conn, req.intent))

    def _GetCommitStatus(self, conn, req):
        if not req.commit_id:
            raise invalid("commit_id is required")
        return self.commits.get_status(conn, req.volume, req.commit_id, req.include_diff)


