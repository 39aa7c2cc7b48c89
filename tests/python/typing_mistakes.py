# pyright: strict
"""Wrong uses of both extension modules. tests/python/test_typing.py requires mypy --strict and
pyright to report an error on every line marked `# wrong:` and on no other line. Never run."""

from __future__ import annotations

import _volume_native as vn
import vireocompute._native as native


def remote_calls(client: native.RemoteCallClient) -> None:
    native.RemoteCallClient(endpoint=8080)  # wrong: the endpoint is a str
    client.call_ipc("echo", "text")  # wrong: the input is bytes
    client.enqueue("echo", b"", metadata=[("key",)])  # wrong: metadata items are (key, value)
    client.poll_next("call-1", poll_count=None)  # wrong: the poll count is an int
    client.call_ipc("echo", b"", None, 5.0)  # wrong: the timeout is keyword-only
    client.purge_all(timeout="5")  # wrong: a timeout is a number of seconds
    name: int = client.poll_next("call-1")["status_name"]  # wrong: a status name is a str
    if client.poll_next("call-1")["status_name"] == "done":  # wrong: no status is called "done"
        return
    context = native.resolve_service_auth_context()
    print(context["auth_endpoint"])  # wrong: there is no context without an exchange token
    try:
        client.get_result_chunks("call-1")
    except native.RemoteCallStatusError as error:
        code: str = error.args[0]  # wrong: the status code is an int
        print(name, code)


def volumes(client: vn.VolumeNativeClient) -> None:
    vn.VolumeNativeClient("http://127.0.0.1:1")  # wrong: the token is required
    client.create_volume("v", volume_type="source")  # wrong: the only volume type is "source_code"
    wrong_code: int = vn.VolumeRpcError("not_found", "gone").code  # wrong: a volume error code is a str
    client.upload("v", [("a.txt", 5)])  # wrong: content is bytes or a path
    client.upload("v", "dir", config={"chunk_sise": 1})  # wrong: no such upload config key
    client.stage("v", [("a.txt", b"a", {"mode": "0644"})])  # wrong: a mode is an int
    size: str = client.list_files("v")["files"][0]["size"]  # wrong: a size is an int
    if client.commit_staged("v", vn.StagedFiles())["result"] == "done":  # wrong: not a commit result
        return
    client.commit_staged("v", [])  # wrong: staged files come from stage()
    client.download_bytes("v", "a.txt", config={"concurrency": 2})  # wrong: no such download config key
    native.configure_volume_client_logging("verbose")  # wrong: not a level name
    try:
        client.delete_volume("v")
    except vn.VolumeRpcError as error:
        code, message, extra = error.args  # wrong: the args are (code, message)
        print(size, code, message)
