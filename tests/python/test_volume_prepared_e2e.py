"""Prepared files against the local platform: resolving a prepared tree commits it once under its
file-tree commit id and finds it again without uploading, staging refuses files changed after
preparation, and the resolve configuration dictionary."""

from __future__ import annotations

import os
import uuid

import pytest

import _vireo_volume_testing as testing
import _volume_native as vn


@pytest.fixture
def client(devserver):
    return vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "src"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "mod.py").write_bytes(b"x = 1\n")
    (root / "big.bin").write_bytes(os.urandom(5 * 1024 * 1024))
    (root / "empty").write_bytes(b"")
    return root


def test_resolving_commits_once_then_finds_the_version(client, tree, devserver, api):
    name = "src-" + uuid.uuid4().hex[:10]  # the resolution creates the volume
    prepared = client.prepare_files(tree)
    version = client.resolve_prepared_files(name, "source_code", prepared,
                                            {"poll_interval_ms": 10, "upload": {"chunk_concurrency": 4}})
    assert version["commit_id"] == prepared.commit_id
    assert api.read_file(name, "pkg/mod.py") == b"x = 1\n"
    assert api.read_file(name, "big.bin") == (tree / "big.bin").read_bytes()

    devserver.clear_requests()
    again = client.resolve_prepared_files(name, "source_code", prepared)
    assert again == version
    paths = [r["path"].rsplit("/", 1)[-1] for r in devserver.requests()]
    assert paths == ["GetCommitStatus"]  # found, nothing uploaded or committed


def test_staging_refuses_files_changed_after_preparation(client, tree, vol):
    prepared = client.prepare_files(tree)
    staged = client.stage_prepared_files(vol, prepared)
    assert type(staged) is vn.StagedFiles and len(staged) == 3
    (tree / "pkg" / "mod.py").write_bytes(b"x = 2\n")
    with pytest.raises(vn.VolumeRpcError) as raised:
        client.stage_prepared_files(vol, prepared)
    assert raised.value.args == ("failed_precondition", "files changed after preparation")


def test_resolution_needs_a_source_code_volume(client, tree, vol):
    prepared = client.prepare_files(tree)
    with pytest.raises(vn.VolumeRpcError) as raised:
        client.resolve_prepared_files(vol, None, prepared)
    assert raised.value.args == ("invalid_argument", "prepared file resolution requires a source-code volume")
    with pytest.raises(TypeError, match="argument 'prepared'"):
        client.resolve_prepared_files(vol, "source_code", vn.StagedFiles())


def test_resolve_config():
    defaults = testing.parse_resolve_config(None)
    assert defaults["timeout_ms"] == 600000 and defaults["poll_interval_ms"] == 1000
    assert defaults["pending_replay_ms"] == 5000 and defaults["upload"]["chunk_size"] == 4194304
    parsed = testing.parse_resolve_config({"timeout_ms": 5, "upload": {"batch_size": 7}})
    assert parsed["timeout_ms"] == 5 and parsed["upload"]["batch_size"] == 7
    with pytest.raises(ValueError, match=r"^unknown resolve config key \"nope\"$"):
        testing.parse_resolve_config({"nope": 1})
    with pytest.raises(TypeError, match="^upload config must be a dict$"):
        testing.parse_resolve_config({"upload": [1]})
    with pytest.raises(OverflowError):
        testing.parse_resolve_config({"timeout_ms": -1})
    with pytest.raises(TypeError, match="argument 'config'"):
        testing.parse_resolve_config({1: 1})


def test_method_signatures():
    for name, signature in [
        ("upload", "($self, volume, source, config=None, ref_name=None, *, progress=None, timeout=None)"),
        ("stage", "($self, volume, source, config=None, *, progress=None, timeout=None)"),
        ("stage_remote", "($self, volume, source, config=None, *, progress=None, timeout=None)"),
        ("commit_staged", "($self, volume, staged, commit_id=None, max_commit_retries=3, ref_name=None, *, timeout=None)"),
        ("remove_files", "($self, volume, paths, max_commit_retries=3, ref_name=None, *, timeout=None)"),
        ("staged_intent", "($self, volume, staged, ref_name=None, removes=None, volume_type=None, *, timeout=None)"),
        ("prepare_files", "($self, source, ref_name=None, *, timeout=None)"),
        ("stage_prepared_files", "($self, volume, prepared, config=None, *, progress=None, timeout=None)"),
        ("resolve_prepared_files", "($self, volume, volume_kind, prepared, config=None, *, progress=None, timeout=None)"),
    ]:
        assert getattr(vn.VolumeNativeClient, name).__text_signature__ == signature, name
    assert vn.VolumeNativeClient.stage_remote.__doc__.endswith("Stage files by reading ranged bytes from signed remote URLs.")
