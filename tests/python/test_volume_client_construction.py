"""Constructing VolumeNativeClient: argument errors, refusal of header-breaking text, the
configuration parsers, and use from a forked child process."""

from __future__ import annotations

import os
import textwrap

import pytest

import _vireo_volume_testing as testing
import _volume_native as vn

from child_python import run_python

ROOT = os.path.dirname(os.path.abspath(__file__))

# (kwargs, exception type, message fragment)
CONSTRUCTOR_ERRORS = [
    (dict(), TypeError, "VolumeNativeClient() missing 2 required positional arguments: 'endpoint' and 'token'"),
    (dict(endpoint="http://h"), TypeError, "missing 1 required positional argument: 'token'"),
    (dict(endpoint=b"http://h", token="t"), TypeError, "argument 'endpoint'"),
    (dict(endpoint="http://h", token=None), TypeError, "argument 'token'"),
    (dict(endpoint="http://h", token="t", env_id=1), TypeError, "argument 'env_id'"),
    (dict(endpoint="http://h", token="t", commit_author=[]), TypeError, "argument 'commit_author'"),
    (dict(endpoint="http://h", token="t", vireo_server=1.0), TypeError, "argument 'vireo_server'"),
    (dict(endpoint="http://h", token="t", extra_headers="x-a"), TypeError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", extra_headers=5), TypeError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x-a",)]), TypeError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x-a", "1", "2")]), TypeError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x-a", 1)]), TypeError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", extra_headers=[["x-a", "1"]]), TypeError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", unknown=1), TypeError, "unexpected keyword argument 'unknown'"),
    # Text that would end a header line and start another one is refused.
    (dict(endpoint="http://h", token="t\r\nx-admin: 1"), ValueError, "argument 'token'"),
    (dict(endpoint="http://h", token="t", env_id="e\n"), ValueError, "argument 'env_id'"),
    (dict(endpoint="http://h", token="t", vireo_server="s\x00"), ValueError, "argument 'vireo_server'"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x-a\r\n", "1")]), ValueError, "argument 'extra_headers'"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x-a", "1\nx-b: 2")]), ValueError,
     "argument 'extra_headers'"),
    # A name that is no HTTP token would be cut into another header (or dropped when empty).
    (dict(endpoint="http://h", token="t", extra_headers=[("Host: evil.example", "1")]), ValueError,
     "argument 'extra_headers': a header name must be a non-empty HTTP token"),
    (dict(endpoint="http://h", token="t", extra_headers=[("", "1")]), ValueError,
     "argument 'extra_headers': a header name must be a non-empty HTTP token"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x a", "1")]), ValueError,
     "argument 'extra_headers': a header name must be a non-empty HTTP token"),
    (dict(endpoint="http://h", token="t", extra_headers=[("x-\u00e9", "1")]), ValueError,
     "argument 'extra_headers': a header name must be a non-empty HTTP token"),
    # The body framing is the client's: a caller's length would let the body pass as a new request.
    (dict(endpoint="http://h", token="t", extra_headers=[("Content-Length", "0")]), ValueError,
     "argument 'extra_headers': the Content-Length header is set by the client itself"),
    (dict(endpoint="http://h", token="t", extra_headers=[("transfer-encoding", "chunked")]), ValueError,
     "argument 'extra_headers': the transfer-encoding header is set by the client itself"),
]


@pytest.mark.parametrize("kwargs,exc_type,fragment", CONSTRUCTOR_ERRORS)
def test_constructor_argument_errors(kwargs, exc_type, fragment):
    with pytest.raises(exc_type) as info:
        vn.VolumeNativeClient(**kwargs)
    assert type(info.value) is exc_type
    assert fragment in str(info.value)


def test_constructor_accepts_positional_arguments_and_any_refresher_object():
    client = vn.VolumeNativeClient("http://h", "t", None, None, None, None, 42)
    assert type(client) is vn.VolumeNativeClient
    with pytest.raises(TypeError, match="takes from 2 to 7 positional arguments but 8 were given"):
        vn.VolumeNativeClient("http://h", "t", None, None, None, None, None, None)


def test_a_client_with_a_refresher_cycle_is_collected():
    import gc
    import weakref

    class Owner:
        def refresh(self):
            return "t"

    owner = Owner()
    owner.client = vn.VolumeNativeClient("http://h", "t", token_refresher=owner.refresh)
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


# ---- configuration dictionaries -------------------------------------------------------------------

UPLOAD_DEFAULTS = {"chunk_size": 4194304, "max_pack_bytes": 4194304, "file_concurrency": 4,
                   "chunk_concurrency": 64, "batch_size": 500, "max_chunk_retries": 3,
                   "max_rate_limit_retries": 8, "max_commit_retries": 3}


@pytest.mark.parametrize("config,changes", [
    (None, {}),
    ({}, {}),
    ({"chunk_size": 8388608, "batch_size": 100}, {"chunk_size": 8388608, "batch_size": 100}),
    ({"file_concurrency": 0, "max_commit_retries": 2**64 - 1}, {"file_concurrency": 0, "max_commit_retries": 2**64 - 1}),
    ({"max_pack_bytes": True}, {"max_pack_bytes": 1}),
    (dict.fromkeys(UPLOAD_DEFAULTS, 9), dict.fromkeys(UPLOAD_DEFAULTS, 9)),
])
def test_upload_config_keeps_defaults_for_missing_keys(config, changes):
    assert testing.parse_upload_config(config) == {**UPLOAD_DEFAULTS, **changes}


