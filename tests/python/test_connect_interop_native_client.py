"""VolumeNativeClient against the official Connect server for Python (`connectrpc`, its
application generated from our schema): every catalogue method, uploads and downloads, every error
code and error messages that are long, non-ASCII or full of escapes."""

from __future__ import annotations

import pytest
from connectrpc.code import Code
from connectrpc.errors import ConnectError

import _volume_native as vn
from official_connect_peer import OfficialConnectPeer
from test_volume_catalogue import CASES, ordered
from volume_support import pb


@pytest.fixture
def official():
    with OfficialConnectPeer() as peer:
        yield peer


@pytest.fixture
def client(official):
    return vn.VolumeNativeClient(official.url, "tok", commit_author="ann")


def the_only_request(official, method: str):
    (name, message, headers), = official.requests
    assert name == method
    assert headers["content-type"] == "application/proto"
    assert headers["connect-protocol-version"] == "1"
    assert headers["authorization"] == "Bearer tok"
    assert "content-encoding" not in headers
    return message


@pytest.mark.parametrize("method, call, request_message, response, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_catalogue_call(official, client, method, call, request_message, response, expected):
    official.script(method, response)
    assert ordered(call(client)) == ordered(expected)
    assert the_only_request(official, method) == request_message


# Every code the runtime has, by its wire name; unavailable is retried twice, like any answer
# carrying it.
CODES = [code for code in Code]


@pytest.mark.parametrize("code", CODES, ids=[c.value for c in CODES])
def test_every_error_code_reaches_python(official, client, code):
    attempts = 3 if code == Code.UNAVAILABLE else 1
    official.script("GetVolume", *[ConnectError(code, f"{code.value} happened")] * attempts)
    with pytest.raises(vn.VolumeRpcError) as info:
        client.get_volume("data")
    assert info.value.args == (code.value, f"{code.value} happened")
    assert len(official.requests) == attempts


MESSAGES = {
    "empty": "",
    "long": "".join(f"line {i}: the volume is not what it seems. " for i in range(2000)),
    "non-ascii": "Volumen «daten» gehört jemand anderem — ボリューム 🚫📦 é",
    "escapes": 'quote " backslash \\ slash / newline \n tab \t cr \r bell \x07 nul \x00 del \x7f',
    "json lookalikes": '{"code": "not_found", "message": "a decoy"} and \\u00e9 written out',
    "lone surrogate-looking text": "\\ud83d alone",
}


@pytest.mark.parametrize("message", MESSAGES.values(), ids=MESSAGES.keys())
def test_awkward_error_messages_arrive_intact(official, client, message):
    official.script("ListRefs", ConnectError(Code.FAILED_PRECONDITION, message))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.list_refs("data")
    assert info.value.args == ("failed_precondition", message)


def committed(request) -> pb.CommitVersionResponse:
    intent = request.intent
    version = pb.VersionInfo(version_id=41, sequence_number=2, ref=intent.ref or "main",
                             commit_id=intent.commit_id)
    return pb.CommitVersionResponse(status=pb.CommitStatus(
        volume=intent.volume, commit_id=intent.commit_id, result=pb.COMMIT_RESULT_COMMITTED,
        version=version, latest_version=version))


def all_stored(request) -> pb.RequestUploadUrLsResponse:
    return pb.RequestUploadUrLsResponse(urls=[
        pb.UploadUrlItem(object_key=o.object_key, already_exists=True) for o in request.objects])


def test_an_upload_whose_objects_the_service_holds_commits_through_the_official_server(official, client):
    official.script("RequestUploadURLs", all_stored)
    official.script("CommitVersion", committed)
    statuses = client.upload("data", [("docs/a.txt", b"alpha"), ("b.bin", bytes(range(256)) * 40)])
    assert [(s["result"], s["version"]["version_id"]) for s in statuses] == [("committed", 41)]
    names = [name for name, _, _ in official.requests]
    assert names == ["RequestUploadURLs", "CommitVersion"]
    (_, commit, _), = [r for r in official.requests if r[0] == "CommitVersion"]
    assert commit.intent.volume.name == "data" and commit.intent.author == "ann"
    paths = sorted(u.path for u in commit.intent.path_deltas.upserts)
    assert paths == ["b.bin", "docs/a.txt"]


def test_removing_files_commits_through_the_official_server(official, client):
    official.script("CommitVersion", committed)
    status = client.remove_files("data", [("old", True)])
    assert status["result"] == "committed"
    (_, commit, _), = official.requests
    assert [(r.path, r.recursive) for r in commit.intent.path_deltas.removes] == [("old", True)]


def test_downloads_of_inline_files_through_the_official_server(official, client, tmp_path):
    data = "inline content ✓\n".encode() * 10
    info = pb.FileInfo(path="notes.txt", size=len(data), kind=1, mode=0o100644)
    official.script("GetFile", pb.GetFileResponse(file=info, inline_data=data),
                    pb.GetFileResponse(file=info, inline_data=data))
    assert client.download_bytes("data", "notes.txt") == data
    client.download_to_file("data", "notes.txt", tmp_path / "copy.txt")
    assert (tmp_path / "copy.txt").read_bytes() == data
    requests = [message for _, message, _ in official.requests]
    assert [(r.volume.name, r.path) for r in requests] == [("data", "notes.txt")] * 2
