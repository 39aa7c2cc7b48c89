"""A tour of the native core against the local platform.

Starts the platform on loopback (remote calls with service authentication switched on, the auth
service, the volume service and the object store), then uses the extension the way the SDK does:
remote calls direct and queued, the volume catalogue, uploading and downloading a directory tree
with a progress bar, and notebook source selection.

    python examples/demo.py [--data-dir DIR]     # DIR keeps the platform's volumes between runs
"""

from __future__ import annotations

import argparse
import inspect
import os
import sys
import tempfile
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))
sys.path.insert(0, str(ROOT / "examples"))

import vireocompute._native as native  # noqa: E402
from notebook_demo import show_notebook_plan  # noqa: E402
from vireo_devserver.client import VolumeApi  # noqa: E402
from vireo_devserver.launcher import launch  # noqa: E402


def heading(text: str) -> None:
    print(f"\n== {text} ==")


def show_module() -> None:
    heading("what vireocompute._native offers")
    for name, value in vars(native).items():
        if name.startswith("__"):
            continue
        if isinstance(value, type) and issubclass(value, BaseException):
            print(f"  exception {name}")
            continue
        kind = "class" if isinstance(value, type) else "function"
        try:
            signature = str(inspect.signature(value))
        except (TypeError, ValueError):
            signature = ""
        print(f"  {kind:9} {name}{signature}")


def auth_settings(server) -> dict:
    """The service-auth settings exactly as the SDK gets them: from the environment."""
    heading("service auth context from the environment")
    os.environ.update({
        "VIREO_REMOTE_AUTH_EXCHANGE_TOKEN": server["exchange_token"],
        "VIREO_API_SERVER": server["auth_endpoint"] + "/",
        "VIREO_ENVIRONMENT_ID": server["environment_id"],
        "VIREO_GRPC_ENGINE": server["grpc_endpoint"],
    })
    context = native.resolve_service_auth_context()
    print("  " + str({**context, "exchange_token": "<redacted>"}))
    return context


def remote_calls(server, context: dict) -> None:
    heading("remote calls (gRPC, service auth on)")
    engine = context["grpc_engine"]
    endpoint = ("https://" if engine["use_tls"] else "http://") + engine["target"]
    client = native.RemoteCallClient(
        endpoint,
        metadata=[("x-demo", "readme")],
        auth_endpoint=context["auth_endpoint"],
        exchange_token=context["exchange_token"],
        requested_permissions=context["requested_permissions"],
    )
    chunks = client.call_ipc("echo", b"hello from the native core")
    print(f"  call_ipc('echo') -> {chunks}")
    call_id = client.enqueue("chunks:3", b"abcdefghi")
    print(f"  enqueue('chunks:3') -> call id {call_id}")
    print(f"  get_result_chunks -> {client.get_result_chunks(call_id)}")
    failing = client.enqueue("fail:the input was not valid", b"")
    try:
        client.get_result_chunks(failing)
    except RuntimeError as error:
        print(f"  a failed call raises {type(error).__name__}: {error}")
    polled = client.poll_next(client.enqueue("sleep:200", b"later"))
    print(f"  poll_next right after enqueue -> status {polled['status_name']!r}, cursor {polled['cursor']!r}")
    print(f"  purge_all -> {client.purge_all()}")
    try:
        native.RemoteCallClient(endpoint).call_ipc("echo", b"x")
    except native.RemoteCallStatusError as error:
        print(f"  without a working token the service refuses: RemoteCallStatusError{error.args}")


def volumes(server) -> None:
    heading("volume catalogue")
    client = native.VolumeNativeClient(server["volume_endpoint"], "demo-token", env_id=server["environment_id"])
    name = f"demo-{uuid.uuid4().hex[:8]}"
    created = client.create_volume(name)
    print(f"  create_volume({name!r}) -> {created}")
    # Put two small files in with the platform's own plain client, then read them back natively.
    api = VolumeApi(server["volume_endpoint"])
    pb = api.pb
    api.commit(name, upserts=[
        (path, pb.ContentRef(inline=pb.InlineFileContent(data=data)))
        for path, data in [("README.txt", b"hello volumes\n"), ("data/numbers.csv", b"1,2,3\n")]
    ])
    listing = client.list_files(name)
    print(f"  list_files -> {listing}")
    print(f"  get_volume -> {client.get_volume(name)}")
    print(f"  list_refs -> {client.list_refs(name)}")
    client.delete_volume(name)
    try:
        client.get_volume(name)
    except native.VolumeRpcError as error:
        print(f"  after delete_volume: VolumeRpcError{error.args}")


