"""Upload sources from Python: every accepted shape of the upload, staging and preparation methods'
`source`, the exact TypeErrors of the shapes they refuse, file metadata dicts, remote tuples, and
conversions whose Python callbacks mutate the caller's containers."""

from __future__ import annotations

import os
import pathlib
import sys

import pytest

import _vireo_volume_testing as testing
import _volume_native as vn

SOURCE_SHAPE = "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"
CONTENT_SHAPE = "upload content must be bytes or a path-like object"
PATH_FIRST = "upload tuple must have a path as first element"
CONTENT_SECOND = "upload tuple must have content as second element"
REMOTE_SHAPE = "remote upload source must be an iterable of (path, url, size[, metadata]) tuples"

# Where a bytes object's buffer starts, relative to the object.
BYTES_DATA_OFFSET = sys.getsizeof(b"") - 1


def files_of(source):
    kind, files = testing.parse_upload_source(source)
    assert kind == "files"
    return files


@pytest.fixture
def local_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"local bytes")
    return path


@pytest.mark.parametrize("item", [("a.txt", None), ("a.txt", None, None)], ids=["pair", "None metadata"])
def test_bytes_content_is_shared_with_the_callers_object(item):
    content = b"hi"
    [(path, kind, (data, address), metadata)] = files_of([(item[0], content, *item[2:])])
    assert (path, kind, data, metadata) == ("a.txt", "bytes", b"hi", None)
    assert address == id(content) + BYTES_DATA_OFFSET  # no copy


@pytest.mark.parametrize("content", [bytearray(b"hi"), [104, 105], (104, 105), memoryview(b"hi")],
                         ids=["bytearray", "list of ints", "tuple of ints", "memoryview"])
def test_other_byte_sequences_are_copied(content):
    [(_, kind, (data, _), _)] = files_of([("a", content)])
    assert (kind, data) == ("bytes", b"hi")


def test_a_bytearray_changed_after_parsing_does_not_change_the_content():
    content = bytearray(b"abc")
    kind, files = testing.parse_upload_source([("a", content)])
    content[0] = ord("z")
    assert files[0][2][0] == b"abc"


@pytest.mark.parametrize("make", [str, pathlib.Path, lambda p: type("P", (), {"__fspath__": lambda s: str(p)})()],
                         ids=["str", "Path", "custom PathLike"])
def test_path_content_names_a_local_file(local_file, make):
    [(path, kind, detail, metadata)] = files_of([("v/a.bin", make(local_file))])
    assert (path, kind, detail, metadata) == ("v/a.bin", "local", str(local_file), None)


def test_a_missing_local_file_raises_volume_rpc_error_while_parsing(tmp_path):
    with pytest.raises(vn.VolumeRpcError) as raised:
        testing.parse_upload_source([("a", str(tmp_path / "missing"))])
    assert raised.value.args == ("transport", "No such file or directory")


@pytest.mark.parametrize("source, error, text", [
    (5, TypeError, SOURCE_SHAPE),
    (None, TypeError, SOURCE_SHAPE),
    ([("a", 5)], TypeError, CONTENT_SHAPE),
    ([("a", None)], TypeError, CONTENT_SHAPE),
    ([("a", [1, 300])], TypeError, CONTENT_SHAPE),
    ([("a", [1, "x"])], TypeError, CONTENT_SHAPE),
    ([("a", {"x": 1})], TypeError, CONTENT_SHAPE),
    ([("a",)], TypeError, CONTENT_SECOND),
    ([()], TypeError, PATH_FIRST),
    ([5], TypeError, PATH_FIRST),
    ([{}], TypeError, PATH_FIRST),
    (b"ab", TypeError, PATH_FIRST),  # bytes are no path: iterated, and an int is no tuple
    ([(5, b"x")], TypeError, "argument 'source': 'int' object cannot be converted to 'PyString'"),
    ([("a", b"x", [])], TypeError, "upload metadata must be a dict"),
    ([("ok", b"x"), ("a", 5)], TypeError, CONTENT_SHAPE),  # the first failing item stops the parse
], ids=lambda v: repr(v)[:40])
def test_refused_shapes_raise_their_exact_errors(source, error, text):
    with pytest.raises(error) as raised:
        testing.parse_upload_source(source)
    assert str(raised.value) == text
    assert type(raised.value) is error


@pytest.mark.parametrize("source", ["some/dir", pathlib.Path("some/dir"), pathlib.PurePosixPath("some/dir")])
def test_str_and_path_like_sources_are_directories(source):
    assert testing.parse_upload_source(source) == ("directory", "some/dir")


def test_items_may_be_any_indexable_and_extra_elements_are_ignored(local_file):
    class Item:
        def __getitem__(self, i):
            return ["x", b"data", {"mode": 0o600}, "ignored"][i]

    files = files_of(iter([Item(), ["y", str(local_file), None, 1, 2]]))
    assert [(f[0], f[1], f[3]) for f in files] == [("x", "bytes", {"mode": 0o600}), ("y", "local", None)]


def test_an_error_raised_by_the_iterator_propagates_unchanged():
    class Boom(Exception):
        pass

    def generate():
        yield ("a", b"x")
        raise Boom("iterator failed")

    with pytest.raises(Boom, match="iterator failed"):
        testing.parse_upload_source(generate())


def test_keyboard_interrupt_while_indexing_is_not_turned_into_a_shape_error():
    class Item:
        def __getitem__(self, i):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        testing.parse_upload_source([Item()])


