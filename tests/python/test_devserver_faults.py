"""Fault injection of the local platform: scripted answers, random failures, resets."""

from __future__ import annotations

import os

import blake3
import httpx
import pytest

from vireo_devserver.client import ConnectCallError


@pytest.fixture
def server(devserver):
    devserver.clear_faults()
    yield devserver
    devserver.clear_faults()


def volume_call(api, vol):
    return api.call("GetVolume", api.pb.GetVolumeRequest(volume=api.ref(vol)))


def test_scripted_answer_with_retry_after_is_used_once(server, api, vol):
    server.add_faults({"route": "GetVolume", "status": 503, "retry_after": "7",
                       "json": {"code": "unavailable", "message": "busy"}})
    resp = httpx.post(server["volume_endpoint"] + "/vireo.volume.v2.VolumeService/GetVolume",
                      content=api.pb.GetVolumeRequest(volume=api.ref(vol)).SerializeToString(),
                      headers={"content-type": "application/proto", "authorization": "Bearer t"})
    assert resp.status_code == 503 and resp.headers["retry-after"] == "7"
    assert resp.json() == {"code": "unavailable", "message": "busy"}
    assert volume_call(api, vol).volume.name == vol
    rule = server.faults()["rules"][0]
    assert (rule["seen"], rule["applied"], rule["times"]) == (1, 1, 1)


def test_skip_and_times_pick_which_requests_fail(server, api, vol):
    server.add_faults({"route": "POST /vireo.volume.v2.VolumeService/GetVolume", "skip": 1,
                       "times": 2, "status": 500, "body": "boom"})
    outcomes = []
    for _ in range(4):
        try:
            volume_call(api, vol)
            outcomes.append("ok")
        except ConnectCallError as e:
            outcomes.append(e.status)
    assert outcomes == ["ok", 500, 500, "ok"]


def test_failure_rate_applies_only_to_its_routes(server, api, vol):
    server.set_faults({"failure_rate": 1.0, "failure_routes": ["PUT /objects/*"], "seed": 1})
    data = b"never stored"
    h = blake3.blake3(data).hexdigest()
    url = api.upload_urls(vol, [(f"{h[:2]}/{h}", h, len(data), 1)])[0].signed_upload_uri
    assert httpx.put(url, content=data).status_code == 503
    assert volume_call(api, vol).volume.name == vol


@pytest.mark.parametrize("route", ["GET /objects/*", "ListVolumes"])
def test_reset_cuts_an_answer_mid_body(server, api, vol, route):
    data = os.urandom(256 * 1024)
    api.commit(vol, [("f", api.chunked_file(vol, data))])
    url = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref(vol), path="f")
                   ).chunked.chunks[0].signed_download_uri
    server.add_faults({"route": route, "reset": True, "reset_after_bytes": 10})
    with pytest.raises(httpx.TransportError):
        if route == "ListVolumes":
            httpx.post(server["volume_endpoint"] + "/vireo.volume.v2.VolumeService/ListVolumes",
                       content=b"", headers={"content-type": "application/proto",
                                             "authorization": "Bearer t"})
        else:
            httpx.get(url)
    assert httpx.get(url).content == data  # the rule was used up


def test_reset_cuts_an_upload_and_nothing_is_stored(server, api, vol):
    data = os.urandom(1024 * 1024)
    h = blake3.blake3(data).hexdigest()
    url = api.upload_urls(vol, [(f"{h[:2]}/{h}", h, len(data), 1)])[0].signed_upload_uri
    server.add_faults({"route": "PUT /objects/*", "reset": True})
    with pytest.raises(httpx.TransportError):
        httpx.put(url, content=data)
    assert not api.upload_urls(vol, [(f"{h[:2]}/{h}", h, len(data), 1)])[0].already_exists
    assert httpx.put(url, content=data).status_code == 200


def test_scripted_protobuf_answer(server, api, vol):
    import base64
    status = api.pb.CommitStatus(commit_id="scripted", result=3)
    body = api.pb.CommitVersionResponse(status=status).SerializeToString()
    server.add_faults({"route": "CommitVersion", "status": 200, "content_type": "application/proto",
                       "body_base64": base64.b64encode(body).decode()})
    got = api.commit(vol, [("f", api.chunked_file(vol, b"x"))])
    assert (got.commit_id, got.result) == ("scripted", 3)
    assert api.commit(vol, [("f", api.chunked_file(vol, b"x"))]).result == 2


def test_scripted_content_type_header_sets_the_answers_type(server, api, vol):
    server.add_faults({"route": "GetVolume", "status": 502, "body": "<html>",
                       "headers": {"content-type": "text/html", "x-extra": "1"}})
    resp = httpx.post(server["volume_endpoint"] + "/vireo.volume.v2.VolumeService/GetVolume",
                      content=b"", headers={"content-type": "application/proto"})
    assert (resp.status_code, resp.text) == (502, "<html>")
    assert resp.headers["content-type"].startswith("text/html")
    assert resp.headers["x-extra"] == "1"


def test_delay_only_rule_lets_the_request_through(server, api, vol):
    server.add_faults({"route": "GetVolume", "delay_ms": 5})
    assert volume_call(api, vol).volume.name == vol
    assert server.faults()["rules"][0]["applied"] == 1


