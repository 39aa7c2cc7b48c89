"""The local platform as a whole: credentials, Connect error answers, restarts, concurrency."""

from __future__ import annotations

import concurrent.futures
import json
import subprocess
import sys
import uuid
from pathlib import Path

import httpx
import pytest

from vireo_devserver.client import VolumeApi

ROOT = Path(__file__).resolve().parents[2]

SERVICE = "/vireo.volume.v2.VolumeService/"


@pytest.fixture
def server(devserver):
    devserver.settings(volume_tokens=[])
    yield devserver
    devserver.settings(volume_tokens=[], user="dev-user", environment_id="dev-env")


@pytest.mark.parametrize("authorization, accepted", [
    (None, False),
    ("Basic abc", False),
    ("Bearer", False),
    ("Bearer wrong", False),
    ("Bearer right", True),
    ("bearer right", True),
])
def test_bearer_tokens_are_checked(server, authorization, accepted):
    server.settings(volume_tokens=["right"])
    headers = {"content-type": "application/proto"}
    if authorization is not None:
        headers["authorization"] = authorization
    resp = httpx.post(server["volume_endpoint"] + SERVICE + "ListVolumes", content=b"",
                      headers=headers)
    if accepted:
        assert resp.status_code == 200
    else:
        assert resp.status_code == 401 and resp.json()["code"] == "unauthenticated"
    who = httpx.get(server["volume_endpoint"] + "/v1/who-am-i", headers={
        k: v for k, v in headers.items() if k == "authorization"})
    assert who.status_code == (200 if accepted else 401)


def test_who_am_i_and_recorded_platform_headers(server):
    server.settings(user="ada", environment_id="env-7")
    server.clear_requests()
    resp = httpx.get(server["volume_endpoint"] + "/v1/who-am-i",
                     headers={"authorization": "Bearer s3cr3t-value", "x-vireo-env-id": "env-7",
                              "x-vireo-server": "go-api"})
    assert resp.json() == {"user": "ada", "environment_id": "env-7"}
    (entry,) = server.requests("who-am-i")
    assert entry["headers"] == {"x-vireo-env-id": "env-7", "x-vireo-server": "go-api"}
    assert entry["authorization"]["scheme"] == "Bearer"
    assert "s3cr3t" not in json.dumps(entry)


@pytest.mark.parametrize("method, path, body, headers, status, code", [
    ("POST", SERVICE + "NoSuchMethod", b"", {}, 404, "unimplemented"),
    ("GET", SERVICE + "ListVolumes", None, {}, 405, "unimplemented"),
    ("POST", SERVICE + "ListVolumes", b"\xff\xff\xff", {}, 400, "invalid_argument"),
    ("POST", SERVICE + "ListVolumes", b"", {"content-type": "text/plain"}, 415, "unimplemented"),
    ("POST", SERVICE + "ListVolumes", b"", {"connect-protocol-version": "2"}, 400,
     "invalid_argument"),
    ("POST", SERVICE + "ListVolumes", b"", {"connect-timeout-ms": "1" + "0" * 400}, 400,
     "invalid_argument"),
    ("POST", SERVICE + "ListVolumes", b"", {"connect-timeout-ms": "-5"}, 400,
     "invalid_argument"),
    ("POST", SERVICE + "CommitVersion", b"", {}, 400, "invalid_argument"),  # no intent
    ("POST", SERVICE + "GetVolume", b"", {}, 400, "invalid_argument"),  # names no volume
])
def test_bad_requests_get_connect_errors(server, method, path, body, headers, status, code):
    h = {"content-type": "application/proto", "authorization": "Bearer t", **headers}
    resp = httpx.request(method, server["volume_endpoint"] + path, content=body, headers=h)
    assert resp.status_code == status
    assert resp.headers["content-type"].startswith("application/json")
    assert resp.json()["code"] == code and "Traceback" not in resp.text


def test_error_messages_travel_as_utf8(server):
    name = "ボリューム-🚫"
    resp = httpx.post(server["volume_endpoint"] + SERVICE + "ListRefs",
                      content=VolumeApi(server["volume_endpoint"]).pb.ListRefsRequest(
                          volume={"name": name}).SerializeToString(),
                      headers={"content-type": "application/proto", "authorization": "Bearer t"})
    assert resp.status_code == 404
    assert resp.headers["content-type"] == "application/json"  # UTF-8, as JSON always is
    assert f"volume {name} not found".encode() in resp.content and b"\\u" not in resp.content


