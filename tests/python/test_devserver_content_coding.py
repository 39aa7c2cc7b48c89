"""Content codings of the local platform's Connect calls: gzipped requests, unknown codings,
gzipped answers for callers that accept them."""

from __future__ import annotations

import gzip
import json
import uuid

import httpx
import pytest

from vireo_devserver import content_coding
from vireo_devserver.errors import ConnectError

SERVICE = "/vireo.volume.v2.VolumeService/"


def post(server, method: str, body: bytes, **headers) -> httpx.Response:
    h = {"content-type": "application/proto", "authorization": "Bearer t",
         "accept-encoding": "identity"}
    h.update({k.replace("_", "-"): v for k, v in headers.items()})
    return httpx.post(server["volume_endpoint"] + SERVICE + method, content=body, headers=h)


def create_volume_body(api, name: str) -> bytes:
    return api.pb.CreateVolumeRequest(name=name).SerializeToString()


@pytest.mark.parametrize("coding, encode", [
    pytest.param("gzip", gzip.compress, id="gzip"),
    pytest.param("GZIP", gzip.compress, id="upper case"),
    pytest.param("gzip", lambda b: gzip.compress(b[:3]) + gzip.compress(b[3:]), id="two members"),
    pytest.param("identity", lambda b: b, id="identity"),
    pytest.param("", lambda b: b, id="empty header"),
])
def test_request_bodies_in_a_supported_coding_are_read_once(devserver, api, coding, encode):
    name = "coded-" + uuid.uuid4().hex[:8]
    resp = post(devserver, "CreateVolume", encode(create_volume_body(api, name)),
                content_encoding=coding)
    assert resp.status_code == 200, resp.text
    assert api.pb.CreateVolumeResponse.FromString(resp.content).volume.name == name


def test_a_gzipped_json_request_is_read(devserver):
    name = "coded-json-" + uuid.uuid4().hex[:8]
    body = gzip.compress(json.dumps({"name": name}).encode())
    resp = post(devserver, "CreateVolume", body, content_type="application/json",
                content_encoding="gzip")
    assert resp.status_code == 200, resp.text
    assert resp.json()["volume"]["name"] == name


@pytest.mark.parametrize("body, message", [
    pytest.param(gzip.compress(gzip.compress(b"\x0a\x02ab")),
                 "request body is not a valid CreateVolumeRequest", id="gzipped twice"),
    pytest.param(b"\x0a\x02ab", "request body is not valid gzip", id="not gzip"),
    pytest.param(gzip.compress(b"\x0a\x02ab")[:-6], "request body is not valid gzip",
                 id="cut short"),
])
def test_bodies_that_are_not_what_their_coding_says_are_invalid(devserver, body, message):
    resp = post(devserver, "CreateVolume", body, content_encoding="gzip")
    assert resp.status_code == 400
    assert resp.headers["content-type"].startswith("application/json")
    assert resp.json()["code"] == "invalid_argument"
    assert resp.json()["message"].startswith(message)


@pytest.mark.parametrize("coding", ["br", "zstd", "deflate", "compress", "gzip, gzip", "snappy"])
def test_unknown_codings_are_unimplemented(devserver, api, coding):
    resp = post(devserver, "CreateVolume", create_volume_body(api, "never-made"),
                content_encoding=coding)
    assert resp.status_code == 501
    assert resp.headers["content-type"].startswith("application/json")
    assert resp.headers["accept-encoding"] == "gzip"
    assert resp.json() == {
        "code": "unimplemented",
        "message": f"unsupported content encoding {coding!r}; supported encodings are gzip"}


def test_answers_are_gzipped_only_when_accepted_and_worth_it(devserver, api, vol):
    content = api.chunked_file(vol, b"x")
    api.commit(vol, [(f"directory-with-a-long-name/file-{i:03}", content) for i in range(40)])
    listing = api.pb.ListFilesRequest(volume=api.ref(vol), recursive=True).SerializeToString()
    plain = post(devserver, "ListFiles", listing)
    assert len(plain.content) > content_coding.COMPRESS_MIN_BYTES
    assert "content-encoding" not in plain.headers
    for accept in ("gzip", "br, gzip;q=0.5", "GZIP"):
        coded = post(devserver, "ListFiles", listing, accept_encoding=accept)
        assert coded.headers["content-encoding"] == "gzip", accept
        assert coded.content == plain.content  # httpx undid the coding
    refused = post(devserver, "ListFiles", listing, accept_encoding="gzip;q=0, br")
    assert "content-encoding" not in refused.headers
    small = post(devserver, "GetVolume", api.pb.GetVolumeRequest(
        volume=api.ref(vol)).SerializeToString(), accept_encoding="gzip")
    assert small.status_code == 200 and "content-encoding" not in small.headers


def test_gzip_output_is_bounded_by_the_body_limit():
    bomb = gzip.compress(b"\0" * 10_000)
    assert content_coding.decode_request_body(bomb, "gzip", 10_000) == b"\0" * 10_000
    with pytest.raises(ConnectError) as caught:
        content_coding.decode_request_body(bomb, "gzip", 9_999)
    assert (caught.value.code, caught.value.message) == (
        "resource_exhausted", "request body is too large")
    assert content_coding.decode_request_body(b"", "gzip", 10) == b""


@pytest.mark.parametrize("accept, chosen", [
    (None, None), ("", None), ("identity", None), ("br, zstd", None), ("gzip", "gzip"),
    (" Gzip ;q=1", "gzip"), ("gzip;q=0", None), ("gzip; q=0.0", None), ("gzip;q=x", None),
    ("deflate, gzip;q=0.1", "gzip"),
])
def test_response_coding_follows_accept_encoding(accept, chosen):
    assert content_coding.choose_response_coding(accept) == chosen
