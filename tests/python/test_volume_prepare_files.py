"""prepare_files end to end with real files, and the StagedFiles / PreparedFiles handles: content
hashes checked against the `blake3` package and commit ids against an independent computation of
the file-tree id, identity and file errors, the GIL released while hashing, and Ctrl-C."""

from __future__ import annotations

import inspect
import os
import signal
import stat
import textwrap
import threading
import time

import blake3
import pytest

import _vireo_volume_testing as testing
import _volume_native as vn
from child_python import read_line, spawn_python

MiB4 = 4 * 1024 * 1024
ROOT = os.path.dirname(os.path.abspath(__file__))


def tree_commit_id(ref_name: str, files) -> str:
    """The file-tree commit id of (path, content bytes, mode or None) triples, computed here."""
    h = blake3.blake3()
    h.update(b"vireo.source-code-file-tree.v2\0")
    ref = ref_name.encode()
    h.update(len(ref).to_bytes(8, "big") + ref)
    for path, content, mode in sorted(files, key=lambda f: f[0].encode()):
        p = path.encode()
        h.update(len(p).to_bytes(8, "big") + p)
        h.update(blake3.blake3(content).digest() + len(content).to_bytes(8, "big"))
        h.update(b"\1" + mode.to_bytes(4, "big") if mode is not None else b"\0")
    return h.hexdigest()


@pytest.fixture
def client():
    # prepare_files makes no request: an address nothing listens on shows that.
    return vn.VolumeNativeClient("http://127.0.0.1:9", "t")


@pytest.fixture
def tree(tmp_path):
    """A directory with files at the 4 MiB boundaries, an empty file, hidden and nested entries,
    a backslash in a name, modes of their own, and links that are not uploaded."""
    root = tmp_path / "tree"
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "empty_dir").mkdir()
    contents = {
        "a.txt": os.urandom(1000),
        "sub/b.bin": os.urandom(MiB4 + 1),
        "sub/deep/four": os.urandom(MiB4),
        "sub/empty": b"",
        ".hidden": os.urandom(MiB4 - 1),
        "back\\slash": b"backslash",
    }
    for name, data in contents.items():
        (root / name).write_bytes(data)
    os.chmod(root / "a.txt", 0o755)
    os.chmod(root / "sub/b.bin", 0o600)
    os.symlink(root / "a.txt", root / "link_to_file")
    os.symlink(root / "sub", root / "link_to_dir")
    expected = [(name.replace("\\", "/"), data, stat.S_IMODE(os.stat(root / name).st_mode))
                for name, data in contents.items()]
    return root, expected


def test_a_directory_prepares_to_the_independently_computed_commit_id(client, tree):
    root, expected = tree
    for source in (str(root), root):
        prepared = client.prepare_files(source)
        assert type(prepared) is vn.PreparedFiles
        assert len(prepared) == len(expected)
        assert prepared.ref_name == "main"
        assert prepared.commit_id == tree_commit_id("main", expected)


def test_the_ref_name_enters_the_commit_id(client, tree):
    root, expected = tree
    prepared = client.prepare_files(root, ref_name="release")
    assert prepared.ref_name == "release"
    assert prepared.commit_id == tree_commit_id("release", expected)
    assert prepared.commit_id != client.prepare_files(root).commit_id


def test_explicit_files_mix_bytes_paths_and_metadata(client, tmp_path):
    local = tmp_path / "local.bin"
    local.write_bytes(os.urandom(MiB4 * 2 + 5))
    os.chmod(local, 0o640)
    data = os.urandom(5000)
    source = [
        ("mem/data", data),
        ("mem/empty", b""),
        ("disk/local", local),
        ("disk/as_str", str(local), {"mode": 0o700, "updated_at_ms": 5}),
        ("mem/with_mode", bytearray(b"xyz"), {"uid": 7, "mode": 0o444}),
    ]
    prepared = client.prepare_files(source)
    assert len(prepared) == 5
    assert prepared.commit_id == tree_commit_id("main", [
        ("mem/data", data, None),
        ("mem/empty", b"", None),
        ("disk/local", local.read_bytes(), 0o640),
        ("disk/as_str", local.read_bytes(), 0o700),
        ("mem/with_mode", b"xyz", 0o444),
    ])
    # The order of the files does not matter.
    assert client.prepare_files(list(reversed(source))).commit_id == prepared.commit_id


@pytest.mark.parametrize("source, args", [
    ([("x", b"1"), ("x", b"2")], ("invalid_argument", "duplicate file path x")),
    ([("a/b", b"1"), ("a", b"2")], ("invalid_argument", "file path a/b contains another file")),
    ([("/a", b"1")], ("invalid_argument", 'invalid file path "/a"')),
    ([("a//b", b"1")], ("invalid_argument", 'invalid file path "a//b"')),
], ids=["duplicate", "file in file", "leading slash", "empty component"])
def test_identity_errors_raise_volume_rpc_error(client, source, args):
    with pytest.raises(vn.VolumeRpcError) as raised:
        client.prepare_files(source)
    assert raised.value.args == args


