"""Commit semantics of the local platform's volume service, driven over Connect."""

from __future__ import annotations

import uuid

import blake3
import pytest

from vireo_devserver.client import ConnectCallError, http

COMMITTED, REBASE_REQUIRED = 2, 3


def paths(api, vol, **kw):
    return [f.path for f in api.list_all(vol, **kw)]


def test_first_commit_creates_main_and_versions_chain(api, vol):
    pb = api.pb
    assert list(api.call("ListRefs", pb.ListRefsRequest(volume=api.ref(vol))).refs) == []
    first = api.commit(vol, [("a.txt", api.chunked_file(vol, b"one"))])
    second = api.commit(vol, [("b.txt", api.chunked_file(vol, b"two"))])
    assert first.result == second.result == COMMITTED
    assert (first.version.sequence_number, second.version.sequence_number) == (1, 2)
    assert not first.version.HasField("parent_id")
    assert second.version.parent_id == first.version.version_id
    assert second.latest_version.version_id == second.version.version_id
    refs = api.call("ListRefs", pb.ListRefsRequest(volume=api.ref(vol))).refs
    assert [(r.name, r.version_id, r.parent_version_id) for r in refs] == [
        ("main", second.version.version_id, first.version.version_id)]
    assert paths(api, vol) == ["a.txt", "b.txt"]
    assert paths(api, vol, version_id=first.version.version_id) == ["a.txt"]


def test_repeated_commit_id_returns_the_original_status(api, vol):
    content = api.chunked_file(vol, b"data")
    first = api.commit(vol, [("f", content)], commit_id="c-1")
    api.commit(vol, [("g", content)])
    repeat = api.commit(vol, [("other", content)], commit_id="c-1")
    assert repeat.version == first.version
    assert repeat.intent == first.intent
    assert paths(api, vol) == ["f", "g"]  # the repeat changed nothing
    got = api.call("GetCommitStatus", api.pb.GetCommitStatusRequest(
        volume=api.ref(vol), commit_id="c-1")).status
    assert got.version == first.version and got.result == COMMITTED


def test_stale_base_requires_rebase_then_lands_on_the_tip(api, vol):
    base = api.commit(vol, [("a", api.chunked_file(vol, b"a"))])
    tip = api.commit(vol, [("b", api.chunked_file(vol, b"b"))])
    stale = api.commit(vol, [("c", api.chunked_file(vol, b"c"))], commit_id="late",
                       base_version_id=base.version.version_id)
    assert stale.result == REBASE_REQUIRED
    assert not stale.HasField("version")
    assert stale.latest_version.version_id == tip.version.version_id
    assert paths(api, vol) == ["a", "b"]
    landed = api.commit(vol, [("c", api.chunked_file(vol, b"c"))], commit_id="late",
                        base_version_id=base.version.version_id)
    assert landed.result == COMMITTED
    assert landed.version.parent_id == tip.version.version_id
    assert paths(api, vol) == ["a", "b", "c"]
    current = api.commit(vol, [("d", api.chunked_file(vol, b"d"))],
                         base_version_id=landed.version.version_id)
    assert current.result == COMMITTED


@pytest.mark.parametrize("removes, expected", [
    ([("dir", True)], ["keep.txt"]),
    ([("dir/sub", True)], ["dir", "dir/x", "keep.txt"]),
    ([("dir/x", False), ("missing/path", False)], ["dir", "dir/sub", "dir/sub/y", "keep.txt"]),
    ([("/", True)], []),
])
def test_removes(api, vol, removes, expected):
    c = api.chunked_file(vol, b"x")
    api.commit(vol, [("dir/x", c), ("dir/sub/y", c), ("keep.txt", c)])
    api.commit(vol, removes=removes)
    assert paths(api, vol) == expected


def test_removing_a_non_empty_directory_needs_recursive(api, vol):
    api.commit(vol, [("dir/x", api.chunked_file(vol, b"x"))])
    with pytest.raises(ConnectCallError) as e:
        api.commit(vol, removes=[("dir", False)])
    assert (e.value.status, e.value.code) == (412, "failed_precondition")
    assert paths(api, vol) == ["dir", "dir/x"]


