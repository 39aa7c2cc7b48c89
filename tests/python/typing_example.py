# pyright: strict
"""Typed use of both extension modules, the way an SDK engineer writes it.

tests/python/test_typing.py checks this file with `mypy --strict` and with pyright in strict mode
(it must stay free of errors, with no `Any` and no casts), and also runs it against the local
platform: every result a function reports is compared with the stub's description of its type,
so the stubs must both type-check real code and say what the calls really return.

Each tour returns (type, value) pairs: the type the checkers inferred for the value, written as
an expression over the stubs' names (a TypedDict such as "_CommitStatus", or "tuple[int, str]").
"""

from __future__ import annotations

import uuid
from pathlib import Path

import _volume_native as vn
import vireocompute._native as native

Checked = list[tuple[str, object]]


def remote_call_tour(endpoint: str) -> Checked:
    client = native.RemoteCallClient(endpoint, metadata=[("x-example", "typed")], initial_poll_delay_ms=10,
                                     max_poll_delay_ms=100, poll_backoff_multiplier=1.5)
    checked: Checked = []
    chunks: list[bytes] = client.call_ipc("echo", b"typed", metadata=[("x-one-call", "1")])
    assert chunks == [b"typed"]
    call_id: str = client.enqueue("chunks:2", b"abcd")
    polled = client.poll_next(call_id)
    received: list[bytes] = list(polled["chunks"])
    for _ in range(200):
        if polled["status_name"] not in ("pending", "running", "unspecified"):
            break
        polled = client.poll_next(call_id, polled["cursor"], poll_count=polled["poll_count"])
        received += polled["chunks"]
    checked.append(("_PollNextResult", polled))
    assert polled["status_name"] == "completed" and polled["error_message"] is None, polled
    assert received == client.get_result_chunks(call_id) == [b"ab", b"cd"]
    removed: int = client.purge_function("nothing-queued")
    per_function: dict[str, int] = client.purge_all()
    assert removed == 0 and sum(per_function.values()) >= 0

    try:
        client.call_ipc("status:9:not now", b"", timeout=30.0)
    except native.RemoteCallStatusError as error:
        code, message = error.args
        checked.append(("tuple[int, str]", (code, message)))
        assert (error.code, error.message) == (code, message)
    try:
        client.call_ipc("status:5:no such thing", b"")
    except native.RemoteCallNotFoundError as error:
        (text,) = error.args
        checked.append(("str", text))
        not_found: int = error.code
        assert not_found == 5
    with native.RemoteCallClient(endpoint) as scoped:
        assert scoped.call_ipc("echo", b"x", timeout=5) == [b"x"]
    scoped.close()
    return checked


def service_auth_tour() -> Checked:
    context = native.resolve_service_auth_context()
    if context is None:
        return []
    permissions: list[int] = context["requested_permissions"]
    engine = context["grpc_engine"]
    if engine is not None:
        scheme = "https" if engine["use_tls"] else "http"
        assert f"{scheme}://{engine['target']}"
    assert context["auth_endpoint"] and context["environment_id"] and permissions
    return [("_ServiceAuthContext", context)]


def file_modes(client: vn.VolumeNativeClient, volume: str, path: str = "") -> dict[str, str]:
    """Every entry under `path`, directories walked recursively, with its mode in octal."""
    modes: dict[str, str] = {}
    listing = client.list_files(volume, path or None)
    for entry in listing["files"]:
        mode = entry.get("mode")
        modes[entry["path"]] = "-" if mode is None else oct(mode)
        if entry["kind"] == 2:
            modes.update(file_modes(client, volume, entry["path"]))
    return modes