def test_upload_config_later_items_overwrite_earlier_ones():
    class Ordered(dict):
        pass

    config = Ordered(batch_size=1)
    config["batch_size"] = 2
    assert testing.parse_upload_config(config)["batch_size"] == 2


# (config, exception type, exact message or None when the text is the interpreter's)
UPLOAD_ERRORS = [
    ({1: 2}, ValueError, "upload config keys must be strings"),
    ({"chunk_size": 1, b"batch_size": 2}, ValueError, "upload config keys must be strings"),
    ({"chunk_size": 1, "\ud800": 2}, ValueError, "upload config keys must be strings"),
    ({"chunk": 1}, ValueError, 'unknown upload config key "chunk"'),
    ({"Chunk_Size": 1}, ValueError, 'unknown upload config key "Chunk_Size"'),
    ({'we"ird\\\n\t\x01\u200bé': 1}, ValueError, 'unknown upload config key "we\\"ird\\\\\\n\\t\\u{1}\\u{200b}é"'),
    ({"nul\0": 1}, ValueError, 'unknown upload config key "nul\\0"'),
    ({"chunk_size": -1}, OverflowError, "argument 'config': key 'chunk_size': can't convert negative int to unsigned"),
    ({"batch_size": 2**64}, OverflowError, "argument 'config': key 'batch_size': int too big to convert"),
    ({"chunk_size": "8"}, TypeError, "argument 'config': key 'chunk_size': 'str' object cannot be interpreted as an integer"),
    ({"chunk_size": None}, TypeError, None),
    ({"chunk_size": 1.0}, TypeError, None),
    ([("chunk_size", 1)], TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
]


@pytest.mark.parametrize("config,exc_type,message", UPLOAD_ERRORS)
def test_upload_config_errors(config, exc_type, message):
    with pytest.raises(exc_type) as info:
        testing.parse_upload_config(config)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("config,expected", [
    (None, {"chunk_concurrency": 32, "max_chunk_retries": 3}),
    ({"unrelated": "x", 5: 6}, {"chunk_concurrency": 32, "max_chunk_retries": 3}),
    ({"chunk_concurrency": 4}, {"chunk_concurrency": 4, "max_chunk_retries": 3}),
    ({"max_chunk_retries": 0, "chunk_concurrency": 1}, {"chunk_concurrency": 1, "max_chunk_retries": 0}),
])
def test_download_config(config, expected):
    assert testing.parse_download_config(config) == expected


@pytest.mark.parametrize("config,exc_type", [({"chunk_concurrency": -1}, OverflowError),
                                             ({"max_chunk_retries": "3"}, TypeError),
                                             ({"max_chunk_retries": None}, TypeError),
                                             ("chunk_concurrency", TypeError)])
def test_download_config_errors(config, exc_type):
    with pytest.raises(exc_type):
        testing.parse_download_config(config)


@pytest.mark.parametrize("text,kind", [(None, 0), ("source_code", 1)])
def test_volume_kind(text, kind):
    assert testing.parse_volume_kind(text) == kind


@pytest.mark.parametrize("text,message", [("source", 'unknown volume_type "source"'),
                                          ("", 'unknown volume_type ""'),
                                          (" source_code", 'unknown volume_type " source_code"'),
                                          # combining marks are escaped, precomposed letters kept
                                          ("e\u0301t\u00e9\u20dd\u200c",
                                           'unknown volume_type "e\\u{301}t\u00e9\\u{20dd}\\u{200c}"'),
                                          ("\u09be\u0915", 'unknown volume_type "\\u{9be}\u0915"'),
                                          # NUL as \0 here (gRPC status texts write \u{0}); DEL and NEL
                                          # are not printable, an emoji is
                                          ("a\0b\x7f\x85\U0001F600",
                                           'unknown volume_type "a\\0b\\u{7f}\\u{85}\U0001F600"')])
def test_volume_kind_errors(text, message):
    with pytest.raises(ValueError) as info:
        testing.parse_volume_kind(text)
    assert str(info.value) == message


@pytest.mark.parametrize("text,exc_type,message", [
    (1, TypeError, "argument 'volume_type': 'int' object cannot be converted to 'PyString'"),
    ("\ud800", UnicodeEncodeError, "'utf-8' codec can't encode character"),
])
def test_volume_kind_conversion_errors(text, exc_type, message):
    with pytest.raises(exc_type) as info:
        testing.parse_volume_kind(text)
    assert str(info.value).startswith(message)


# ---- fork -------------------------------------------------------------------------------------

FORK_CHILD = textwrap.dedent(
    """
    import os, sys, warnings
    sys.path[:0] = [{root!r}]
    import conftest  # generated protobuf modules on sys.path
    from connect_peer import ConnectPeer, Reply
    from vireo.volume.v2 import volume_pb2 as pb
    import _volume_native as vn

    answer = Reply.message(pb.ListRefsResponse(refs=[pb.RefInfo(name="main")]))
    with ConnectPeer() as peer:
        peer.on("ListRefs", lambda request: answer)
        before = vn.VolumeNativeClient(peer.url, "t")
        assert before.list_refs("v")[0]["name"] == "main"   # the parent's executor and connections are warm
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                fresh = vn.VolumeNativeClient(peer.url, "t")
                ok = fresh.list_refs("v")[0]["name"] == "main"
                ok = ok and before.list_refs("v")[0]["name"] == "main"
                code = 0 if ok else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert before.list_refs("v")[0]["name"] == "main"   # the parent still works too
        print("child exit", os.waitstatus_to_exitcode(status), "requests", len(peer.requests), flush=True)
    """
)


def test_clients_work_in_a_forked_child():
    script = FORK_CHILD.format(root=ROOT)
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "child exit 0 requests 4"