def test_whole_tree_replacement_applies_removes_before_upserts(api, vol):
    c = api.chunked_file(vol, b"x")
    api.commit(vol, [("old/a", c), ("stay", c)])
    # The client lists upserts first; the remove of "/" must not wipe them.
    api.commit(vol, [("new/b", c), ("stay", c)], removes=[("/", True)])
    assert paths(api, vol) == ["new", "new/b", "stay"]


@pytest.mark.parametrize("setup, upsert, code", [
    ("a", "a/b", "failed_precondition"),  # below a file
    ("a/b", "a", "failed_precondition"),  # a file over a directory
    (None, "a//b", "invalid_argument"),
    (None, "../x", "invalid_argument"),
])
def test_conflicting_or_invalid_paths_are_refused(api, vol, setup, upsert, code):
    c = api.chunked_file(vol, b"x")
    if setup:
        api.commit(vol, [(setup, c)])
    before = api.call("GetVolume", api.pb.GetVolumeRequest(volume=api.ref(vol))).version
    with pytest.raises(ConnectCallError) as e:
        api.commit(vol, [(upsert, c)])
    assert e.value.code == code
    after = api.call("GetVolume", api.pb.GetVolumeRequest(volume=api.ref(vol))).version
    assert after == before


def test_commits_referencing_unstored_objects_are_refused(api, vol):
    pb = api.pb
    missing = "ab" + "0" * 62
    content = pb.ContentRef()
    content.chunked.hash, content.chunked.size = missing, 5
    content.chunked.chunks.add(object_key=f"ab/{missing}", hash=missing, size=5, offset=0)
    with pytest.raises(ConnectCallError) as e:
        api.commit(vol, [("f", content)])
    assert e.value.code == "failed_precondition" and "not stored" in e.value.message
    with pytest.raises(ConnectCallError) as e:
        api.commit(vol, object_refs=[(f"ab/{missing}", missing, 5, 1)])
    assert e.value.code == "failed_precondition"
    assert api.call("GetVolume", pb.GetVolumeRequest(volume=api.ref(vol))).HasField(
        "version") is False


def _packed(api, pack_key, pack_hash, offset, size, member_hash):
    content = api.pb.ContentRef()
    content.packed.hash, content.packed.size = member_hash, size
    content.packed.pack.object_key = pack_key
    content.packed.pack.pack_id = pack_hash
    content.packed.pack.offset = offset
    content.packed.pack.size = size
    return content


def test_packed_members_are_checked_and_served_as_ranges(api, vol):
    pack = b"HEADER" + b"hello" + b"world!"
    pack_key = api.put_object(vol, pack, kind=2)
    pack_hash = pack_key.split("/")[1]
    member = blake3.blake3(b"world!").hexdigest()
    ok = _packed(api, pack_key, pack_hash, 11, 6, member)
    status = api.commit(vol, [("w.txt", ok)], object_refs=[(pack_key, pack_hash, len(pack), 2)])
    assert status.result == COMMITTED
    assert status.version.primary_pack_id == pack_hash
    assert api.read_file(vol, "w.txt") == b"world!"
    cases = [(_packed(api, pack_key, pack_hash, 5, 6, member), "does not hash"),
             (_packed(api, pack_key, pack_hash, 15, 6, member), "past the end")]
    for content, text in cases:
        with pytest.raises(ConnectCallError) as e:
            api.commit(vol, [("bad.txt", content)])
        assert e.value.code == "failed_precondition" and text in e.value.message


