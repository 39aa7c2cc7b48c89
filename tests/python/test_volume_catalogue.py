"""Catalogue methods of VolumeNativeClient against a scripted Connect peer: the request each
method sends, the dictionaries it returns (with their key order), the volume-id cache, errors,
argument checks and concurrent use from several Python threads."""

from __future__ import annotations

import threading

import pytest

import _volume_native as vn
from volume_support import Reply, client, decoded, pb, peer, run_held_calls, session_headers, ts  # noqa: F401

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def ordered(value):
    """Dicts as lists of (key, value) pairs, recursively, so comparisons check key order too."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


VOLUME_INFO = pb.VolumeInfo(volume_id="vol-1", name="data", created_at=ts(1_700_000_000, 123_456_789),
                            access_mode=2, ref="main", object_store_uri="s3://bucket/data")
VOLUME_DICT = {"volume_id": "vol-1", "name": "data", "created_at_ms": 1_700_000_000_123, "access_mode": 2,
               "ref": "main", "object_store_uri": "s3://bucket/data"}
VERSION_INFO = pb.VersionInfo(version_id=7, sequence_number=3, parent_id=0, created_at=ts(10, 5_000_000),
                              ref="main", primary_pack_id="pk", commit_id="c7")
VERSION_DICT = {"version_id": 7, "sequence_number": 3, "parent_id": 0, "created_at_ms": 10_005, "ref": "main",
                "primary_pack_id": "pk", "commit_id": "c7"}
BARE_VERSION = pb.VersionInfo(version_id=2**64 - 1, sequence_number=1, ref="dev", commit_id="c")
BARE_VERSION_DICT = {"version_id": 2**64 - 1, "sequence_number": 1, "ref": "dev", "primary_pack_id": "",
                     "commit_id": "c"}
REF_INFO = pb.RefInfo(name="dev", version_id=7, sequence_number=3, commit_id="c7", updated_at=ts(2),
                      parent_version_id=0)
REF_DICT = {"name": "dev", "version_id": 7, "sequence_number": 3, "commit_id": "c7", "updated_at_ms": 2000,
            "parent_version_id": 0}
BARE_REF = pb.RefInfo(name="main", version_id=1, sequence_number=1, commit_id="c1")
BARE_REF_DICT = {"name": "main", "version_id": 1, "sequence_number": 1, "commit_id": "c1",
                 "parent_version_id": None}
FILE_INFO = pb.FileInfo(path="dir/a.txt", size=12, mode=0o100644, updated_at=ts(3, 999_999_999), kind=1,
                        hash="ab" * 32, uid=1000, gid=100, nlink=1)
FILE_DICT = {"path": "dir/a.txt", "size": 12, "kind": 1, "hash": "ab" * 32, "uid": 1000, "gid": 100, "nlink": 1,
             "mode": 0o100644, "updated_at_ms": 3999}
BARE_FILE = pb.FileInfo(path="dir", kind=2)
BARE_FILE_DICT = {"path": "dir", "size": 0, "kind": 2, "hash": "", "uid": 0, "gid": 0, "nlink": 0}
COMMIT_STATUS = pb.CommitStatus(volume=pb.VolumeRef(volume_id="vol-1", name="data"), commit_id="c9",
                                result=pb.COMMIT_RESULT_COMMITTED, version=VERSION_INFO,
                                latest_version=BARE_VERSION, created_at=ts(4),
                                intent=pb.CommitIntent(commit_id="c9"))
COMMIT_DICT = {"commit_id": "c9", "result": "committed", "version": VERSION_DICT,
               "latest_version": BARE_VERSION_DICT, "created_at_ms": 4000}


def data_ref(volume_id: str = "") -> pb.VolumeRef:
    return pb.VolumeRef(volume_id=volume_id, name="data")


# (id, rpc method, call, expected request, scripted response, expected result)
CASES = [
    ("create_volume", "CreateVolume", lambda c: c.create_volume("data"),
     pb.CreateVolumeRequest(name="data"), pb.CreateVolumeResponse(volume=VOLUME_INFO), {"volume": VOLUME_DICT}),
    ("create_volume source_code", "CreateVolume", lambda c: c.create_volume("src", volume_type="source_code"),
     pb.CreateVolumeRequest(name="src", volume_kind=pb.VOLUME_KIND_SOURCE_CODE), pb.CreateVolumeResponse(), {}),
    ("create_volume without created_at", "CreateVolume", lambda c: c.create_volume("data", None),
     pb.CreateVolumeRequest(name="data"), pb.CreateVolumeResponse(volume=pb.VolumeInfo(name="data")),
     {"volume": {"volume_id": "", "name": "data", "access_mode": 0, "ref": "", "object_store_uri": ""}}),
    ("delete_volume", "DeleteVolume", lambda c: c.delete_volume("data"),
     pb.DeleteVolumeRequest(volume=data_ref()), pb.DeleteVolumeResponse(), None),
    ("get_volume", "GetVolume", lambda c: c.get_volume("data"),
     pb.GetVolumeRequest(volume=data_ref()), pb.GetVolumeResponse(volume=VOLUME_INFO, version=VERSION_INFO),
     {"volume": VOLUME_DICT, "version": VERSION_DICT}),
    ("get_volume version_id", "GetVolume", lambda c: c.get_volume("data", version_id=7),
     pb.GetVolumeRequest(volume=data_ref(), version=pb.VersionSelector(version_id=7)),
     pb.GetVolumeResponse(version=BARE_VERSION), {"version": BARE_VERSION_DICT}),
    ("get_volume version_id 0", "GetVolume", lambda c: c.get_volume("data", 0),
     pb.GetVolumeRequest(volume=data_ref(), version=pb.VersionSelector(version_id=0)), pb.GetVolumeResponse(), {}),
    ("get_volume ref_name", "GetVolume", lambda c: c.get_volume("data", ref_name="dev"),
     pb.GetVolumeRequest(volume=data_ref(), version=pb.VersionSelector(ref="dev")), pb.GetVolumeResponse(), {}),
    ("get_volume both", "GetVolume", lambda c: c.get_volume("data", 7, "dev"),
     pb.GetVolumeRequest(volume=data_ref()), pb.GetVolumeResponse(), {}),
    ("list_volumes defaults", "ListVolumes", lambda c: c.list_volumes(),
     pb.ListVolumesRequest(), pb.ListVolumesResponse(), {"volumes": [], "next_cursor": ""}),
    ("list_volumes filters", "ListVolumes",
     lambda c: c.list_volumes(limit=10, cursor="c1", name_prefix="da", volume_kind=0),
     pb.ListVolumesRequest(limit=10, cursor="c1", name_prefix="da", volume_kind=0),
     pb.ListVolumesResponse(volumes=[pb.ListedVolume(name="data", created_at=ts(5), volume_id="vol-1",
                                                     state="ready", volume_kind=1),
                                     pb.ListedVolume(name="empty", volume_id="vol-2")], next_cursor="c2"),
     {"volumes": [{"name": "data", "created_at_ms": 5000}, {"name": "empty"}], "next_cursor": "c2"}),
    ("list_volumes negative kind", "ListVolumes", lambda c: c.list_volumes(None, None, None, -3),
     pb.ListVolumesRequest(volume_kind=-3), pb.ListVolumesResponse(), {"volumes": [], "next_cursor": ""}),
    ("list_volume_versions", "ListVolumeVersions", lambda c: c.list_volume_versions("data"),
     pb.ListVolumeVersionsRequest(volume=data_ref()),
     pb.ListVolumeVersionsResponse(versions=[VERSION_INFO, BARE_VERSION]),
     {"versions": [VERSION_DICT, BARE_VERSION_DICT], "next_cursor": ""}),
    ("list_volume_versions filters", "ListVolumeVersions",
     lambda c: c.list_volume_versions("data", limit=5, cursor="c", ref_name=""),
     pb.ListVolumeVersionsRequest(volume=data_ref(), limit=5, cursor="c", ref=""),
     pb.ListVolumeVersionsResponse(next_cursor="n"), {"versions": [], "next_cursor": "n"}),
    ("create_ref", "CreateRef", lambda c: c.create_ref("data", "dev", 12),
     pb.CreateRefRequest(volume=data_ref(), name="dev", from_version_id=12),
     pb.CreateRefResponse(ref=BARE_REF), {"ref": BARE_REF_DICT}),
    ("create_ref without ref", "CreateRef", lambda c: c.create_ref(volume="data", name="dev", from_version_id=0),
     pb.CreateRefRequest(volume=data_ref(), name="dev"), pb.CreateRefResponse(), {}),
    ("delete_ref", "DeleteRef", lambda c: c.delete_ref("data", "dev"),
     pb.DeleteRefRequest(volume=data_ref(), name="dev"), pb.DeleteRefResponse(), None),
    ("list_refs", "ListRefs", lambda c: c.list_refs("data"),
     pb.ListRefsRequest(volume=data_ref()), pb.ListRefsResponse(refs=[REF_INFO, BARE_REF]),
     [REF_DICT, BARE_REF_DICT]),
    ("list_refs empty", "ListRefs", lambda c: c.list_refs("data"),
     pb.ListRefsRequest(volume=data_ref()), pb.ListRefsResponse(), []),
    ("list_files defaults", "ListFiles", lambda c: c.list_files("data"),
     pb.ListFilesRequest(volume=data_ref()), pb.ListFilesResponse(), {"files": [], "next_cursor": ""}),
    ("list_files everything", "ListFiles",
     lambda c: c.list_files("data", path="dir", version_id=7, limit=1000, cursor="c"),
     pb.ListFilesRequest(volume=data_ref(), path="dir", limit=1000, cursor="c",
                         version=pb.VersionSelector(version_id=7)),
     pb.ListFilesResponse(files=[FILE_INFO, BARE_FILE], next_cursor="n", version=VERSION_INFO),
     {"files": [FILE_DICT, BARE_FILE_DICT], "next_cursor": "n", "version": VERSION_DICT}),
    ("list_files ref_name", "ListFiles", lambda c: c.list_files("data", ref_name="dev"),
     pb.ListFilesRequest(volume=data_ref(), version=pb.VersionSelector(ref="dev")), pb.ListFilesResponse(),
     {"files": [], "next_cursor": ""}),
    ("list_files both", "ListFiles", lambda c: c.list_files("data", None, 7, "dev"),
     pb.ListFilesRequest(volume=data_ref()), pb.ListFilesResponse(), {"files": [], "next_cursor": ""}),
    ("get_commit_status", "GetCommitStatus", lambda c: c.get_commit_status("data", "c9"),
     pb.GetCommitStatusRequest(volume=data_ref(), commit_id="c9"),
     pb.GetCommitStatusResponse(status=COMMIT_STATUS, diff=pb.VersionDiff(added=["a"])), {"status": COMMIT_DICT}),
    ("get_commit_status without status", "GetCommitStatus", lambda c: c.get_commit_status("data", "c9"),
     pb.GetCommitStatusRequest(volume=data_ref(), commit_id="c9"), pb.GetCommitStatusResponse(), {}),
]


@pytest.mark.parametrize("method,call,request_message,response,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_catalogue_call(peer, client, method, call, request_message, response, expected):
    peer.script(method, Reply.message(response))
    result = call(client)
    assert ordered(result) == ordered(expected)
    assert len(peer.requests) == 1
    sent = peer.requests[0]
    assert (sent.method, sent.path) == ("POST", f"/api/vireo.volume.v2.VolumeService/{method}")
    assert sent.header("content-type") == "application/proto"
    assert decoded(peer, method, type(request_message)) == request_message


@pytest.mark.parametrize("result,name", [(0, "unspecified"), (1, "pending"), (2, "committed"),
                                         (3, "rebase_required"), (4, "aborted"), (7, "unspecified")])
def test_commit_result_names(peer, client, result, name):
    status = pb.CommitStatus(commit_id="c", result=result)
    peer.script("GetCommitStatus", Reply.message(pb.GetCommitStatusResponse(status=status)))
    assert ordered(client.get_commit_status("data", "c")) == [("status", [("commit_id", "c"), ("result", name)])]


@pytest.mark.parametrize("seconds,nanos,millis", [
    (0, 0, 0),
    (1, 999_999_999, 1999),
    (-2, 500_000_000, -1500),
    (2**62, 0, INT64_MAX),           # seconds x 1000 saturates
    (-(2**62), -999_999_999, INT64_MIN),
    (INT64_MAX // 1000, 999_999_999, INT64_MAX),  # the nanos push it over the limit
])
def test_timestamps_become_saturating_unix_milliseconds(peer, client, seconds, nanos, millis):
    peer.script("ListVolumes", Reply.message(pb.ListVolumesResponse(
        volumes=[pb.ListedVolume(name="v", created_at=ts(seconds, nanos))])))
    assert client.list_volumes()["volumes"][0]["created_at_ms"] == millis


def test_session_headers_with_defaults(peer, client):
    peer.script("ListRefs", Reply.message(pb.ListRefsResponse()))
    client.list_refs("data")
    assert session_headers(peer.requests[0]) == [("authorization", "Bearer tok"), ("x-vireo-server", "go-api")]
    assert peer.requests[0].header("connect-protocol-version") == "1"


def test_session_headers_with_every_setting(peer):
    client = vn.VolumeNativeClient(peer.url + "/api//", "secret", env_id="env-1", commit_author="ann",
                                   extra_headers=[("x-trace", "1"), ("authorization", "other"), ("x-trace", "2")],
                                   vireo_server="edge")
    peer.script("ListRefs", Reply.message(pb.ListRefsResponse()))
    client.list_refs("data")
    sent = peer.requests[0]
    assert sent.path == "/api/vireo.volume.v2.VolumeService/ListRefs"
    assert session_headers(sent) == [("authorization", "Bearer secret"), ("x-vireo-env-id", "env-1"),
                                     ("x-vireo-server", "edge"), ("x-trace", "1"), ("authorization", "other"),
                                     ("x-trace", "2")]


def test_extra_headers_accept_any_sequence_of_pairs(peer):
    client = vn.VolumeNativeClient(peer.url, "t", extra_headers=(("x-a", "1"),), vireo_server=None)
    peer.script("ListRefs", Reply.message(pb.ListRefsResponse()))
    client.list_refs("data")
    assert session_headers(peer.requests[0])[1:] == [("x-vireo-server", "go-api"), ("x-a", "1")]


def test_volume_id_cache_fills_from_get_volume_and_empties_on_delete(peer, client):
    peer.script("GetVolume", Reply.message(pb.GetVolumeResponse(volume=VOLUME_INFO)))
    peer.script("ListRefs", Reply.message(pb.ListRefsResponse()), Reply.message(pb.ListRefsResponse()))
    peer.script("DeleteVolume", Reply.message(pb.DeleteVolumeResponse()))
    client.get_volume("data")
    client.list_refs("data")
    assert decoded(peer, "ListRefs", pb.ListRefsRequest).volume == data_ref("vol-1")
    client.delete_volume("data")
    assert decoded(peer, "DeleteVolume", pb.DeleteVolumeRequest).volume == data_ref("vol-1")
    client.list_refs("data")
    assert decoded(peer, "ListRefs", pb.ListRefsRequest).volume == data_ref()


def test_a_stale_cached_id_is_retried_by_name_for_reads(peer, client):
    peer.script("GetVolume", Reply.message(pb.GetVolumeResponse(volume=VOLUME_INFO)))
    peer.script("ListFiles", Reply.error("not_found", "no volume vol-1"),
                Reply.message(pb.ListFilesResponse(next_cursor="n")))
    client.get_volume("data")
    assert client.list_files("data") == {"files": [], "next_cursor": "n"}
    sent = [pb.ListFilesRequest.FromString(r.body).volume for r in peer.requests_for("ListFiles")]
    assert sent == [data_ref("vol-1"), data_ref()]


def test_a_stale_cached_id_fails_changes_and_is_forgotten(peer, client):
    peer.script("GetVolume", Reply.message(pb.GetVolumeResponse(volume=VOLUME_INFO)))
    peer.script("CreateRef", Reply.error("not_found", "no volume vol-1"))
    peer.script("ListRefs", Reply.message(pb.ListRefsResponse()))
    client.get_volume("data")
    with pytest.raises(vn.VolumeRpcError) as info:
        client.create_ref("data", "dev", 1)
    assert info.value.args == ("not_found", "no volume vol-1")
    assert len(peer.requests_for("CreateRef")) == 1
    client.list_refs("data")
    assert decoded(peer, "ListRefs", pb.ListRefsRequest).volume == data_ref()


# (scripted reply, expected args)
ERROR_CASES = [
    (Reply.error("not_found", "no such volume"), ("not_found", "no such volume")),
    (Reply.error("permission_denied", 'no "write" access'), ("permission_denied", 'no "write" access')),
    (Reply.error("already_exists", "volume data exists"), ("already_exists", "volume data exists")),
    (Reply.error("unauthenticated", "token expired"), ("unauthenticated", "token expired")),
    (Reply(status=404, body=b"<html>gone</html>"), ("unimplemented", "<html>gone</html>")),
    (Reply(status=409, body=b'{"message":"moved"}'), ("aborted", "moved")),
    (Reply(status=500, body='{"code":"internal","message":"caf\\u00e9"}'.encode()), ("internal", "café")),
]


@pytest.mark.parametrize("reply,args", ERROR_CASES, ids=[a[0] + "/" + a[1][:12] for _, a in ERROR_CASES])
def test_service_errors_raise_volume_rpc_error(peer, client, reply, args):
    peer.script("GetVolume", reply)
    with pytest.raises(vn.VolumeRpcError) as info:
        client.get_volume("data")
    assert info.value.args == args
    assert isinstance(info.value, RuntimeError)
    assert len(peer.requests) == 1  # none of these is retried


@pytest.mark.parametrize("code", ["invalid_argument", "unauthenticated", "permission_denied", "aborted",
                                  "failed_precondition"])
def test_a_scripted_error_status_alone_leads_back_to_its_code(peer, client, code):
    # The peer answers with the local platform's status for each code; a body the client cannot
    # read leaves only that status, which the client's fallback table maps back to the same code.
    status = Reply.error(code, "x").status
    peer.script("GetVolume", Reply(status=status, body=b"<html>busy</html>"))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.get_volume("data")
    assert info.value.args == (code, "<html>busy</html>")


def test_an_undecodable_answer_raises_a_decode_error(peer, client):
    peer.script("ListRefs", Reply.message(b"\x0a\x05ab"))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.list_refs("data")
    code, message = info.value.args
    assert code == "decode" and isinstance(message, str) and message


@pytest.mark.parametrize("status, content_type, body, code", [
    (200, "text/html; charset=utf-8", b"", "unknown"),  # a captive portal or proxy
    (200, "text/html", b"<html>sign in</html>", "unknown"),
    (200, "application/octet-stream", b"", "internal"),  # an application/ type, not ours
    (204, "text/plain", b"", "unknown"),
    (200, "application/json", b"{}", "internal"),  # another Connect codec
])
def test_a_success_status_of_the_wrong_kind_is_an_error(peer, client, status, content_type, body, code):
    peer.script("ListRefs", Reply(status, body, [("content-type", content_type)]))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.list_refs("data")
    assert info.value.args == (code, f'invalid content-type "{content_type}" in a {status} answer of '
                                     f'{len(body)} bytes; expecting "application/proto"')
    assert len(peer.requests) == 1  # not retried


# (call, exception type, message fragment)
ARGUMENT_CASES = [
    (lambda c: c.get_volume(5), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.get_volume("v", version_id=-1), OverflowError, "argument 'version_id': "),
    (lambda c: c.get_volume("v", version_id="1"), TypeError, "argument 'version_id'"),
    (lambda c: c.get_volume("v", version_id=2**64), OverflowError, "argument 'version_id': "),
    (lambda c: c.get_volume("v", ref_name=b"dev"), TypeError, "argument 'ref_name'"),
    (lambda c: c.list_volumes(limit=2**31), OverflowError, "argument 'limit': "),
    (lambda c: c.list_volumes(limit=-(2**31) - 1), OverflowError, "argument 'limit': "),
    (lambda c: c.list_volumes(volume_kind=2**40), OverflowError, "argument 'volume_kind': "),
    (lambda c: c.list_volumes(cursor=1), TypeError, "argument 'cursor'"),
    (lambda c: c.list_files("v", limit=1.5), TypeError, "argument 'limit'"),
    (lambda c: c.list_files("v", path=["p"]), TypeError, "argument 'path'"),
    (lambda c: c.create_ref("v", "r", -1), OverflowError, "argument 'from_version_id': "),
    (lambda c: c.create_ref("v", "r", None), TypeError, "argument 'from_version_id'"),
    (lambda c: c.create_volume("v", volume_type=1), TypeError, "argument 'volume_type'"),
    (lambda c: c.create_volume("v", volume_type="source"), ValueError, 'unknown volume_type "source"'),
    (lambda c: c.create_volume("v", volume_type="Source_Code"), ValueError, 'unknown volume_type "Source_Code"'),
    (lambda c: c.create_volume("v", "a\"b\n"), ValueError, 'unknown volume_type "a\\"b\\n"'),
    (lambda c: c.get_commit_status("v", None), TypeError, "argument 'commit_id'"),
]


@pytest.mark.parametrize("call,exc_type,fragment", ARGUMENT_CASES)
def test_argument_errors_are_raised_before_any_request(peer, client, call, exc_type, fragment):
    with pytest.raises(exc_type) as info:
        call(client)
    assert type(info.value) is exc_type
    assert fragment in str(info.value)
    assert peer.requests == []


def test_python_threads_share_one_client_concurrently(peer, client):
    threads_n = 8
    release = threading.Event()
    answer = pb.ListRefsResponse(refs=[BARE_REF])
    # Every answer is held until all requests have arrived, so this only passes if the calls are
    # in flight at the same time (each releases the GIL while it waits).
    peer.script("ListRefs", *[Reply.message(answer).after(release) for _ in range(threads_n)])
    arrived, results, errors = run_held_calls(peer, "ListRefs", threads_n,
                                              lambda i: client.list_refs(f"vol-{i}"), release)
    assert arrived and errors == []
    assert results == [[BARE_REF_DICT]] * threads_n
    names = sorted(pb.ListRefsRequest.FromString(r.body).volume.name for r in peer.requests)
    assert names == sorted(f"vol-{i}" for i in range(threads_n))


def test_large_listing_converts_every_entry(peer, client):
    files = [pb.FileInfo(path=f"d/f{i:04}", size=i, kind=1, hash=f"{i:064x}", mode=0o644 if i % 2 else None)
             for i in range(1000)]
    peer.script("ListFiles", Reply.message(pb.ListFilesResponse(files=files, next_cursor="")))
    result = client.list_files("data", limit=1000)
    assert len(result["files"]) == 1000
    assert result["files"][999] == {"path": "d/f0999", "size": 999, "kind": 1, "hash": f"{999:064x}", "uid": 0,
                                    "gid": 0, "nlink": 0, "mode": 0o644}
    assert "mode" not in result["files"][998]
