"""Downloads against a scripted Connect peer that also plays the object store: the exact requests
(pinned refreshes, ranges), the DataLoss and transport errors with their texts, retries counted as
attempts, paths that try to leave the target directory, argument conversion, and Ctrl-C."""

from __future__ import annotations

import inspect
import os
import signal
import subprocess
import textwrap
import threading
import time

import blake3
import pytest

from child_python import read_line, spawn_python
from volume_support import ConnectPeer, Reply, client, decoded, pb, peer  # noqa: F401

import _volume_native as vn


def _h(data: bytes) -> str:
    return blake3.blake3(data).hexdigest()


def chunked_answer(peer, data: bytes, size: int, version: int | None = 77, sig: str = "1"):
    """A GetFile answer whose chunks live at <peer>/store/c<offset>."""
    answer = pb.GetFileResponse(file=pb.FileInfo(path="f", size=len(data), kind=1, hash=_h(data)))
    if version is not None:
        answer.version.version_id = version
    for offset in range(0, len(data), size):
        piece = data[offset:offset + size]
        answer.chunked.chunks.add(signed_download_uri=f"{peer.url}/store/c{offset}?sig={sig}", offset=offset,
                                  size=len(piece), hash=_h(piece))
    return answer


def serve_chunks(peer, data: bytes, size: int, override=None):
    """Serves every chunk of `data`; `override(offset, request)` may return another Reply."""
    for offset in range(0, len(data), size):
        def handler(request, offset=offset):
            if override is not None:
                replaced = override(offset, request)
                if replaced is not None:
                    return replaced
            return Reply(200, data[offset:offset + size])
        peer.on(f"c{offset}", handler)


DATA = bytes(range(256)) * 4  # 1024 bytes, 4 chunks of 256


def test_method_signatures_and_docstrings():
    cls = vn.VolumeNativeClient
    expected = {
        "download_bytes": ("(self, /, volume, path, version_id=None, config=None, *, progress=None, timeout=None)",
                           "Download `path` from `volume` and return its bytes."),
        "download_to_file": ("(self, /, volume, remote_path, local_path, version_id=None, config=None, *, "
                             "progress=None, timeout=None)",
                             "Download `remote_path` from `volume` and write it to `local_path`."),
        "download_to_directory": ("(self, /, volume, local_dir, version_id=None, config=None, *, "
                                  "progress=None, timeout=None)",
                                  "Download every file in `volume` into `local_dir`, preserving paths."),
    }
    for name, (signature, doc) in expected.items():
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature
        assert method.__doc__ == doc


@pytest.mark.parametrize("call, error, text", [
    (lambda c, d: c.download_to_file("v", "f", 42), TypeError,
     "argument 'local_path': expected str, bytes or os.PathLike object, not int"),
    (lambda c, d: c.download_to_directory("v", None), TypeError,
     "argument 'local_dir': expected str, bytes or os.PathLike object, not NoneType"),
    (lambda c, d: c.download_to_file("v", "f", str(d / "a\0b")), ValueError, "argument 'local_path': embedded null byte"),
    (lambda c, d: c.download_bytes("v", "f", -1), OverflowError, None),
    (lambda c, d: c.download_bytes("v", "f", config={"chunk_concurrency": -1}), OverflowError, None),
    (lambda c, d: c.download_bytes("v", "f", config={"max_chunk_retries": "3"}), TypeError, None),
    (lambda c, d: c.download_bytes("v", b"f"), TypeError, None),
    (lambda c, d: c.download_bytes("v", "f", progress=3), TypeError,
     "argument 'progress': expected a callable or None, got 'int'"),
    (lambda c, d: c.download_bytes("v", "f", None, None, print), TypeError, None),
])
def test_argument_errors_are_raised_before_any_request(peer, client, tmp_path, call, error, text):
    with pytest.raises(error) as e:
        call(client, tmp_path)
    if text is not None:
        assert str(e.value) == text
    assert peer.requests == []


