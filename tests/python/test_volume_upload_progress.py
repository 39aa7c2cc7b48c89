"""Progress callbacks of the uploading methods against the local platform: counters that only grow
and end with done == total, objects the service already held counted as skipped, a callback that
raises cancels the upload before anything is committed, and the argument check."""

from __future__ import annotations

import os
import threading
import uuid

import pytest

import _volume_native as vn
from test_volume_upload_e2e import signed_chunk_url

KEYS = {"files_done", "files_total", "bytes_done", "bytes_total", "objects_skipped"}
MiB4 = 4 * 1024 * 1024


@pytest.fixture
def client(devserver):
    return vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    contents = {
        "a.txt": b"hello",
        "sub/b.bin": os.urandom(30_000),
        "sub/big": os.urandom(MiB4 + 5),  # chunked
        "sub/empty": b"",
    }
    for name, data in contents.items():
        (root / name).write_bytes(data)
    return root, contents


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, values):
        self.calls.append((threading.get_ident(), dict(values)))

    @property
    def snapshots(self):
        return [values for _, values in self.calls]


def check_progress(recorder, files, size, skipped=None):
    snapshots = recorder.snapshots
    assert snapshots, "called at least once, at the end"
    assert {ident for ident, _ in recorder.calls} == {threading.get_ident()}
    assert all(set(s) == KEYS for s in snapshots)
    for key in KEYS:
        assert all(a[key] <= b[key] for a, b in zip(snapshots, snapshots[1:])), key
    last = snapshots[-1]
    assert last["files_done"] == last["files_total"] == files
    assert last["bytes_done"] == last["bytes_total"] == size
    if skipped is not None:
        assert last["objects_skipped"] == skipped


def version_count(client, volume):
    return len(client.list_volume_versions(volume)["versions"])


def test_an_upload_reports_growing_counters_and_a_re_upload_reports_skipped_objects(client, vol, tree):
    root, contents = tree
    size = sum(map(len, contents.values()))
    first = Recorder()
    [status] = client.upload(vol, root, progress=first)
    assert status["result"] == "committed"
    check_progress(first, len(contents), size, skipped=0)

    again = Recorder()
    client.upload(vol, root, progress=again)
    check_progress(again, len(contents), size)
    # One pack of the small files and two chunks of the large one: all already stored.
    assert again.snapshots[-1]["objects_skipped"] == 3


@pytest.mark.parametrize("method", ["stage", "stage_prepared_files", "resolve_prepared_files", "stage_remote"])
def test_every_uploading_method_reports_progress(client, vol, tree, api, method):
    root, contents = tree
    size = sum(map(len, contents.values()))
    recorder = Recorder()
    if method == "stage":
        staged = client.stage(vol, root, progress=recorder)
        assert len(staged) == len(contents)
    elif method == "stage_prepared_files":
        staged = client.stage_prepared_files(vol, client.prepare_files(root), progress=recorder)
        assert len(staged) == len(contents)
    elif method == "resolve_prepared_files":
        name = "src-" + uuid.uuid4().hex[:10]
        prepared = client.prepare_files(root)
        version = client.resolve_prepared_files(name, "source_code", prepared, {"poll_interval_ms": 10},
                                                progress=recorder)
        assert version["commit_id"] == prepared.commit_id
    else:
        data = contents["sub/b.bin"]
        url = signed_chunk_url(api, vol, data)
        staged = client.stage_remote(vol, [("copied", url, len(data))], progress=recorder)
        assert len(staged) == 1
        check_progress(recorder, 1, len(data))
        return
    check_progress(recorder, len(contents), size)


def test_a_raising_callback_cancels_the_upload_and_commits_nothing(client, vol, tree):
    root, _ = tree
    before = version_count(client, vol)

    class Stop(Exception):
        pass

    raised = Stop("enough")

    def progress(values):
        raise raised

    with pytest.raises(Stop) as caught:
        client.upload(vol, root, progress=progress)
    assert caught.value is raised, "the callback's exception propagates unchanged"
    assert version_count(client, vol) == before


@pytest.mark.parametrize("method,args", [
    ("upload", ("v", [("a", b"x")])),
    ("stage", ("v", [("a", b"x")])),
    ("stage_remote", ("v", [])),
    ("stage_prepared_files", ("v", vn.PreparedFiles)),
    ("resolve_prepared_files", ("v", "source_code", vn.PreparedFiles)),
])
def test_progress_must_be_callable_and_keyword_only(client, method, args):
    with pytest.raises(TypeError, match="argument 'progress': expected a callable or None, got 'int'"):
        getattr(client, method)(*args, progress=3)
    with pytest.raises(TypeError):
        getattr(client, method)(*args, None, None, None, lambda values: None)
