"""The local platform's volume service against the official Connect client for Python
(`connectrpc`, generated from our schema): every method of the service with the binary and the
JSON codec, gzip on and off, and its error answers."""

from __future__ import annotations

import uuid
from dataclasses import dataclass

import blake3
import httpx
import pytest
from connectrpc.code import Code
from connectrpc.compat import google_protobuf_binary_codec, google_protobuf_json_codec
from connectrpc.compression.gzip import GzipCompression
from connectrpc.errors import ConnectError

from vireo.volume.v2 import volume_pb2 as pb
from vireo.volume.v2.volume_connect import VolumeServiceClientSync
from vireo_devserver.client import ConnectCallError, VolumeApi
from vireo_devserver.content_coding import COMPRESS_MIN_BYTES

AUTH = {"authorization": "Bearer interop-token"}

# (codec, gzip): gzip on compresses every request body and accepts gzipped answers.
CONFIGS = [("proto", True), ("proto", False), ("json", True), ("json", False)]


class Official:
    """The generated client, every call carrying a bearer token."""

    def __init__(self, client: VolumeServiceClientSync, gzip: bool) -> None:
        self.client = client
        self.gzip = gzip

    def __getattr__(self, method: str):
        call = getattr(self.client, method)
        return lambda request, headers=AUTH: call(request, headers=headers)


@pytest.fixture(params=CONFIGS, ids=[f"{codec}-{'gzip' if gz else 'identity'}" for codec, gz in CONFIGS])
def official(request, devserver):
    codec_name, gz = request.param
    codec = google_protobuf_json_codec() if codec_name == "json" else google_protobuf_binary_codec()
    coding = {"send_compression": GzipCompression()} if gz else {"send_compression": None,
                                                                 "accept_compression": []}
    with VolumeServiceClientSync(devserver["volume_endpoint"], codec=codec, **coding) as client:
        yield Official(client, gz)


PATHS = [f"dir-{i % 3}/a-file-with-a-rather-long-name-{i:02}.txt" for i in range(30)]
DATA = b"interoperable bytes " * 150  # three chunks of 1000 bytes


@dataclass
class World:
    """A volume with one commit of PATHS (each DATA, in chunks), made through the plain client."""
    api: VolumeApi
    volume: str
    version_id: int
    commit_id: str

    @property
    def ref(self) -> pb.VolumeRef:
        return pb.VolumeRef(name=self.volume)


@pytest.fixture
def world(api) -> World:
    volume = "interop-" + uuid.uuid4().hex[:10]
    api.create_volume(volume)
    content = api.chunked_file(volume, DATA, chunk_size=1000)
    commit_id = "seed-" + uuid.uuid4().hex
    status = api.commit(volume, [(p, content) for p in PATHS], commit_id=commit_id)
    return World(api, volume, status.version.version_id, commit_id)


def new_object(data: bytes) -> pb.UploadedObjectReference:
    digest = blake3.blake3(data).hexdigest()
    return pb.UploadedObjectReference(object_key=f"{digest[:2]}/{digest}", hash=digest,
                                      content_size=len(data), kind=1)


def create_volume(official, w):
    name = w.volume + "-new"
    got = official.create_volume(pb.CreateVolumeRequest(name=name, volume_kind=pb.VOLUME_KIND_SOURCE_CODE))
    assert got.volume.name == name and got.volume.volume_id
    assert w.api.call("GetVolume", pb.GetVolumeRequest(volume=pb.VolumeRef(name=name))).volume == got.volume


def delete_volume(official, w):
    assert official.delete_volume(pb.DeleteVolumeRequest(volume=w.ref)) == pb.DeleteVolumeResponse()
    assert [v.name for v in w.api.call("ListVolumes", pb.ListVolumesRequest(name_prefix=w.volume)).volumes] == []


def get_volume(official, w):
    got = official.get_volume(pb.GetVolumeRequest(volume=w.ref, version=pb.VersionSelector(ref="main")))
    assert got.volume.name == w.volume
    assert (got.version.version_id, got.version.commit_id) == (w.version_id, w.commit_id)


def list_volumes(official, w):
    got = official.list_volumes(pb.ListVolumesRequest(name_prefix=w.volume))
    assert [v.name for v in got.volumes] == [w.volume] and got.next_cursor == ""


def list_volume_versions(official, w):
    got = official.list_volume_versions(pb.ListVolumeVersionsRequest(volume=w.ref, ref="main"))
    assert [(v.version_id, v.sequence_number, v.commit_id) for v in got.versions] == [(w.version_id, 1, w.commit_id)]


def create_ref(official, w):
    got = official.create_ref(pb.CreateRefRequest(volume=w.ref, name="dev", from_version_id=w.version_id))
    assert (got.ref.name, got.ref.version_id) == ("dev", w.version_id)


def delete_ref(official, w):
    w.api.call("CreateRef", pb.CreateRefRequest(volume=w.ref, name="doomed", from_version_id=w.version_id))
    assert official.delete_ref(pb.DeleteRefRequest(volume=w.ref, name="doomed")) == pb.DeleteRefResponse()
    assert [r.name for r in w.api.call("ListRefs", pb.ListRefsRequest(volume=w.ref)).refs] == ["main"]


def list_refs(official, w):
    got = official.list_refs(pb.ListRefsRequest(volume=w.ref))
    assert [(r.name, r.version_id, r.commit_id) for r in got.refs] == [("main", w.version_id, w.commit_id)]