def test_chunks_are_fetched_and_checked(peer, client):
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256)))
    serve_chunks(peer, DATA, 256)
    assert client.download_bytes("vol", "f", 5) == DATA
    request = decoded(peer, "GetFile", pb.GetFileRequest)
    assert (request.volume.name, request.path, request.version.version_id, request.known_hash) == ("vol", "f", 5, "")
    fetches = [r for r in peer.requests if r.path.startswith("/store/")]
    assert sorted(r.path for r in fetches) == ["/store/c0", "/store/c256", "/store/c512", "/store/c768"]
    assert all(r.header("authorization") is None for r in fetches), "no session header goes to the store"


def test_bytes_no_chunk_covers_are_zero(peer, client, tmp_path):
    # A chunk list with a hole: the download keeps what the service listed, and the hole reads as
    # zeros in memory as on disk, never as whatever memory the result was built in held before.
    answer = chunked_answer(peer, DATA, 256)
    del answer.chunked.chunks[1]
    peer.script("GetFile", *[Reply.message(answer) for _ in range(4)])
    serve_chunks(peer, DATA, 256)
    expected = DATA[:256] + bytes(256) + DATA[512:]
    for _ in range(3):
        stale = b"\xff" * len(DATA)  # freed just before: the allocator may hand its memory out again
        del stale
        assert client.download_bytes("vol", "f") == expected
    client.download_to_file("vol", "f", tmp_path / "f")
    assert (tmp_path / "f").read_bytes() == expected


@pytest.mark.parametrize("offset, message", [
    (1 << 50, f"download buffer of {(1 << 50) + 256} bytes could not be allocated"),  # beyond any memory
    ((1 << 63) - 100, "chunk end overflows usize"),  # beyond what a bytes object can hold
])
def test_a_result_too_large_for_memory_fails_before_any_fetch(peer, client, offset, message):
    answer = chunked_answer(peer, DATA[:256], 256)
    answer.chunked.chunks[0].offset = offset
    peer.script("GetFile", Reply.message(answer))
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("vol", "f")
    assert e.value.args == ("transport", message)
    assert [r.key for r in peer.requests] == ["GetFile"]


def test_a_corrupted_chunk_is_data_loss_naming_offset_and_both_hashes(peer, client):
    bad = b"\xff" * 256
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256)))
    serve_chunks(peer, DATA, 256, lambda offset, r: Reply(200, bad) if offset == 512 else None)
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("vol", "f")
    assert e.value.args == ("data_loss", f"download chunk at offset 512 failed hash validation: expected "
                                         f"{_h(DATA[512:768])}, got {_h(bad)}")
    assert len(peer.requests_for("c512")) == 1, "a hash failure is not retried"


def test_a_corrupted_pack_member_is_data_loss(peer, client):
    member = b"the member"
    answer = pb.GetFileResponse(file=pb.FileInfo(path="p", size=len(member), kind=1, hash=_h(member)))
    answer.version.version_id = 3
    answer.packed.pack.signed_download_uri = f"{peer.url}/store/pack?sig=1"
    answer.packed.pack.offset, answer.packed.pack.size = 100, len(member)
    peer.script("GetFile", Reply.message(answer), Reply.message(answer))
    peer.script("pack", Reply(206, member), Reply(206, b"THE MEMBER"))
    assert client.download_bytes("vol", "p") == member
    assert peer.requests_for("pack")[0].header("range") == "bytes=100-109"
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("vol", "p")
    assert e.value.args == ("data_loss", f"packed range at offset 100 failed hash validation: expected "
                                         f"{_h(member)}, got {_h(b'THE MEMBER')}")


def test_a_rejected_url_is_refreshed_once_through_the_pinned_version(peer, client):
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256)),
                Reply.message(chunked_answer(peer, DATA, 256, sig="2")))
    serve_chunks(peer, DATA, 256,
                 lambda offset, r: Reply.error("permission_denied", "expired", 403)
                 if offset == 256 and r.query == "sig=1" else None)
    assert client.download_bytes("vol", "f", config={"max_chunk_retries": 1}) == DATA
    lookups = [pb.GetFileRequest.FromString(r.body) for r in peer.requests_for("GetFile")]
    assert len(lookups) == 2
    assert not lookups[0].HasField("version")
    assert lookups[1].version.version_id == 77 and lookups[1].path == "f" and lookups[1].volume.name == "vol"
    assert [r.query for r in peer.requests_for("c256")] == ["sig=1", "sig=2"]