def test_members_of_one_pack_are_each_checked_against_it(api, vol):
    """Many files naming the same pack: every member's pack id, key and range counts, not only
    the first one's."""
    pack = b"HEADER" + b"hello" + b"world!"
    pack_key = api.put_object(vol, pack, kind=2)
    pack_hash = pack_key.split("/")[1]
    hello, world = blake3.blake3(b"hello").hexdigest(), blake3.blake3(b"world!").hexdigest()
    good = _packed(api, pack_key, pack_hash, 6, 5, hello)
    status = api.commit(vol, [("h.txt", good), ("w.txt", _packed(api, pack_key, pack_hash.upper(), 11, 6, world))])
    assert status.result == COMMITTED
    bad_id = "G" + pack_hash[1:].upper()
    other = "ab" + "0" * 62
    cases = [
        (_packed(api, pack_key, bad_id, 11, 6, world), "invalid_argument",
         f"invalid content hash {bad_id!r} for the pack of 'second'"),
        (_packed(api, pack_key, other, 11, 6, world), "failed_precondition", "not what the commit references"),
        (_packed(api, pack_key, pack_hash, 15, 6, world), "failed_precondition", "a pack range ends at 21"),
        (_packed(api, "ab/../" + other, pack_hash, 11, 6, world), "invalid_argument", "invalid object key"),
    ]
    for second, code, text in cases:
        with pytest.raises(ConnectCallError) as e:
            api.commit(vol, [("first", good), ("second", second)])
        assert (e.value.code, text in e.value.message) == (code, True), e.value.message
    assert paths(api, vol) == ["h.txt", "w.txt"]


def test_get_file_answers_follow_the_content_reference(api, vol):
    pb = api.pb
    big = bytes(range(256)) * 1000
    inline = pb.ContentRef()
    inline.inline.data = b"tiny"
    empty = pb.ContentRef()
    empty.empty.SetInParent()
    api.commit(vol, [("big.bin", api.chunked_file(vol, big, chunk_size=100_000)),
                     ("tiny", inline), ("empty", empty)], mode=0o640)
    resp = api.call("GetFile", pb.GetFileRequest(volume=api.ref(vol), path="big.bin"))
    assert resp.WhichOneof("content") == "chunked"
    assert [c.offset for c in resp.chunked.chunks] == [0, 100_000, 200_000]
    assert resp.file.size == len(big) and resp.file.hash == blake3.blake3(big).hexdigest()
    assert resp.file.mode == 0o640 and resp.file.kind == 1
    assert api.read_file(vol, "big.bin") == big
    assert api.read_file(vol, "tiny") == b"tiny"
    resp = api.call("GetFile", pb.GetFileRequest(volume=api.ref(vol), path="empty"))
    assert resp.WhichOneof("content") == "inline_data" and resp.inline_data == b""
    with pytest.raises(ConnectCallError) as e:
        api.call("GetFile", pb.GetFileRequest(volume=api.ref(vol), path="nope"))
    assert (e.value.status, e.value.code) == (404, "not_found")


def _frames(pb, lists) -> bytes:
    out = bytearray()
    for deltas in lists:
        frame = pb.CommitDeltasObject(path_deltas=deltas).SerializeToString()
        n = len(frame)
        while True:
            b, n = n & 0x7F, n >> 7
            out.append(b | (0x80 if n else 0))
            if not n:
                break
        out += frame
    return bytes(out)


def _uploaded_intent(api, vol, frames: bytes, commit_id: str):
    """A commit intent on main whose deltas are `frames`, stored as an intent object keyed by the commit id
    (intent objects may be keyed by any commit id)."""
    key = api.put_object(vol, frames, kind=3, key=commit_id)
    intent = api.pb.CommitIntent(volume=api.ref(vol), commit_id=commit_id, ref="main")
    intent.uploaded_deltas.object_key = key
    intent.uploaded_deltas.hash = blake3.blake3(frames).hexdigest()
    intent.uploaded_deltas.content_size = len(frames)
    intent.uploaded_deltas.kind = 3
    return intent


