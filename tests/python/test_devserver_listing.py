"""Listing and catalogue paging of the local platform's volume service."""

from __future__ import annotations

import base64
import json
import uuid

import pytest

from vireo_devserver.client import ConnectCallError

TREE = ["a.b", "a/x", "a/b/c", "a/b/d", "z", "ü/1"]
RECURSIVE = ["a", "a/b", "a/b/c", "a/b/d", "a/x", "a.b", "z", "ü", "ü/1"]


@pytest.fixture(scope="module")
def tree_vol(api):
    name = "tree-" + uuid.uuid4().hex[:8]
    api.create_volume(name)
    content = api.chunked_file(name, b"content")
    node = api.pb.FileNode()
    node.directory.SetInParent()
    node.metadata.mode = 0o750
    first = api.commit(name, [(p, content) for p in TREE] + [("emptydir", node)])
    api.commit(name, [("later", content)])
    return name, first.version.version_id


@pytest.mark.parametrize("limit", [0, 1, 2, 3, 100])
def test_recursive_paging_returns_every_entry_once_in_order(api, tree_vol, limit):
    name, v1 = tree_vol
    got = [f.path for f in api.list_all(name, limit=limit, version_id=v1)]
    assert got == sorted(RECURSIVE + ["emptydir"], key=lambda p: p.split("/"))


@pytest.mark.parametrize("path, recursive, expected", [
    ("", False, ["a", "a.b", "emptydir", "later", "z", "ü"]),
    ("a", False, ["a/b", "a/x"]),
    ("/a/", False, ["a/b", "a/x"]),
    ("a/b", True, ["a/b/c", "a/b/d"]),
    ("a/x", False, ["a/x"]),  # a file lists as itself
    ("emptydir", True, []),
])
def test_listing_one_level_or_a_subtree(api, tree_vol, path, recursive, expected):
    name, _ = tree_vol
    assert [f.path for f in api.list_all(name, path=path, recursive=recursive, limit=1)] == expected


def test_directory_entries_have_kind_2_and_files_kind_1(api, tree_vol):
    name, _ = tree_vol
    files = {f.path: f for f in api.list_all(name)}
    assert files["a"].kind == 2 and not files["a"].HasField("mode")
    assert files["emptydir"].kind == 2 and files["emptydir"].mode == 0o750
    assert files["a/x"].kind == 1 and files["a/x"].size == 7 and len(files["a/x"].hash) == 64


def test_cursor_stays_on_the_version_it_started_from(api, tree_vol):
    name, _ = tree_vol
    pb = api.pb
    page = api.call("ListFiles", pb.ListFilesRequest(volume=api.ref(name), recursive=True,
                                                     limit=2))
    version = page.version.version_id
    api.commit(name, [("aaa-new", api.chunked_file(name, b"n"))])
    rest = api.call("ListFiles", pb.ListFilesRequest(
        volume=api.ref(name), recursive=True, cursor=page.next_cursor, limit=100))
    assert rest.version.version_id == version
    assert "aaa-new" not in [f.path for f in rest.files]


@pytest.mark.parametrize("request_fields, code", [
    ({"path": "missing"}, "not_found"),
    ({"cursor": "not-a-cursor"}, "invalid_argument"),
    ({"limit": -1}, "invalid_argument"),
    ({"version": {"version_id": 999999999}}, "not_found"),
    ({"version": {"ref": "nope"}}, "not_found"),
])
def test_listing_errors(api, tree_vol, request_fields, code):
    name, _ = tree_vol
    req = api.pb.ListFilesRequest(volume=api.ref(name))
    for key, value in request_fields.items():
        if key == "version":
            for k, v in value.items():
                setattr(req.version, k, v)
        else:
            setattr(req, key, value)
    with pytest.raises(ConnectCallError) as e:
        api.call("ListFiles", req)
    assert e.value.code == code


def test_empty_volume_lists_nothing(api):
    name = "empty-" + uuid.uuid4().hex[:8]
    api.create_volume(name)
    resp = api.call("ListFiles", api.pb.ListFilesRequest(volume=api.ref(name), recursive=True))
    assert list(resp.files) == [] and resp.next_cursor == "" and not resp.HasField("version")


def test_list_volumes_pages_with_prefix_and_kind(api):
    pb = api.pb
    prefix = "lv-" + uuid.uuid4().hex[:6] + "-"
    names = [prefix + n for n in ("c", "a", "b", "d")]
    for i, n in enumerate(names):
        api.create_volume(n, kind=i % 2)
    seen, cursor = [], ""
    while True:
        resp = api.call("ListVolumes", pb.ListVolumesRequest(limit=3, cursor=cursor,
                                                             name_prefix=prefix))
        seen += [v.name for v in resp.volumes]
        cursor = resp.next_cursor
        if not cursor:
            break
    assert seen == sorted(names)
    only_source = pb.ListVolumesRequest(name_prefix=prefix, volume_kind=1)
    assert [v.name for v in api.call("ListVolumes", only_source).volumes] == [prefix + "a",
                                                                               prefix + "d"]
    only_default = pb.ListVolumesRequest(name_prefix=prefix, volume_kind=0)
    assert [v.volume_kind for v in api.call("ListVolumes", only_default).volumes] == [0, 0]