@pytest.mark.parametrize("config", [
    {"rules": [{"status": 500}]},  # no route
    {"rules": [{"route": "x", "bogus": 1}]},
    {"failure_rate": 2},
    {"rules": [{"route": "x", "times": "many"}]},
    {"rules": [{"route": "x", "status": 42}]},
    {"rules": [{"route": "x", "headers": ["a"]}]},
    {"rules": [{"route": "x", "delay_ms": -1}]},
    {"latency_ms": "inf"},
    {"failure_status": 42},
    {"failure_routes": "*"},
    {"rules": [{"route": "x"}], "seed": [1]},  # refused whole: no rule is installed either
])
def test_invalid_fault_configurations_are_refused(server, config):
    with pytest.raises(Exception) as e:
        server.set_faults(config)
    assert "400" in str(e.value)
    assert server.faults()["rules"] == []


def object_url(api, vol, data):
    h = blake3.blake3(data).hexdigest()
    return api.upload_urls(vol, [(f"{h[:2]}/{h}", h, len(data), 1)])[0].signed_upload_uri


def test_random_mix_is_seeded_weighted_and_counted(server, api, vol):
    mix = [{"weight": 2, "status": 503}, {"weight": 1, "status": 429, "retry_after": "3"},
           {"weight": 1, "status": 403}]
    config = {"random_faults": [{"routes": ["PUT /objects/*"], "rate": 1.0, "mix": mix}],
              "seed": 5}
    url = object_url(api, vol, b"never stored")

    def answers():
        server.set_faults(config)
        got = []
        for _ in range(40):
            resp = httpx.put(url, content=b"never stored")
            got.append((resp.status_code, resp.headers.get("retry-after"), resp.json()["code"]))
        return got

    first = answers()
    assert first == answers()  # the seed fixes the sequence
    assert set(first) == {(503, None, "unavailable"), (429, "3", "resource_exhausted"),
                          (403, None, "permission_denied")}
    assert volume_call(api, vol).volume.name == vol  # outside the group's routes
    group = server.faults()["random_faults"][0]
    assert (group["seen"], group["applied"]) == (40, 40)
    statuses = [s for s, _, _ in first]
    assert [m["applied"] for m in group["mix"]] == [statuses.count(s) for s in (503, 429, 403)]
    log = server.admin("GET", "/faults?log=1")["random_log"]  # the second run's, in order
    assert [(e["method"], e["status"], e["reset"]) for e in log] == [("PUT", s, False)
                                                                    for s in statuses]
    assert {e["path"] for e in log} == {"/objects/" + url.split("/objects/")[1].split("?")[0]}
    assert "random_log" not in server.faults()


def test_random_groups_draw_at_their_own_rates_first_match_deciding(server, api, vol):
    server.set_faults({"random_faults": [
        {"routes": ["GetVolume"], "rate": 0.0, "mix": [{"status": 500}]},
        {"routes": ["*"], "rate": 1.0, "mix": [{"status": 503}]}], "seed": 1})
    for _ in range(3):
        assert volume_call(api, vol).volume.name == vol
    with pytest.raises(ConnectCallError) as e:
        api.call("ListVolumes", api.pb.ListVolumesRequest())
    assert e.value.status == 503
    groups = server.faults()["random_faults"]
    assert [(g["seen"], g["applied"]) for g in groups] == [(3, 0), (1, 1)]
    server.add_faults({"route": "nothing"})  # POST without random_faults keeps the groups
    assert len(server.faults()["random_faults"]) == 2
    server.set_faults({})
    assert server.faults()["random_faults"] == []


def test_random_reset_cuts_a_download_mid_body(server, api, vol):
    data = os.urandom(256 * 1024)
    api.commit(vol, [("f", api.chunked_file(vol, data))])
    url = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref(vol), path="f")
                   ).chunked.chunks[0].signed_download_uri
    server.set_faults({"random_faults": [{"routes": ["GET /objects/*"], "rate": 1.0,
                                          "mix": [{"reset": True, "reset_after_bytes": 10}]}]})
    with pytest.raises(httpx.TransportError):
        httpx.get(url)
    server.clear_faults()
    assert httpx.get(url).content == data


@pytest.mark.parametrize("groups", [
    {"routes": ["*"], "rate": 0.5},  # no mix
    [{"routes": ["*"], "rate": 1.5, "mix": [{"status": 503}]}],
    [{"routes": "*", "rate": 0.5, "mix": [{"status": 503}]}],
    [{"rate": 0.5, "mix": [{"weight": 0, "status": 503}]}],
    [{"rate": 0.5, "mix": [{"retry_after": "1"}]}],  # neither status nor reset
    [{"rate": 0.5, "mix": [{"status": 503, "times": 2}]}],
    [{"rate": 0.5, "bogus": 1, "mix": [{"status": 503}]}],
])
def test_invalid_random_fault_groups_are_refused(server, groups):
    with pytest.raises(Exception) as e:
        server.set_faults({"random_faults": groups})
    assert "400" in str(e.value)
    assert server.faults()["random_faults"] == []