@pytest.mark.parametrize("commit_id", [None, "release 1.0: ünïcode #1 ?&=%", "a/../b"])
def test_uploaded_intent_object_is_applied(api, vol, commit_id):
    pb = api.pb
    c = api.chunked_file(vol, b"x")
    api.commit(vol, [("gone", c)])
    upserts = pb.PathDeltaList()
    for i in range(3):
        upserts.upserts.add(path=f"f{i}", mode=1).node.regular.content.CopyFrom(c)
    removes = pb.PathDeltaList()
    removes.removes.add(path="/", recursive=True)
    frames = _frames(pb, [upserts, removes])
    intent = _uploaded_intent(api, vol, frames, commit_id or str(uuid.uuid4()))
    status = api.call("CommitVersion", pb.CommitVersionRequest(intent=intent)).status
    assert status.result == COMMITTED
    assert status.intent.WhichOneof("deltas") == "uploaded_deltas"
    assert paths(api, vol) == ["f0", "f1", "f2"]


@pytest.mark.parametrize("frames", [
    b"\x05abc",  # a frame cut short
    b"\xff\xff\xff\xff\xff\xff\xff\xff\x3f",  # a length far past the object's end
    b"\x80",  # a length that never ends
    b"\x02\xff\xff",  # a frame that is no CommitDeltasObject
])
def test_malformed_uploaded_intent_objects_are_invalid(api, vol, frames):
    intent = _uploaded_intent(api, vol, frames, str(uuid.uuid4()))
    with pytest.raises(ConnectCallError) as e:
        api.call("CommitVersion", api.pb.CommitVersionRequest(intent=intent))
    assert (e.value.status, e.value.code) == (400, "invalid_argument")


def test_commit_status_diff(api, vol):
    c1, c2 = api.chunked_file(vol, b"1"), api.chunked_file(vol, b"2")
    api.commit(vol, [("a", c1), ("b", c1), ("d/e", c1)])
    api.commit(vol, [("a", c2), ("c", c1)], removes=[("d", True)], commit_id="diffed")
    resp = api.call("GetCommitStatus", api.pb.GetCommitStatusRequest(
        volume=api.ref(vol), commit_id="diffed", include_diff=True))
    assert list(resp.diff.added) == ["c"]
    assert list(resp.diff.modified) == ["a"]
    assert list(resp.diff.removed) == ["d/e"]
    with pytest.raises(ConnectCallError) as e:
        api.call("GetCommitStatus", api.pb.GetCommitStatusRequest(volume=api.ref(vol),
                                                                  commit_id="never"))
    assert e.value.code == "not_found"


def test_refs_fork_and_commit_independently(api, vol):
    pb = api.pb
    c = api.chunked_file(vol, b"x")
    base = api.commit(vol, [("a", c)])
    ref = api.call("CreateRef", pb.CreateRefRequest(volume=api.ref(vol), name="dev",
                                                    from_version_id=base.version.version_id)).ref
    assert (ref.name, ref.version_id) == ("dev", base.version.version_id)
    api.commit(vol, [("only-dev", c)], ref="dev")
    api.commit(vol, [("only-main", c)])
    listed = api.call("ListFiles", pb.ListFilesRequest(volume=api.ref(vol), recursive=True,
                                                       version=pb.VersionSelector(ref="dev")))
    assert [f.path for f in listed.files] == ["a", "only-dev"]
    assert paths(api, vol) == ["a", "only-main"]
    with pytest.raises(ConnectCallError) as e:
        api.call("CreateRef", pb.CreateRefRequest(volume=api.ref(vol), name="dev"))
    assert e.value.code == "already_exists"
    api.call("DeleteRef", pb.DeleteRefRequest(volume=api.ref(vol), name="dev"))
    with pytest.raises(ConnectCallError) as e:
        api.call("DeleteRef", pb.DeleteRefRequest(volume=api.ref(vol), name="dev"))
    assert e.value.code == "not_found"


def test_signed_urls_of_get_file_fetch_the_committed_bytes(api, vol, devserver):
    data = b"payload" * 1000
    api.commit(vol, [("p", api.chunked_file(vol, data))])
    resp = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref(vol), path="p"))
    url = resp.chunked.chunks[0].signed_download_uri
    status, headers, body = http("GET", url, headers={"range": "bytes=7-13"})
    assert (status, body) == (206, data[7:14])