def list_files(official, w):
    got = official.list_files(pb.ListFilesRequest(volume=w.ref, recursive=True))
    files = {f.path: f for f in got.files if f.kind == 1}
    assert sorted(files) == sorted(PATHS)
    assert {(f.size, f.hash) for f in files.values()} == {(len(DATA), blake3.blake3(DATA).hexdigest())}
    # Large enough to travel gzipped whenever the client accepts it (the client's HTTP layer
    # inflates it and drops the header, so the coding itself is checked with a plain client in
    # test_devserver_content_coding.py).
    assert len(got.SerializeToString()) > COMPRESS_MIN_BYTES


def get_file(official, w):
    got = official.get_file(pb.GetFileRequest(volume=w.ref, path=PATHS[7]))
    assert got.file.path == PATHS[7] and got.WhichOneof("content") == "chunked"
    chunks = sorted(got.chunked.chunks, key=lambda c: c.offset)
    assert b"".join(httpx.get(c.signed_download_uri).content for c in chunks) == DATA


def request_upload_urls(official, w):
    data = b"a new object " + uuid.uuid4().bytes
    obj = new_object(data)
    first = official.request_upload_ur_ls(pb.RequestUploadUrLsRequest(volume=w.ref, objects=[obj]))
    (item,) = first.urls
    assert (item.object_key, item.already_exists) == (obj.object_key, False)
    assert httpx.put(item.signed_upload_uri, content=data).status_code == 200
    again = official.request_upload_ur_ls(pb.RequestUploadUrLsRequest(volume=w.ref, objects=[obj]))
    assert [(i.object_key, i.already_exists) for i in again.urls] == [(obj.object_key, True)]


def commit_version(official, w):
    data = b"committed through the official client"
    content = w.api.chunked_file(w.volume, data)
    intent = pb.CommitIntent(volume=w.ref, commit_id="official-" + uuid.uuid4().hex, ref="main",
                             base_version_id=w.version_id)
    intent.path_deltas.upserts.add(path="new/file.txt", mode=1).node.regular.content.CopyFrom(content)
    intent.path_deltas.removes.add(path=PATHS[0])
    got = official.commit_version(pb.CommitVersionRequest(intent=intent))
    assert got.status.result == pb.COMMIT_RESULT_COMMITTED
    assert got.status.version.parent_id == w.version_id
    assert w.api.read_file(w.volume, "new/file.txt") == data
    with pytest.raises(ConnectCallError, match="not_found"):
        w.api.read_file(w.volume, PATHS[0])


def get_commit_status(official, w):
    got = official.get_commit_status(pb.GetCommitStatusRequest(volume=w.ref, commit_id=w.commit_id))
    assert (got.status.commit_id, got.status.result) == (w.commit_id, pb.COMMIT_RESULT_COMMITTED)
    assert got.status.version.version_id == w.version_id


METHODS = {
    "CreateVolume": create_volume,
    "DeleteVolume": delete_volume,
    "GetVolume": get_volume,
    "ListVolumes": list_volumes,
    "ListVolumeVersions": list_volume_versions,
    "CreateRef": create_ref,
    "DeleteRef": delete_ref,
    "ListRefs": list_refs,
    "ListFiles": list_files,
    "GetFile": get_file,
    "RequestUploadURLs": request_upload_urls,
    "CommitVersion": commit_version,
    "GetCommitStatus": get_commit_status,
}


def test_the_table_covers_every_method_of_the_service():
    assert set(METHODS) == {m.name for m in pb.DESCRIPTOR.services_by_name["VolumeService"].methods}


@pytest.mark.parametrize("method", METHODS.values(), ids=METHODS.keys())
def test_every_method(official, world, method):
    method(official, world)


# (case, call, code, the message or None when only its presence is checked)
ERRORS = [
    ("no such volume", lambda o, w: o.get_volume(pb.GetVolumeRequest(volume=pb.VolumeRef(name=w.volume + "-gone"))),
     Code.NOT_FOUND, lambda w: f"volume {w.volume}-gone not found"),
    ("non-ascii name", lambda o, w: o.list_refs(pb.ListRefsRequest(volume=pb.VolumeRef(name="ボリューム-🚫-é"))),
     Code.NOT_FOUND, lambda w: "volume ボリューム-🚫-é not found"),
    ("exists already", lambda o, w: o.create_volume(pb.CreateVolumeRequest(name=w.volume)),
     Code.ALREADY_EXISTS, lambda w: f"volume {w.volume} already exists"),
    ("names no volume", lambda o, w: o.get_volume(pb.GetVolumeRequest()), Code.INVALID_ARGUMENT, None),
    ("object not stored", lambda o, w: o.commit_version(pb.CommitVersionRequest(intent=pb.CommitIntent(
        volume=w.ref, commit_id="c-missing", ref="main", uploaded_object_references=[
            new_object(b"never uploaded")]))),
     Code.FAILED_PRECONDITION, None),
    ("no credentials", lambda o, w: o.list_volumes(pb.ListVolumesRequest(), headers={}),
     Code.UNAUTHENTICATED, None),
]


@pytest.mark.parametrize("call, code, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_answers(official, world, call, code, message):
    with pytest.raises(ConnectError) as caught:
        call(official, world)
    assert caught.value.code == code
    if message is None:
        assert caught.value.message
    else:
        assert caught.value.message == message(world)