def volume_tour(endpoint: str, token: str, scratch: Path) -> Checked:
    progress_seen: list[int] = []
    client = vn.VolumeNativeClient(endpoint, token, commit_author="typed example", extra_headers=[("x-example", "1")],
                                   token_refresher=lambda: token)
    name = "typed-" + uuid.uuid4().hex[:10]
    checked: Checked = []
    created = client.create_volume(name)
    if "volume" in created:
        checked.append(("_VolumeInfo", created["volume"]))

    source = scratch / "source"
    (source / "docs").mkdir(parents=True)
    (source / "docs" / "guide.txt").write_bytes(b"read me\n")
    (source / "run.sh").write_bytes(b"#!/bin/sh\n")
    (source / "run.sh").chmod(0o755)
    statuses = client.upload(name, source, config={"chunk_size": 1 << 20, "file_concurrency": 2},
                             progress=lambda values: progress_seen.append(values["bytes_done"]))
    for status in statuses:
        checked.append(("_CommitStatus", status))
        assert status["result"] == "committed"
    assert progress_seen

    staged = client.stage(name, [("inline.txt", b"inline", {"mode": 0o100600, "updated_at_ms": 1_700_000_000_000})])
    staged.extend(client.stage(name, [("more.bin", bytearray(b"\x00\x01")), ("guide-copy.txt", source / "docs" / "guide.txt", None)]))
    assert len(staged) == 3
    committed = client.commit_staged(name, staged, ref_name=None)
    checked.append(("_CommitStatus", committed))
    version = committed.get("version")
    assert version is not None
    checked.append(("_VersionInfo", version))

    checked.append(("_GetVolumeResult", client.get_volume(name)))
    checked.append(("_GetVolumeResult", client.get_volume(name, version_id=version["version_id"])))
    checked.append(("_ListVolumesResult", client.list_volumes(limit=5, name_prefix=name)))
    checked.append(("_ListVersionsResult", client.list_volume_versions(name, limit=10)))
    listing = client.list_files(name)
    checked.append(("_ListFilesResult", listing))
    modes = file_modes(client, name)
    assert modes["docs/guide.txt"] != "-" and modes["run.sh"].endswith("755"), modes
    checked.append(("_CommitStatusResult", client.get_commit_status(name, committed["commit_id"])))

    fork = client.create_ref(name, "fork", version["version_id"])
    checked.append(("_CreateRefResult", fork))
    for ref in client.list_refs(name):
        checked.append(("_RefInfo", ref))
        parent: int | None = ref["parent_version_id"]
        assert parent is None or parent >= 0

    prepared = client.prepare_files(source)
    assert prepared.ref_name == "main" and len(prepared) == 2 and prepared.commit_id
    sources = name + "-src"  # a source-code volume, created by the resolution
    resolved = client.resolve_prepared_files(sources, "source_code", prepared,
                                             config={"poll_interval_ms": 50, "upload": {"batch_size": 10}})
    checked.append(("_VersionInfo", resolved))
    assert resolved["commit_id"] == prepared.commit_id
    client.delete_volume(sources)
    intent: bytes = client.staged_intent(name, client.stage_prepared_files(name, prepared), removes=[("old", True)],
                                         volume_type="source_code")
    assert intent

    data: bytes = client.download_bytes(name, "inline.txt", config={"chunk_concurrency": 2})
    assert data == b"inline"
    client.download_to_file(name, "run.sh", scratch / "run-copy.sh", version_id=version["version_id"])
    client.download_to_directory(name, str(scratch / "copy"),
                                 progress=lambda values: progress_seen.append(values["files_done"]))
    checked.append(("_CommitStatus", client.remove_files(name, [("docs", True)], max_commit_retries=2)))
    client.delete_ref(name, "fork")

    client.delete_volume(name)
    try:
        client.get_volume(name)
    except vn.VolumeRpcError as error:
        code, message = error.args
        checked.append(("tuple[str, str]", (code, message)))
    return checked


def route_volume_logs(verbose: bool) -> bool:
    """Not run by the tests: installing the process-wide native logger is a one-time act."""
    return native.configure_volume_client_logging("DEBUG" if verbose else "warning", logger_name="example.volumes")