class ProgressBar:
    """A progress callable: one text line redrawn in place, ended by `finish`."""

    def __init__(self, label: str, width: int = 30):
        self.label = label
        self.width = width
        self.last: dict = {}

    def __call__(self, values: dict) -> None:
        self.last = values
        total = values["bytes_total"]
        if total:
            fraction = values["bytes_done"] / total
        else:  # nothing known yet, or only empty files
            fraction = 1.0 if values["files_total"] and values["files_done"] == values["files_total"] else 0.0
        filled = int(fraction * self.width)
        bar = "#" * filled + "." * (self.width - filled)
        print(f"\r  {self.label:9} [{bar}] {values['files_done']}/{values['files_total']} files "
              f"{values['bytes_done']}/{total} bytes", end="", flush=True)

    def finish(self) -> dict:
        print()
        return self.last


def make_tree(root: Path) -> dict[str, bytes]:
    """A small directory tree of text and binary files, some of them the same content."""
    contents = {
        "README.md": b"# demo data\n",
        "notes/todo.txt": b"upload, list, re-upload, download\n",
        "notes/copy.txt": b"upload, list, re-upload, download\n",
        "data/numbers.csv": b"".join(b"%d,%d\n" % (i, i * i) for i in range(2000)),
        "data/blob.bin": os.urandom(300_000),
        "data/large.bin": os.urandom(5 * 1024 * 1024),  # more than one chunk
        "empty": b"",
    }
    for name, data in contents.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return contents


def walk_files(client, volume: str, path: str = ""):
    """Every regular file of the volume's tip, directory by directory (kind 1 file, 2 directory)."""
    for entry in client.list_files(volume, path or None)["files"]:
        if entry["kind"] == 2:
            yield from walk_files(client, volume, entry["path"])
        elif entry["kind"] == 1:
            yield entry


def transfers(server) -> None:
    heading("uploading and downloading a directory tree")
    client = native.VolumeNativeClient(server["volume_endpoint"], "demo-token", env_id=server["environment_id"])
    name = f"tree-{uuid.uuid4().hex[:8]}"
    client.create_volume(name)
    with tempfile.TemporaryDirectory() as scratch:
        source = Path(scratch) / "source"
        contents = make_tree(source)
        bar = ProgressBar("upload")
        [status] = client.upload(name, source, progress=bar)
        done = bar.finish()
        print(f"  commit: result {status['result']!r}, commit id {status['commit_id']!r}, "
              f"version {status['version']['version_id']}")
        print(f"  uploaded {done['files_done']} files, {done['bytes_done']} bytes, "
              f"{done['objects_skipped']} objects already stored")
        for entry in walk_files(client, name):
            print(f"    {entry['path']:18} {entry['size']:>9} bytes")

        bar = ProgressBar("re-upload")
        client.upload(name, source, progress=bar)
        again = bar.finish()
        print(f"  re-upload unchanged: {again['objects_skipped']} objects already stored, nothing transferred")

        target = Path(scratch) / "copy"
        bar = ProgressBar("download")
        client.download_to_directory(name, target, progress=bar)
        fetched = bar.finish()
        same = all((target / path).read_bytes() == data for path, data in contents.items())
        print(f"  downloaded {fetched['files_done']} files, {fetched['bytes_done']} bytes; "
              f"byte for byte identical: {same}")
        if not same:
            raise SystemExit("the downloaded tree differs from the uploaded one")
    client.delete_volume(name)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", help="keep the local platform's data here")
    options = parser.parse_args()
    show_module()
    print("\nstarting the local platform ...")
    with launch(data_dir=options.data_dir, args=["--auth-required"]) as server:
        print(f"  endpoints: grpc {server['grpc_endpoint']}, volumes {server['volume_endpoint']}")
        context = auth_settings(server)
        remote_calls(server, context)
        volumes(server)
        transfers(server)
    heading("notebook source selection")
    show_notebook_plan()
    print("\ndemo finished")


if __name__ == "__main__":
    main()
