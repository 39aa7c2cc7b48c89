"""Uploads, staging and commits end to end against the local platform: a directory tree and
explicit files land as one version whose files read back byte for byte, a re-upload transfers
nothing, staged handles commit together (and a failed commit can be retried), removals, remote
sources staged from signed URLs, and serialized intents."""

from __future__ import annotations

import os

import blake3
import pytest

import _volume_native as vn
from vireo.volume.v2 import volume_pb2 as pb

MiB4 = 4 * 1024 * 1024


@pytest.fixture
def client(devserver):
    return vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub" / "deep").mkdir(parents=True)
    contents = {
        "a.txt": b"hello",
        "same.txt": b"hello",  # identical content: one pack member
        "sub/b.bin": os.urandom(20_000),
        "sub/deep/exact": os.urandom(MiB4),  # a pack of its own
        "sub/big": os.urandom(MiB4 * 2 + 7),  # three chunks
        "sub/empty": b"",
    }
    # Every short length, across the sizes where a growing string buffer changes strategy.
    contents.update({f"short/{n:02d}": os.urandom(n) for n in range(1, 40)})
    (root / "short").mkdir()
    for name, data in contents.items():
        (root / name).write_bytes(data)
    os.symlink(root / "a.txt", root / "link")
    return root, contents


@pytest.fixture
def listed(api):
    """The regular files of a volume's tip: path -> FileInfo (the service's own listing)."""
    def files(volume):
        return {f.path: f for f in api.list_all(volume) if f.kind == 1}
    return files


def test_a_directory_uploads_as_one_version_and_reads_back(client, vol, tree, listed, api):
    root, contents = tree
    statuses = client.upload(vol, root)
    assert len(statuses) == 1
    status = statuses[0]
    assert status["result"] == "committed"
    files = listed(vol)
    assert set(files) == set(contents)
    for path, data in contents.items():
        assert api.read_file(vol, path) == data, path
        assert files[path].size == len(data)
        assert files[path].mode == os.stat(root / path).st_mode & 0o7777


@pytest.fixture
def faults(devserver):
    yield devserver
    devserver.clear_faults()


def test_re_uploading_unchanged_content_transfers_nothing(client, vol, tree, faults):
    root, contents = tree
    client.upload(vol, root)
    # Every object PUT now fails: an upload that still succeeds transferred nothing.
    faults.set_faults({"rules": [{"route": "PUT *", "status": 500, "times": None}]})
    again = client.upload(vol, root)
    assert again[0]["result"] == "committed"
    (root / "changed").write_bytes(b"new content")
    with pytest.raises(vn.VolumeRpcError) as raised:
        client.upload(vol, root, config={"max_chunk_retries": 1})
    assert raised.value.args == ("transport", "upload pack failed: HTTP 500")


def test_transfers_ride_out_unavailable_answers_and_expired_urls(client, vol, faults, api):
    data = os.urandom(MiB4 + 100)
    faults.set_faults({"rules": [{"route": "PUT *", "status": 503, "retry_after": "0", "times": 2},
                                 {"route": "PUT *", "status": 403, "times": 1}]})
    client.upload(vol, [("big", data), ("small", b"s")])
    assert api.read_file(vol, "big") == data
    assert api.read_file(vol, "small") == b"s"


def test_explicit_files_with_metadata(client, vol, tmp_path, api, listed):
    local = tmp_path / "x.bin"
    local.write_bytes(b"from disk")
    statuses = client.upload(vol, [("m/bytes", b"in memory"), ("m/disk", local, {"mode": 0o600})], ref_name="main")
    assert statuses[0]["result"] == "committed"
    assert api.read_file(vol, "m/bytes") == b"in memory"
    assert api.read_file(vol, "m/disk") == b"from disk"
    assert listed(vol)["m/disk"].mode == 0o600


def test_no_files_make_no_commit(client, vol, tmp_path):
    (tmp_path / "empty_dir").mkdir()
    assert client.upload(vol, tmp_path / "empty_dir") == []
    assert client.upload(vol, []) == []


