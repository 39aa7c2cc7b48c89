"""Downloads end to end against the local platform: content stored through the platform's own
plain client (inline, packed, chunked and empty files, directories, modes and times), read back
with download_bytes, download_to_file and download_to_directory and compared byte for byte."""

from __future__ import annotations

import os
import pathlib
import stat

import blake3
import pytest

import _volume_native as vn


@pytest.fixture
def client(devserver):
    return vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")


def _node(api, content, mode=None, seconds=None, nanos=0):
    node = api.pb.FileNode()
    node.regular.content.CopyFrom(content)
    if mode is not None:
        node.metadata.mode = mode
    if seconds is not None:
        node.metadata.updated_at.seconds = seconds
        node.metadata.updated_at.nanos = nanos
    return node


def _inline(api, data: bytes):
    content = api.pb.ContentRef()
    content.inline.data = data
    content.inline.hash = blake3.blake3(data).hexdigest()
    content.inline.size = len(data)
    return content


def _directory(api, mode=None):
    node = api.pb.FileNode()
    node.directory.SetInParent()
    if mode is not None:
        node.metadata.mode = mode
    return node


def _pattern(n: int, seed: int = 0) -> bytes:
    return bytes((i * 31 + i // 7 + seed) % 251 for i in range(n))


class Tree:
    """A volume holding one file of each content kind, with metadata, in nested directories."""

    def __init__(self, api, vol):
        self.big = _pattern(300_000)
        self.members = {"docs/a.txt": b"alpha " * 50, "docs/sub/b.txt": b"bravo!" * 33}
        pack = b"PACKHEADER" + b"".join(self.members.values()) + b"TRAILER"
        pack_key = api.put_object(vol, pack, kind=2)
        pack_hash = pack_key.split("/")[1]
        upserts, offset = [], 10
        for path, data in self.members.items():
            content = api.pb.ContentRef()
            content.packed.hash = blake3.blake3(data).hexdigest()
            content.packed.size = len(data)
            content.packed.pack.object_key = pack_key
            content.packed.pack.pack_id = pack_hash
            content.packed.pack.offset = offset
            content.packed.pack.size = len(data)
            upserts.append((path, _node(api, content, mode=0o100640, seconds=1_600_000_000, nanos=250_000_000)))
            offset += len(data)
        upserts += [
            ("data/big.bin", _node(api, api.chunked_file(vol, self.big, chunk_size=65_536), mode=0o100600,
                                   seconds=-1, nanos=500_000_000)),
            ("top.txt", _node(api, _inline(api, b"inline top"), mode=0o100755, seconds=1_000)),
            ("empty.txt", _node(api, api.chunked_file(vol, b""))),
            ("data/emptydir", _directory(api, mode=0o40700)),
        ]
        self.status = api.commit(vol, upserts, object_refs=[(pack_key, pack_hash, len(pack), 2)])
        assert self.status.result == 2, self.status
        self.version_id = self.status.version.version_id
        self.files = {**self.members, "data/big.bin": self.big, "top.txt": b"inline top", "empty.txt": b""}
        self.modes = {"docs/a.txt": 0o640, "docs/sub/b.txt": 0o640, "data/big.bin": 0o600, "top.txt": 0o755}
        self.mtimes_ns = {"docs/a.txt": 1_600_000_000_250_000_000, "data/big.bin": -500_000_000,
                          "top.txt": 1_000_000_000_000}


@pytest.fixture
def tree(api, vol):
    return Tree(api, vol)


def test_download_bytes_returns_every_kind_whole(client, vol, tree):
    for path, data in tree.files.items():
        got = client.download_bytes(vol, path)
        assert type(got) is bytes
        assert got == data, path


@pytest.mark.parametrize("config", [None, {"chunk_concurrency": 1}, {"chunk_concurrency": 0, "max_chunk_retries": 0},
                                    {"chunk_concurrency": 64, "unrelated": "ignored"}])
def test_download_to_file_writes_bytes_mode_and_time(client, vol, tree, tmp_path, config):
    local = tmp_path / "out" / "nested" / "big.bin"
    assert client.download_to_file(vol, "data/big.bin", local, config=config) is None
    assert local.read_bytes() == tree.big
    st = local.stat()
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert st.st_mtime_ns == -500_000_000
    assert sorted(p.name for p in local.parent.iterdir()) == ["big.bin"], "no temporary file is left"


@pytest.mark.parametrize("kind", ["str", "pathlib", "bytes"])
def test_local_paths_may_be_str_bytes_or_path_like(client, vol, tree, tmp_path, kind):
    convert = {"str": str, "pathlib": pathlib.Path, "bytes": os.fsencode}[kind]
    client.download_to_file(vol, "top.txt", convert(tmp_path / "f.txt"))
    assert (tmp_path / "f.txt").read_bytes() == b"inline top"
    client.download_to_directory(vol, convert(tmp_path / "tree"))
    assert (tmp_path / "tree" / "docs" / "sub" / "b.txt").read_bytes() == tree.members["docs/sub/b.txt"]


def test_download_to_directory_recreates_the_tree(client, vol, tree, tmp_path):
    target = tmp_path / "target"
    assert client.download_to_directory(vol, target) is None
    found = sorted(str(p.relative_to(target)) for p in target.rglob("*"))
    assert found == ["data", "data/big.bin", "data/emptydir", "docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt",
                     "empty.txt", "top.txt"]
    for path, data in tree.files.items():
        assert (target / path).read_bytes() == data, path
    for path, mode in tree.modes.items():
        assert stat.S_IMODE((target / path).stat().st_mode) == mode, path
    for path, mtime in tree.mtimes_ns.items():
        assert (target / path).stat().st_mtime_ns == mtime, path
    assert stat.S_IMODE((target / "data" / "emptydir").stat().st_mode) == 0o700


def test_a_version_id_reads_that_version(client, api, vol, tree, tmp_path):
    later = api.commit(vol, [("top.txt", _node(api, _inline(api, b"changed"))), ("new.txt", _inline(api, b"new"))],
                       removes=[("docs", True)])
    assert later.result == 2
    assert client.download_bytes(vol, "top.txt") == b"changed"
    assert client.download_bytes(vol, "top.txt", tree.version_id) == b"inline top"
    client.download_to_file(vol, "top.txt", tmp_path / "old.txt", version_id=tree.version_id)
    assert (tmp_path / "old.txt").read_bytes() == b"inline top"
    client.download_to_directory(vol, tmp_path / "old", tree.version_id)
    assert (tmp_path / "old" / "docs" / "a.txt").exists() and not (tmp_path / "old" / "new.txt").exists()
    client.download_to_directory(vol, tmp_path / "new")
    assert not (tmp_path / "new" / "docs").exists() and (tmp_path / "new" / "new.txt").read_bytes() == b"new"


def test_an_existing_longer_file_is_replaced_exactly(client, vol, tree, tmp_path):
    local = tmp_path / "top.txt"
    local.write_bytes(b"x" * 100_000)
    client.download_to_file(vol, "top.txt", local)
    assert local.read_bytes() == b"inline top"


def test_an_empty_volume_creates_nothing(client, vol, tmp_path):
    target = tmp_path / "never"
    client.download_to_directory(vol, target)
    assert not target.exists()


def test_service_errors_raise_volume_rpc_errors_and_leave_the_local_file_alone(client, vol, tree, tmp_path):
    local = tmp_path / "keep.txt"
    local.write_bytes(b"good copy")
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_to_file(vol, "missing.txt", local)
    assert e.value.args[0] == "not_found"
    assert local.read_bytes() == b"good copy"
    assert [p.name for p in tmp_path.iterdir()] == ["keep.txt"]
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("no-such-volume-" + vol, "x")
    assert e.value.args[0] == "not_found" and isinstance(e.value, RuntimeError)


def test_object_store_faults_are_retried_within_the_budget(client, devserver, vol, tree):
    devserver.clear_faults()
    try:
        devserver.add_faults({"route": "GET /objects/*", "status": 503, "times": 2})
        assert client.download_bytes(vol, "data/big.bin") == tree.big
        devserver.clear_faults()
        devserver.add_faults({"route": "GET /objects/*", "status": 429, "times": None})
        with pytest.raises(vn.VolumeRpcError) as e:
            client.download_bytes(vol, "docs/a.txt", config={"max_chunk_retries": 2})
        assert e.value.args == ("transport", "download pack failed: HTTP 429")
    finally:
        devserver.clear_faults()


def test_an_expired_url_is_refreshed(devserver, api, vol, tree):
    client = vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")
    devserver.clear_faults()
    try:
        devserver.add_faults({"route": "GET /objects/*", "status": 403, "times": 1})
        assert client.download_bytes(vol, "docs/sub/b.txt") == tree.members["docs/sub/b.txt"]
    finally:
        devserver.clear_faults()