def test_a_refresh_answer_without_the_chunk_ends_the_download(peer, client):
    refreshed = chunked_answer(peer, DATA, 256, sig="2")
    del refreshed.chunked.chunks[1]
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256)), Reply.message(refreshed))
    serve_chunks(peer, DATA, 256, lambda offset, r: Reply(403) if offset == 256 else None)
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("vol", "f")
    assert e.value.args == ("transport", "URL refresh returned no matching chunk at offset 256")


def test_an_answer_without_a_version_fails_before_any_fetch(peer, client):
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256, version=None)))
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("vol", "f")
    assert e.value.args == ("transport", "GetFile returned chunked content without a version")
    assert [r.key for r in peer.requests] == ["GetFile"]


@pytest.mark.parametrize("status, message", [(429, "download chunk failed: HTTP 429"),
                                             (503, "download chunk failed: HTTP 503 after 2 attempts")])
def test_rate_limits_and_unavailable_answers_count_as_attempts(peer, client, status, message):
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA[:256], 256)))
    peer.on("c0", lambda r: Reply(status, b"slow down"))
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_bytes("vol", "f", config={"max_chunk_retries": 2})
    assert e.value.args == ("transport", message)
    assert len(peer.requests_for("c0")) == 2


def test_a_failed_download_keeps_the_previous_file(peer, client, tmp_path):
    local = tmp_path / "f.bin"
    local.write_bytes(b"previous good copy")
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256)))
    serve_chunks(peer, DATA, 256, lambda offset, r: Reply(200, b"short") if offset == 768 else None)
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_to_file("vol", "f", local)
    assert e.value.args == ("transport", "download chunk at offset 768 returned 5 bytes, expected 256")
    assert local.read_bytes() == b"previous good copy"
    assert os.listdir(tmp_path) == ["f.bin"]


def test_a_longer_existing_file_is_truncated_to_the_download(peer, client, tmp_path):
    local = tmp_path / "f.bin"
    local.write_bytes(b"z" * 5000)
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA, 256)))
    serve_chunks(peer, DATA, 256)
    client.download_to_file("vol", "f", local)
    assert local.read_bytes() == DATA


def listing(*entries):
    page = pb.ListFilesResponse()
    for path, kind in entries:
        page.files.add(path=path, kind=kind)
    return page


@pytest.mark.parametrize("path", ["../x", "/etc/x", "a/../../x"])
def test_traversal_attempts_fail_before_anything_is_written(peer, client, tmp_path, path):
    peer.script("ListFiles", Reply.message(listing((path, 1))))
    target = tmp_path / "target"
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_to_directory("vol", target)
    assert e.value.args == ("transport", f"volume path escapes download directory: {path}")
    assert peer.requests_for("GetFile") == []
    assert os.listdir(tmp_path) == []


