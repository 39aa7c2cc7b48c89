"""A tour of the native core against the local platform.

Starts the platform on loopback (remote calls with service authentication switched on, the auth
service, the volume service and the object store), then uses the extension the way the SDK does:
remote calls direct and queued (and purged from the queue), the volume catalogue, uploading a
directory tree with a progress bar, listing it recursively with its file modes, and downloading it,
and notebook source selection. Errors the demo provokes on purpose are caught and printed as
"expected error, ...".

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
    except RuntimeError as error:  # a failed remote function: plain RuntimeError, "remote call failed: ..."
        print(f"  expected error, the function failed: {error!r}")

    # Purging removes calls that wait in the queue. The local platform's queue is paused (an admin
    # switch of the platform, not of the client) so that the calls are still waiting when purged.
    server.settings(queue_paused=True)
    try:
        waiting = [client.enqueue("repeat:2", b"never run") for _ in range(3)]
        polled = client.poll_next(waiting[0])
        print(f"  enqueue('repeat:2') x3 into a paused queue; poll_next -> status {polled['status_name']!r}")
        print(f"  purge_function('repeat:2') -> {client.purge_function('repeat:2')}")
        polled = client.poll_next(waiting[0], polled["cursor"], polled["poll_count"])
        print(f"  poll_next of a purged call -> status {polled['status_name']!r}, "
              f"error_message {polled['error_message']!r}")
        for function in ("echo", "echo", "chunks:2"):
            client.enqueue(function, b"never run")
        removed = client.purge_all()
        print(f"  enqueue('echo') x2 and enqueue('chunks:2'); purge_all -> {dict(sorted(removed.items()))}")
    finally:
        server.settings(queue_paused=False)

    try:
        native.RemoteCallClient(endpoint).call_ipc("echo", b"x")
    except native.RemoteCallStatusError as error:  # args: (gRPC status code, message)
        print(f"  expected error, no working token without the exchange token: {error!r}")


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
    print(f"  list_files (one directory level) -> {listing}")
    print(f"  get_volume -> {client.get_volume(name)}")
    print(f"  list_refs -> {client.list_refs(name)}")
    client.delete_volume(name)
    print(f"  delete_volume({name!r})")
    try:
        client.get_volume(name)
    except native.VolumeRpcError as error:  # args: (Connect error code, message)
        print(f"  expected error, the volume is gone: {error!r}")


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
    """A small directory tree of text and binary files, some of them the same content, one of them
    private (mode 600) and one executable (mode 755)."""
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
        (root / name).chmod({"notes/todo.txt": 0o600, "data/numbers.csv": 0o755}.get(name, 0o644))
    return contents


def walk(client, volume: str, path: str = ""):
    """Every entry of the volume's tip, directories first listed then walked into: `list_files`
    lists one directory level (kind 1 is a regular file, 2 a directory)."""
    for entry in client.list_files(volume, path or None)["files"]:
        yield entry
        if entry["kind"] == 2:
            yield from walk(client, volume, entry["path"])


def show_tree(client, volume: str) -> None:
    print("  recursive listing (list_files, walking into each directory):")
    for entry in walk(client, volume):
        mode = entry.get("mode")  # permission bits; left out when the volume holds none
        shown = f"{mode:#o}" if mode is not None else "-"
        if entry["kind"] == 2:
            print(f"    {entry['path'] + '/':18} {'directory':>15}  mode {shown}")
        else:
            print(f"    {entry['path']:18} {entry['size']:>9} bytes  mode {shown}")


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
        show_tree(client, name)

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