def test_file_errors_raise_volume_rpc_error(client, tmp_path):
    (tmp_path / "plain").write_bytes(b"x")
    for root, text in [(tmp_path / "missing", "No such file or directory"),
                       (tmp_path / "plain", "Not a directory")]:
        with pytest.raises(vn.VolumeRpcError) as raised:
            client.prepare_files(root)
        assert raised.value.args == ("transport", text)


def test_shape_errors_come_before_any_work(client):
    with pytest.raises(TypeError, match="^upload content must be bytes or a path-like object$"):
        client.prepare_files([("a", 5)])
    with pytest.raises(TypeError, match="argument 'ref_name'"):
        client.prepare_files([], ref_name=5)
    empty = client.prepare_files([])
    assert len(empty) == 0 and empty.commit_id == tree_commit_id("main", [])


def test_prepared_files_handle(client):
    prepared = client.prepare_files([("a", b"abc"), ("b", b"")], ref_name="dev")
    assert repr(prepared) == f"<PreparedFiles ref_name='dev' commit_id={prepared.commit_id} files=2 bytes=3>"
    for name in ("ref_name", "commit_id"):
        with pytest.raises(AttributeError):
            setattr(prepared, name, "x")
    assert inspect.getdoc(vn.PreparedFiles.ref_name)
    with pytest.raises(TypeError, match="cannot create"):
        vn.PreparedFiles()


def test_prepare_files_signature_and_docstring():
    method = vn.VolumeNativeClient.prepare_files
    assert method.__text_signature__ == "($self, source, ref_name=None, *, timeout=None)"
    assert inspect.getdoc(method) == "Identify files without making an RPC or uploading an object."


def test_the_gil_is_released_while_hashing(client):
    big = os.urandom(32 * 1024 * 1024)
    source = [(f"f{i}", big) for i in range(24)]  # 768 MiB hashed, the buffer shared
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.01)
    before = ticks
    started = time.monotonic()
    prepared = client.prepare_files(source)
    elapsed = time.monotonic() - started
    during = ticks - before
    stop.set()
    counter.join()
    assert len(prepared) == 24
    # The counting thread kept running throughout the hashing.
    assert during >= max(3, int(elapsed * 1000 * 0.2)), (during, elapsed)


def test_ctrl_c_cancels_prepare_files():
    code = textwrap.dedent(f"""
        import os, sys, time
        sys.path[:0] = [{ROOT!r}]
        import _volume_native as vn
        client = vn.VolumeNativeClient("http://127.0.0.1:9", "t")
        big = os.urandom(64 * 1024 * 1024)
        source = [("f%d" % i, big) for i in range(2000)]   # 125 GiB: minutes of hashing
        print("ready", flush=True)
        try:
            client.prepare_files(source)
            print("completed", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print("after", len(client.prepare_files([("a", b"x")])), flush=True)
        """)
    child = spawn_python(code)
    try:
        assert read_line(child).strip() == "ready"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = read_line(child).strip()
        elapsed = time.monotonic() - sent
        after = read_line(child).strip()
        child.wait(30)
    finally:
        child.kill()
    assert line == "interrupted"
    assert after == "after 1"
    assert elapsed < 5.0, elapsed


class TestStagedFiles:
    def test_new_handles_are_empty(self):
        staged = vn.StagedFiles()
        assert len(staged) == 0
        assert repr(staged) == "<StagedFiles files=0 bytes=0>"

    def test_extend_appends_copies_and_leaves_the_other_handle_alone(self):
        a = testing.make_staged_files([("x", 10), ("y", 5)])
        b = testing.make_staged_files([("x", 1), ("z", 100)])
        assert a.extend(b) is None
        assert len(a) == 4 and len(b) == 2
        assert repr(a) == "<StagedFiles files=4 bytes=116>"
        assert repr(b) == "<StagedFiles files=2 bytes=101>"
        a.extend(vn.StagedFiles())
        assert len(a) == 4
        b.extend(a)
        assert len(b) == 6 and len(a) == 4

    def test_extending_a_handle_with_itself_is_a_borrow_error(self):
        a = testing.make_staged_files([("x", 1)])
        with pytest.raises(RuntimeError, match="^StagedFiles is already borrowed$"):
            a.extend(a)
        assert len(a) == 1

    def test_extend_arguments(self):
        a = vn.StagedFiles()
        with pytest.raises(TypeError, match=r"^argument 'other': expected StagedFiles, got 'list'$"):
            a.extend([])
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'other'"):
            a.extend()
        a.extend(other=vn.StagedFiles())
        assert vn.StagedFiles.extend.__text_signature__ == "($self, other)"
        assert vn.StagedFiles.__text_signature__ == "()"