def test_staged_handles_commit_together_and_a_handle_stays_usable(client, vol, listed):
    a = client.stage(vol, [("a", b"first")])
    b = client.stage(vol, [("b", b"second"), ("c", b"")])
    assert type(a) is vn.StagedFiles and len(a) == 1 and len(b) == 2
    assert list(listed(vol)) == []  # nothing committed by staging
    a.extend(b)
    status = client.commit_staged(vol, a)
    assert status["result"] == "committed"
    assert set(listed(vol)) == {"a", "b", "c"}
    again = client.commit_staged(vol, a, commit_id="fixed-id")
    assert again["result"] == "committed" and again["commit_id"] == "fixed-id"
    with pytest.raises(TypeError, match="argument 'staged'"):
        client.commit_staged(vol, [])


def test_remove_files(client, vol, listed):
    client.upload(vol, [("d/x", b"1"), ("d/y", b"2"), ("keep", b"3")])
    status = client.remove_files(vol, [("d", True)])
    assert status["result"] == "committed"
    assert set(listed(vol)) == {"keep"}


def test_staged_intent_is_a_commit_intent(client, vol):
    staged = client.stage(vol, [("p/q", b"intent")])
    data = client.staged_intent(vol, staged, removes=[("/", True)], volume_type="source_code")
    intent = pb.CommitIntent.FromString(data)
    assert intent.volume.name == vol and intent.ref == "main"
    assert [d.path for d in intent.path_deltas.upserts] == ["p/q"]
    assert [(r.path, r.recursive) for r in intent.path_deltas.removes] == [("/", True)]
    # On a source-code volume a whole-tree replacement is identified by its files.
    again = pb.CommitIntent.FromString(
        client.staged_intent(vol, staged, removes=[("/", True)], volume_type="source_code"))
    assert again.commit_id == intent.commit_id and len(intent.commit_id) == 64
    generic = pb.CommitIntent.FromString(client.staged_intent(vol, staged))
    assert generic.commit_id != intent.commit_id and len(generic.commit_id) == 36


def signed_chunk_url(api, vol, data):
    """A signed download URL of `data` stored as the single chunk of a committed file."""
    content = api.chunked_file(vol, data)
    api.commit(vol, [("remote/src", content)])
    response = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref(vol), path="remote/src"))
    [chunk] = response.chunked.chunks
    return chunk.signed_download_uri


def test_stage_remote_reads_signed_urls_in_ranges(client, vol, api):
    data = os.urandom(MiB4 * 2 + 11)  # chunked: several ranged reads
    url = signed_chunk_url(api, vol, data)
    staged = client.stage_remote(vol, [("copied", url, len(data), {"mode": 0o640})], config={"chunk_concurrency": 2})
    assert len(staged) == 1
    client.commit_staged(vol, staged)
    assert api.read_file(vol, "copied") == data


def test_stage_remote_with_a_wrong_size_fails(client, vol, api):
    data = os.urandom(1000)
    url = signed_chunk_url(api, vol, data)
    with pytest.raises(vn.VolumeRpcError) as raised:
        client.stage_remote(vol, [("copied", url, len(data) + 1)])
    assert raised.value.args[0] == "transport"


def test_ctrl_c_during_an_upload_aborts_the_transfers_and_commits_nothing(devserver, vol, faults):
    import signal
    import textwrap
    import time

    from child_python import read_line, spawn_python

    # Every object PUT is held for a long while: the upload is mid-transfer when Ctrl-C comes.
    faults.set_faults({"rules": [{"route": "PUT *", "delay_ms": 60_000, "times": None}]})
    devserver.clear_requests()
    code = textwrap.dedent(f"""
        import os
        import _volume_native as vn
        client = vn.VolumeNativeClient({devserver["volume_endpoint"]!r}, "test-token")
        data = os.urandom(16 * 1024 * 1024)
        print("ready", flush=True)
        try:
            client.upload({vol!r}, [("big", data), ("small", b"s")])
            print("completed", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """)
    child = spawn_python(code)
    try:
        assert read_line(child).strip() == "ready"
        deadline = time.monotonic() + 30
        while not any(r["path"].endswith("RequestUploadURLs") for r in devserver.requests()):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        time.sleep(0.2)  # the PUTs are in flight
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = read_line(child).strip()
        elapsed = time.monotonic() - sent
        child.wait(30)
    finally:
        child.kill()
    assert line == "interrupted"
    assert elapsed < 5.0, elapsed
    assert not [r for r in devserver.requests() if r["path"].endswith("CommitVersion")]