def test_volume_lifecycle_and_references(api):
    pb = api.pb
    name = "life-" + uuid.uuid4().hex[:8]
    info = api.create_volume(name, kind=1)
    assert info.name == name and info.volume_id and info.ref == "main"
    with pytest.raises(ConnectCallError) as e:
        api.create_volume(name)
    assert (e.value.status, e.value.code) == (409, "already_exists")
    by_id = api.call("GetVolume", pb.GetVolumeRequest(volume=pb.VolumeRef(
        volume_id=info.volume_id))).volume
    assert by_id.name == name
    api.call("DeleteVolume", pb.DeleteVolumeRequest(volume=pb.VolumeRef(name=name)))
    for ref in (pb.VolumeRef(name=name), pb.VolumeRef(volume_id=info.volume_id)):
        with pytest.raises(ConnectCallError) as e:
            api.call("GetVolume", pb.GetVolumeRequest(volume=ref))
        assert e.value.code == "not_found"
    again = api.create_volume(name)  # the name is free again, under a new id
    assert again.volume_id != info.volume_id
    with pytest.raises(ConnectCallError) as e:  # an id with a name it does not carry
        api.call("GetVolume", pb.GetVolumeRequest(volume=pb.VolumeRef(
            volume_id=again.volume_id, name="other")))
    assert e.value.code == "not_found"


def test_list_volume_versions_newest_first_with_ref_filter(api):
    pb = api.pb
    name = "hist-" + uuid.uuid4().hex[:8]
    api.create_volume(name)
    c = api.chunked_file(name, b"x")
    ids = [api.commit(name, [(f"f{i}", c)]).version.version_id for i in range(3)]
    api.call("CreateRef", pb.CreateRefRequest(volume=api.ref(name), name="side",
                                              from_version_id=ids[0]))
    side = api.commit(name, [("s", c)], ref="side").version.version_id
    seen, cursor = [], ""
    while True:
        resp = api.call("ListVolumeVersions", pb.ListVolumeVersionsRequest(
            volume=api.ref(name), limit=2, cursor=cursor))
        seen += [v.version_id for v in resp.versions]
        cursor = resp.next_cursor
        if not cursor:
            break
    assert seen == [side] + ids[::-1]
    main_only = api.call("ListVolumeVersions", pb.ListVolumeVersionsRequest(
        volume=api.ref(name), ref="main"))
    assert [v.version_id for v in main_only.versions] == ids[::-1]


def _cursor(data) -> str:
    return base64.urlsafe_b64encode(json.dumps(data).encode()).decode()


@pytest.mark.parametrize("method, fields, code", [
    # Version ids beyond what the catalogue can hold name no version.
    ("GetVolume", {"version": {"version_id": 2**64 - 1}}, "not_found"),
    ("ListFiles", {"version": {"version_id": 2**63}}, "not_found"),
    ("GetFile", {"path": "z", "version": {"version_id": 2**63}}, "not_found"),
    ("CreateRef", {"name": "r", "from_version_id": 2**64 - 1}, "not_found"),
    # Forged cursors are invalid arguments, whatever they decode to.
    ("ListFiles", {"cursor": _cursor({"v": 2**70, "after": "a"})}, "invalid_argument"),
    # (on the volume's own first version, so only the cursor's position is at fault)
    ("ListFiles", {"cursor": lambda v1: _cursor({"v": v1, "after": ["a"]})}, "invalid_argument"),
    ("ListFiles", {"cursor": _cursor([1])}, "invalid_argument"),
    ("ListVolumeVersions", {"cursor": _cursor({"before": "x"})}, "invalid_argument"),
    ("ListVolumeVersions", {"cursor": _cursor({"before": 2**70})}, "invalid_argument"),
    ("ListVolumes", {"cursor": _cursor({"after": [1]})}, "invalid_argument"),
])
def test_out_of_range_numbers_and_forged_cursors_are_refused(api, tree_vol, method, fields,
                                                             code):
    name, v1 = tree_vol
    fields = {k: v(v1) if callable(v) else v for k, v in fields.items()}
    request_type = getattr(api.pb, method + "Request")
    req = request_type(**{k: v for k, v in fields.items() if k != "version"})
    if "volume" in request_type.DESCRIPTOR.fields_by_name:
        req.volume.name = name
    if "version" in fields:
        req.version.version_id = fields["version"]["version_id"]
    with pytest.raises(ConnectCallError) as e:
        api.call(method, req)
    assert e.value.code == code