def test_endpoints_with_a_path_prefix_reach_the_service(server):
    api = VolumeApi(server["volume_endpoint"] + "/api/v2")
    name = "prefixed-" + uuid.uuid4().hex[:8]
    assert api.create_volume(name).name == name
    who = httpx.get(server["volume_endpoint"] + "/api/v1/who-am-i",
                    headers={"authorization": "Bearer t"})
    assert who.json()["user"] == "dev-user"


def test_json_codec_is_accepted(server):
    name = "json-" + uuid.uuid4().hex[:8]
    resp = httpx.post(server["volume_endpoint"] + SERVICE + "CreateVolume",
                      json={"name": name, "volumeKind": "VOLUME_KIND_SOURCE_CODE"},
                      headers={"authorization": "Bearer t"})
    assert resp.status_code == 200 and resp.json()["volume"]["name"] == name


def test_json_fields_this_schema_does_not_know_are_skipped(server):
    # As in the binary form: a caller built from a newer schema is read as far as this one goes.
    name = "json-newer-" + uuid.uuid4().hex[:8]
    resp = httpx.post(server["volume_endpoint"] + SERVICE + "CreateVolume",
                      json={"name": name, "fieldFromTheFuture": {"x": [1, 2]}},
                      headers={"authorization": "Bearer t"})
    assert resp.status_code == 200, resp.text
    assert resp.json()["volume"]["name"] == name


def test_concurrent_commits_to_one_ref_all_land_in_sequence(server):
    api = VolumeApi(server["volume_endpoint"])
    name = "race-" + uuid.uuid4().hex[:8]
    api.create_volume(name)
    content = api.chunked_file(name, b"x")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        statuses = list(pool.map(lambda i: api.commit(name, [(f"f{i}", content)]), range(24)))
    sequences = sorted(s.version.sequence_number for s in statuses)
    assert sequences == list(range(1, 25))
    parents = {s.version.parent_id for s in statuses if s.version.HasField("parent_id")}
    assert len(parents) == 23  # a chain, never two commits on one parent
    assert len(api.list_all(name)) == 24


def test_restart_keeps_volumes_objects_and_urls(devserver_factory, tmp_path):
    first = devserver_factory(data_dir=tmp_path / "state")
    api = VolumeApi(first["volume_endpoint"])
    api.create_volume("kept", kind=1)
    data = b"persistent" * 1000
    status = api.commit("kept", [("dir/file", api.chunked_file("kept", data))], commit_id="c1")
    first.restart()
    api = VolumeApi(first["volume_endpoint"])
    assert api.read_file("kept", "dir/file") == data
    assert [f.path for f in api.list_all("kept")] == ["dir", "dir/file"]
    again = api.commit("kept", [("other", api.chunked_file("kept", b"y"))], commit_id="c1")
    assert again.version == status.version  # idempotency survives the restart
    listed = api.call("ListVolumes", api.pb.ListVolumesRequest()).volumes
    assert [(v.name, v.volume_kind) for v in listed] == [("kept", 1)]


def test_a_data_directory_serves_one_server_at_a_time(devserver_factory, tmp_path):
    devserver_factory(data_dir=tmp_path / "shared")
    with pytest.raises(RuntimeError, match="exited with 2"):
        devserver_factory(data_dir=tmp_path / "shared")


def test_command_line_prints_endpoints_as_one_json_line(tmp_path):
    env_path = str(ROOT / "devserver")
    proc = subprocess.Popen([sys.executable, "-m", "vireo_devserver", "--data-dir",
                             str(tmp_path / "cli"), "--user", "cli-user"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env={"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin"})
    try:
        endpoints = json.loads(proc.stdout.readline())
        assert endpoints["user"] == "cli-user"
        assert endpoints["volume_endpoint"].startswith("http://127.0.0.1:")
        who = httpx.get(endpoints["volume_endpoint"] + "/v1/who-am-i",
                        headers={"authorization": "Bearer t"})
        assert who.json()["user"] == "cli-user"
    finally:
        proc.terminate()
        assert proc.wait(10) == 0
