"""A small synchronous client of the platform's HTTP services, for tests and benchmarks.

It speaks Connect unary (protobuf bodies) with urllib, independent of the native client, and
adds the few steps tests repeat: uploading an object through a signed URL and committing files.
"""

from __future__ import annotations

import json
import urllib.error
import urllib.request
import uuid

import blake3

from . import protos


class ConnectCallError(Exception):
    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(f"HTTP {status} {code}: {message}")
        self.status = status
        self.code = code
        self.message = message


def http(method: str, url: str, body: bytes | None = None, headers: dict | None = None,
         timeout: float = 60.0) -> tuple[int, dict, bytes]:
    """(status, headers, body) of one request; HTTP errors are answers, not exceptions."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, dict(resp.headers.items()), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers.items()), e.read()


class VolumeApi:
    def __init__(self, endpoint: str, token: str | None = "test-token",
                 headers: dict | None = None) -> None:
        self.endpoint = endpoint.rstrip("/")
        self.token = token
        self.headers = dict(headers or {})
        self.pb = protos.load().volume

    def call(self, method: str, request):
        headers = {"content-type": "application/proto", "connect-protocol-version": "1",
                   **self.headers}
        if self.token is not None:
            headers["authorization"] = f"Bearer {self.token}"
        status, _, body = http("POST", f"{self.endpoint}/vireo.volume.v2.VolumeService/{method}",
                               request.SerializeToString(), headers)
        if status != 200:
            try:
                err = json.loads(body)
            except ValueError:
                err = {}
            raise ConnectCallError(status, err.get("code", ""), err.get("message", ""))
        response_type = getattr(self.pb, {"RequestUploadURLs": "RequestUploadUrLs"}.get(
            method, method) + "Response")
        return response_type.FromString(body)

    def ref(self, volume: str):
        return self.pb.VolumeRef(name=volume)

    def create_volume(self, name: str, kind: int = 0):
        return self.call("CreateVolume",
                         self.pb.CreateVolumeRequest(name=name, volume_kind=kind)).volume

    def upload_urls(self, volume: str, objects: list[tuple[str, str, int, int]]):
        """RequestUploadURLs for (key, hash, size, kind) tuples."""
        req = self.pb.RequestUploadUrLsRequest(volume=self.ref(volume))
        for key, h, size, kind in objects:
            req.objects.add(object_key=key, hash=h, content_size=size, kind=kind)
        return list(self.call("RequestUploadURLs", req).urls)

    def put_object(self, volume: str, data: bytes, kind: int = 1, key: str | None = None) -> str:
        """Uploads bytes through a signed URL; returns the object key."""
        h = blake3.blake3(data).hexdigest()
        key = key or f"{h[:2]}/{h}"
        item = self.upload_urls(volume, [(key, h, len(data), kind)])[0]
        if not item.already_exists:
            status, _, body = http("PUT", item.signed_upload_uri, data,
                                   {"content-type": "application/octet-stream"})
            if status != 200:
                raise ConnectCallError(status, "", body.decode(errors="replace"))
        return key

    def chunked_file(self, volume: str, data: bytes, chunk_size: int | None = None):
        """A `ContentRef` of stored chunks holding `data` (uploading the chunks)."""
        content = self.pb.ContentRef()
        if not data:
            content.empty.SetInParent()
            return content
        step = chunk_size or len(data)
        content.chunked.hash = blake3.blake3(data).hexdigest()
        content.chunked.size = len(data)
        for offset in range(0, len(data), step):
            piece = data[offset:offset + step]
            key = self.put_object(volume, piece)
            content.chunked.chunks.add(object_key=key, hash=key.split("/")[1], size=len(piece),
                                       offset=offset)
        return content

    def commit(self, volume: str, upserts=(), removes=(), commit_id: str | None = None,
               ref: str | None = "main", base_version_id: int | None = None,
               object_refs=(), mode: int | None = None):
        """Commits inline path deltas. `upserts` holds (path, ContentRef) pairs, or
        (path, FileNode) for other node kinds; `removes` holds (path, recursive) pairs."""
        intent = self.pb.CommitIntent(volume=self.ref(volume),
                                      commit_id=commit_id or str(uuid.uuid4()))
        if ref is not None:
            intent.ref = ref
        if base_version_id is not None:
            intent.base_version_id = base_version_id
        intent.path_deltas.SetInParent()
        for path, node in upserts:
            delta = intent.path_deltas.upserts.add(path=path, mode=1)
            if isinstance(node, self.pb.FileNode):
                delta.node.CopyFrom(node)
            else:
                delta.node.regular.content.CopyFrom(node)
                if mode is not None:
                    delta.node.metadata.mode = mode
        for path, recursive in removes:
            intent.path_deltas.removes.add(path=path, recursive=recursive)
        for key, h, size, kind in object_refs:
            intent.uploaded_object_references.add(object_key=key, hash=h, content_size=size,
                                                  kind=kind)
        return self.call("CommitVersion", self.pb.CommitVersionRequest(intent=intent)).status

    def list_all(self, volume: str, path: str = "", recursive: bool = True, limit: int = 0,
                 version_id: int | None = None) -> list:
        files, cursor = [], ""
        while True:
            req = self.pb.ListFilesRequest(volume=self.ref(volume), path=path,
                                           recursive=recursive, limit=limit, cursor=cursor)
            if version_id is not None:
                req.version.version_id = version_id
            resp = self.call("ListFiles", req)
            files.extend(resp.files)
            cursor = resp.next_cursor
            if not cursor:
                return files

    def read_file(self, volume: str, path: str, version_id: int | None = None) -> bytes:
        """Downloads a file the way a client does: inline, a pack range, or its chunks."""
        req = self.pb.GetFileRequest(volume=self.ref(volume), path=path)
        if version_id is not None:
            req.version.version_id = version_id
        resp = self.call("GetFile", req)
        which = resp.WhichOneof("content")
        if which == "inline_data":
            return resp.inline_data
        if which == "packed":
            p = resp.packed.pack
            status, _, body = http("GET", p.signed_download_uri,
                                   headers={"range": f"bytes={p.offset}-{p.offset + p.size - 1}"})
            assert status == 206, status
            return body
        if which == "chunked":
            out = bytearray()
            for c in sorted(resp.chunked.chunks, key=lambda c: c.offset):
                status, _, body = http("GET", c.signed_download_uri)
                assert status == 200, status
                assert blake3.blake3(body).hexdigest() == c.hash
                out += body
            return bytes(out)
        return b""