def test_links_planted_in_the_target_are_not_followed(peer, client, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "target"
    target.mkdir()
    os.symlink(outside, target / "link")
    peer.script("ListFiles", Reply.message(listing(("ok.txt", 1), ("link/evil.txt", 1))))
    inline = pb.GetFileResponse(file=pb.FileInfo(path="x", size=4, kind=1), inline_data=b"evil")
    peer.on("GetFile", lambda r: Reply.message(inline))
    with pytest.raises(vn.VolumeRpcError) as e:
        client.download_to_directory("vol", target)
    assert e.value.args == ("transport", "volume path escapes download directory: link/evil.txt")
    assert os.listdir(outside) == []


def test_pages_are_followed_and_other_kinds_skipped(peer, client, tmp_path):
    first = listing(("a.txt", 1), ("dir", 2), ("link", 3))
    first.next_cursor = "page2"
    peer.script("ListFiles", Reply.message(first), Reply.message(listing(("dir/b.txt", 1), ("odd", 0))))
    peer.on("GetFile", lambda r: Reply.message(pb.GetFileResponse(
        file=pb.FileInfo(path=pb.GetFileRequest.FromString(r.body).path, kind=1),
        inline_data=pb.GetFileRequest.FromString(r.body).path.encode())))
    client.download_to_directory("vol", tmp_path / "t", 9)
    assert (tmp_path / "t" / "a.txt").read_bytes() == b"a.txt"
    assert (tmp_path / "t" / "dir" / "b.txt").read_bytes() == b"dir/b.txt"
    assert sorted(os.listdir(tmp_path / "t")) == ["a.txt", "dir"]
    pages = [pb.ListFilesRequest.FromString(r.body) for r in peer.requests_for("ListFiles")]
    assert [(p.cursor, p.recursive, p.path, p.limit, p.version.version_id) for p in pages] == [
        ("", True, "", 0, 9), ("page2", True, "", 0, 9)]
    assert all(pb.GetFileRequest.FromString(r.body).version.version_id == 9 for r in peer.requests_for("GetFile"))


def test_an_empty_volume_creates_nothing(peer, client, tmp_path):
    peer.script("ListFiles", Reply.message(pb.ListFilesResponse()))
    client.download_to_directory("vol", tmp_path / "t")
    assert os.listdir(tmp_path) == []


def test_the_gil_is_released_while_downloading(peer, client):
    release = threading.Event()
    peer.script("GetFile", Reply.message(chunked_answer(peer, DATA[:256], 256)))
    peer.on("c0", lambda r: Reply(200, DATA[:256]).after(release))
    ticks = []
    result = []
    worker = threading.Thread(target=lambda: result.append(client.download_bytes("vol", "f")))
    worker.start()
    peer.wait_for_requests(1, "c0")
    for _ in range(5):
        ticks.append(time.monotonic())
        time.sleep(0.01)
    release.set()
    worker.join(10)
    assert len(ticks) == 5 and result == [DATA[:256]]


CHILD = textwrap.dedent(
    """
    import os, sys, threading
    sys.path[:0] = [{root!r}]
    import conftest  # generated protobuf modules on sys.path
    from connect_peer import ConnectPeer, Reply
    from vireo.volume.v2 import volume_pb2 as pb
    import _volume_native as vn
    never = threading.Event()
    target = {target!r}
    with ConnectPeer() as peer:
        answer = pb.GetFileResponse(file=pb.FileInfo(path="f", size=4, kind=1))
        answer.version.version_id = 1
        answer.chunked.chunks.add(signed_download_uri=peer.url + "/store/c0", offset=0, size=4)
        peer.on("ListFiles", lambda r: Reply.message(pb.ListFilesResponse(files=[pb.FileInfo(path="f", kind=1)])))
        peer.on("GetFile", lambda r: Reply.message(answer))
        peer.on("c0", lambda r: Reply(200, b"data").after(never))
        client = vn.VolumeNativeClient(peer.url, "t")
        threading.Thread(target=lambda: (peer.wait_for_requests(1, "c0"), print("ready", flush=True)),
                         daemon=True).start()
        try:
            try:
                client.{method}
                print("completed", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            except BaseException as error:
                print("raised", type(error).__name__, error, flush=True)
            print("left", sorted(f for _, _, files in os.walk(os.path.dirname(target)) for f in files), flush=True)
        finally:
            never.set()
    """
)


@pytest.mark.parametrize("method", ["download_bytes('vol', 'f')", "download_to_file('vol', 'f', target)",
                                    "download_to_directory('vol', target)",
                                    "download_to_file('vol', 'f', target, progress=lambda values: None)"])
def test_ctrl_c_cancels_a_download(tmp_path, method):
    target = str(tmp_path / "out" / "f.bin")
    os.makedirs(os.path.dirname(target))
    child_source = CHILD.format(root=os.path.dirname(os.path.abspath(__file__)), target=target, method=method)
    child = spawn_python(child_source, stderr=subprocess.PIPE)
    try:
        assert read_line(child).strip() == "ready"
        time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = read_line(child).strip()
        elapsed = time.monotonic() - sent
        left = read_line(child).strip()
        child.wait(30)
    finally:
        child.kill()
    assert line == "interrupted", child.stderr.read()
    assert left == "left []", "no partial or temporary file stays behind"
    assert elapsed < 5.0, elapsed


def test_progress_is_reported_on_the_calling_thread_and_once_at_the_end(peer, client, tmp_path):
    release = threading.Event()
    peer.on("GetFile", lambda r: Reply.message(chunked_answer(peer, DATA, 256)))
    serve_chunks(peer, DATA, 256, lambda offset, r: Reply(200, DATA[offset:offset + 256]).after(release)
                 if offset == 768 else None)
    calls = []

    def progress(values):
        calls.append((threading.get_ident(), dict(values)))
        if len(calls) == 3:
            release.set()

    local = tmp_path / "f.bin"
    try:
        assert client.download_to_file("vol", "f", local, config={"chunk_concurrency": 4}, progress=progress) is None
    finally:
        release.set()
    assert local.read_bytes() == DATA
    assert len(calls) >= 4
    assert {ident for ident, _ in calls} == {threading.get_ident()}
    snapshots = [values for _, values in calls]
    assert snapshots[-1] == {"files_done": 1, "files_total": 1, "bytes_done": 1024, "bytes_total": 1024, "objects_skipped": 0}
    assert snapshots[2]["bytes_done"] == 768 and snapshots[2]["files_done"] == 0, "three chunks verified meanwhile"
    assert all(a["bytes_done"] <= b["bytes_done"] for a, b in zip(snapshots, snapshots[1:]))

    peer.script("ListFiles", Reply.message(listing(("a", 1), ("b", 1), ("d", 2))))
    peer.on("GetFile", lambda r: Reply.message(pb.GetFileResponse(file=pb.FileInfo(kind=1), inline_data=b"12345")))
    calls.clear()
    client.download_to_directory("vol", tmp_path / "t", progress=progress)
    assert calls[-1][1] == {"files_done": 2, "files_total": 2, "bytes_done": 10, "bytes_total": 10, "objects_skipped": 0}
    calls.clear()
    assert client.download_bytes("vol", "a", progress=progress) == b"12345"
    assert calls[-1][1] == {"files_done": 1, "files_total": 1, "bytes_done": 5, "bytes_total": 5, "objects_skipped": 0}


@pytest.mark.parametrize("download", [
    lambda client, target, progress: client.download_to_file("vol", "f", target, progress=progress),
    # The bytes object it returns is allocated by a worker, with the GIL, while the calling thread
    # reports progress: it must be dropped cleanly when the callable ends the call.
    lambda client, target, progress: client.download_bytes("vol", "f", progress=progress),
], ids=["download_to_file", "download_bytes"])
@pytest.mark.parametrize("raising_call", [1, 2], ids=["before any work", "mid-download"])
def test_an_exception_in_the_progress_callable_cancels_the_download(peer, client, tmp_path, download, raising_call):
    never = threading.Event()
    peer.on("GetFile", lambda r: Reply.message(chunked_answer(peer, DATA, 256)))
    serve_chunks(peer, DATA, 256, lambda offset, r: Reply(200, b"").after(never) if offset == 512 else None)

    class Stop(Exception):
        pass

    calls = []

    def progress(values):
        calls.append(values)
        if len(calls) == raising_call:
            raise Stop("enough")

    started = time.monotonic()
    try:
        with pytest.raises(Stop, match="enough"):
            download(client, tmp_path / "f.bin", progress)
    finally:
        never.set()
    assert time.monotonic() - started < 5.0
    assert os.listdir(tmp_path) == []
    assert len(calls) == raising_call
