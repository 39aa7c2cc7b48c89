"""Catalogue methods end to end against the local platform (devserver): a volume's life from
creation through versions, refs and listings to deletion, the volume-id cache surviving a
re-created volume, and token refresh against a service that only accepts one token."""

from __future__ import annotations

import uuid

import blake3
import pytest

import _volume_native as vn

from vireo_devserver.client import VolumeApi


def unique(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def inline(api: VolumeApi, data: bytes):
    return api.pb.ContentRef(inline=api.pb.InlineFileContent(data=data, hash=blake3.blake3(data).hexdigest(),
                                                             size=len(data)))


@pytest.fixture
def client(devserver):
    return vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")


def test_a_volume_life_through_the_catalogue(client, api):
    name = unique("e2e")
    created = client.create_volume(name)
    volume = created["volume"]
    assert list(volume) == ["volume_id", "name", "created_at_ms", "access_mode", "ref", "object_store_uri"]
    assert volume["name"] == name and volume["volume_id"]

    got = client.get_volume(name)
    assert got["volume"] == volume and "version" not in got
    assert client.list_volumes(name_prefix=name) == {"volumes": [{"name": name, "created_at_ms": volume["created_at_ms"]}],
                                                     "next_cursor": ""}
    assert client.list_volume_versions(name) == {"versions": [], "next_cursor": ""}

    first = api.commit(name, upserts=[("docs/a.txt", inline(api, b"alpha")), ("b.txt", inline(api, b"beta!"))],
                       commit_id="commit-1")
    second = api.commit(name, upserts=[("c.txt", inline(api, b"gamma"))], commit_id="commit-2")
    v1, v2 = first.version.version_id, second.version.version_id

    versions = client.list_volume_versions(name)["versions"]
    assert [v["version_id"] for v in versions] and {v1, v2} == {v["version_id"] for v in versions}
    by_id = {v["version_id"]: v for v in versions}
    assert list(by_id[v2]) == ["version_id", "sequence_number", "parent_id", "created_at_ms", "ref",
                               "primary_pack_id", "commit_id"]
    assert (by_id[v2]["parent_id"], by_id[v2]["commit_id"], by_id[v2]["ref"]) == (v1, "commit-2", "main")
    assert "parent_id" not in by_id[v1]

    at_v2 = client.get_volume(name, version_id=v2)
    assert at_v2["version"]["version_id"] == v2
    assert client.get_volume(name, ref_name="main")["version"]["version_id"] == v2

    listing = client.list_files(name)
    assert listing["next_cursor"] == "" and listing["version"]["version_id"] == v2
    paths = {f["path"]: f for f in listing["files"]}
    assert {"b.txt", "c.txt", "docs"} <= set(paths)
    assert paths["b.txt"]["size"] == 5 and paths["b.txt"]["kind"] == 1
    assert paths["b.txt"]["hash"] == blake3.blake3(b"beta!").hexdigest()
    assert paths["docs"]["kind"] == 2
    assert "c.txt" not in {f["path"] for f in client.list_files(name, version_id=v1)["files"]}

    ref = client.create_ref(name, "dev", v1)["ref"]
    assert list(ref)[:4] == ["name", "version_id", "sequence_number", "commit_id"]
    assert (ref["name"], ref["version_id"]) == ("dev", v1)
    assert "parent_version_id" in ref
    refs = {r["name"]: r for r in client.list_refs(name)}
    assert set(refs) == {"main", "dev"} and refs["main"]["version_id"] == v2
    assert "c.txt" not in {f["path"] for f in client.list_files(name, ref_name="dev")["files"]}

    status = client.get_commit_status(name, "commit-2")["status"]
    assert (status["commit_id"], status["result"], status["version"]["version_id"]) == ("commit-2", "committed", v2)

    assert client.delete_ref(name, "dev") is None
    assert {r["name"] for r in client.list_refs(name)} == {"main"}
    assert client.delete_volume(name) is None
    with pytest.raises(vn.VolumeRpcError) as info:
        client.get_volume(name)
    assert info.value.args[0] == "not_found"


def test_paging_through_a_listing(client, api):
    name = unique("pages")
    client.create_volume(name)
    api.commit(name, upserts=[(f"f{i:02}", inline(api, b"x")) for i in range(25)])
    seen, cursor, pages = [], None, 0
    while True:
        page = client.list_files(name, limit=10, cursor=cursor)
        seen += [f["path"] for f in page["files"]]
        pages += 1
        cursor = page["next_cursor"]
        if not cursor:
            break
    assert pages == 3 and seen == [f"f{i:02}" for i in range(25)]


def test_a_recreated_volume_is_found_again_by_name(devserver, client):
    name = unique("again")
    old_id = client.create_volume(name)["volume"]["volume_id"]
    client.get_volume(name)                      # caches name -> old id
    other = vn.VolumeNativeClient(devserver["volume_endpoint"], "test-token")
    other.delete_volume(name)                    # behind this client's back
    new_id = other.create_volume(name)["volume"]["volume_id"]
    assert new_id != old_id
    # The cached id is stale: the service answers not_found for it and the read is resent by name.
    assert client.list_files(name) == {"files": [], "next_cursor": ""}
    assert client.get_volume(name)["volume"]["volume_id"] == new_id


def test_source_code_volumes_and_kind_filters(client):
    name = unique("src")
    client.create_volume(name, volume_type="source_code")
    assert [v["name"] for v in client.list_volumes(name_prefix=name, volume_kind=1)["volumes"]] == [name]
    assert client.list_volumes(name_prefix=name, volume_kind=0)["volumes"] == []


def test_token_refresh_against_a_service_that_accepts_one_token(devserver_factory):
    server = devserver_factory(args=["--volume-token", "fresh"])
    calls = []

    def refresher():
        calls.append(1)
        return "fresh"

    client = vn.VolumeNativeClient(server["volume_endpoint"], "stale", token_refresher=refresher)
    name = unique("auth")
    assert client.create_volume(name)["volume"]["name"] == name
    assert client.get_volume(name)["volume"]["name"] == name
    assert calls == [1]
    rejected = vn.VolumeNativeClient(server["volume_endpoint"], "stale")
    with pytest.raises(vn.VolumeRpcError) as info:
        rejected.get_volume(name)
    assert info.value.args[0] == "unauthenticated"