@pytest.mark.parametrize("metadata, expected", [
    ({}, {}),
    ({"mode": 0o755, "uid": 1000, "gid": 4294967295}, {"mode": 0o755, "uid": 1000, "gid": 4294967295}),
    ({"updated_at_ms": 1500}, {"seconds": 1, "nanos": 500_000_000}),
    ({"updated_at_ms": -1500}, {"seconds": -2, "nanos": 500_000_000}),
    ({"updated_at_ms": -1}, {"seconds": -1, "nanos": 999_000_000}),
    ({"updated_at_ms": 0}, {"seconds": 0, "nanos": 0}),
    ({"updated_at_ms": -2**63}, {"seconds": -9223372036854776, "nanos": 192_000_000}),
    ({"updated_at_ms": 2**63 - 1}, {"seconds": 9223372036854775, "nanos": 807_000_000}),
    ({"unrelated": object(), "mode": 1}, {"mode": 1}),
], ids=lambda v: repr(v)[:40])
def test_metadata_dicts(metadata, expected):
    assert testing.parse_file_metadata(metadata) == expected
    # A dict subclass is a dict.
    assert testing.parse_file_metadata(type("D", (dict,), {})(metadata)) == expected


@pytest.mark.parametrize("metadata, error, text", [
    ([], TypeError, "upload metadata must be a dict"),
    ((("mode", 1),), TypeError, "upload metadata must be a dict"),
    ({"mode": -1}, OverflowError, None),
    ({"uid": 2**32}, OverflowError, None),
    ({"updated_at_ms": 2**63}, OverflowError, None),
    ({"gid": "1"}, TypeError, None),
    ({"mode": None}, TypeError, None),
    ({"mode": 1.0}, TypeError, None),
], ids=lambda v: repr(v)[:40])
def test_refused_metadata(metadata, error, text):
    with pytest.raises(error) as raised:
        testing.parse_file_metadata(metadata)
    if text is not None:
        assert str(raised.value) == text
    else:
        key = next(iter(metadata))
        assert str(raised.value).startswith(f"argument 'source': key '{key}': ")


def test_metadata_in_an_item_is_parsed_with_the_same_rules():
    [(_, _, _, metadata)] = files_of([("a", b"x", {"updated_at_ms": -1500, "mode": 0o644})])
    assert metadata == {"mode": 0o644, "seconds": -2, "nanos": 500_000_000}
    with pytest.raises(OverflowError):
        files_of([("a", b"x", {"mode": -1})])


class TestRemoteTuples:
    URL = "https://store.test/o?sig=1"

    def test_accepted_shapes(self):
        files = testing.parse_remote_upload_source([
            ("a", self.URL, 10),
            ("b", self.URL, 2**64 - 1, None),
            ["c", self.URL, 0, {"mode": 0o600}],
        ])
        assert files == [
            ("a", "remote", (self.URL, 10), None),
            ("b", "remote", (self.URL, 2**64 - 1), None),
            ("c", "remote", (self.URL, 0), {"mode": 0o600}),
        ]

    @pytest.mark.parametrize("source, error, text", [
        (5, TypeError, REMOTE_SHAPE),
        ([()], TypeError, "remote upload tuple must have a path"),
        ([("a",)], TypeError, "remote upload tuple must have a URL"),
        ([("a", URL)], TypeError, "remote upload tuple must have a size"),
        ([("a", URL, "10")], TypeError, "argument 'source': 'str' object cannot be interpreted as an integer"),
        ([("a", URL, -1)], OverflowError, None),
        ([(1, URL, 1)], TypeError, "argument 'source': 'int' object cannot be converted to 'PyString'"),
        ([("a", b"url", 1)], TypeError, "argument 'source': 'bytes' object cannot be converted to 'PyString'"),
        ([("a", URL, 1, 5)], TypeError, "upload metadata must be a dict"),
    ], ids=lambda v: repr(v)[:40])
    def test_refused_shapes(self, source, error, text):
        with pytest.raises(error) as raised:
            testing.parse_remote_upload_source(source)
        assert type(raised.value) is error
        if text is not None:
            assert str(raised.value) == text


class TestCallbacksThatMutateTheCallersContainers:
    def test_fspath_clearing_the_source_list(self, local_file):
        source = []

        class Clearing:
            def __fspath__(self):
                source.clear()
                return str(local_file)

        source.extend([("a", Clearing()), ("b", b"second")])
        files = files_of(source)
        assert [f[0] for f in files] == ["a", "b"]  # converted from the snapshot
        assert source == []

    def test_index_clearing_the_content_list(self):
        content = []

        class Index:
            def __index__(self):
                content.clear()
                return 7

        content.extend([Index(), Index(), 8])
        [(_, _, (data, _), _)] = files_of([("a", content)])
        assert data == bytes([7, 7, 8])

    def test_item_emptying_itself_while_indexed(self):
        class Shrinking(list):
            def __getitem__(self, i):
                value = list.__getitem__(self, i)
                self.clear()  # the item drops its elements while we read them
                return value

        # The path is read; the emptied item then has no content.
        with pytest.raises(TypeError) as raised:
            files_of([Shrinking(["p", b"x"])])
        assert str(raised.value) == CONTENT_SECOND

    def test_size_index_growing_the_source(self):
        source = []

        class Size:
            def __index__(self):
                source.extend([("x", "u", 1)] * 1000)
                return 5

        source.append(("a", "https://u", Size()))
        files = testing.parse_remote_upload_source(source)
        assert [f[2][1] for f in files] == [5]
        assert len(source) == 1001


def test_metadata_dict_mutated_by_index_is_read_safely():
    metadata = {}

    class Mode:
        def __index__(self):
            metadata.clear()
            return 0o640

    metadata.update({"mode": Mode(), "uid": 5})
    # "mode" is read first; its __index__ empties the dict, so "uid" is then absent.
    assert testing.parse_file_metadata(metadata) == {"mode": 0o640}
