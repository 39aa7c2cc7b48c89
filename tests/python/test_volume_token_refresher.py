"""The Python token refresher of VolumeNativeClient: called (with the GIL) when the service rejects
a call as unauthenticated; one call serves a burst of rejections; its failures become
VolumeRpcError("transport", "token refresher failed: ...")."""

from __future__ import annotations

import threading
import time

import pytest

import _volume_native as vn
from volume_support import Reply, pb, peer, run_held_calls  # noqa: F401

LIST_REFS = pb.ListRefsResponse(refs=[pb.RefInfo(name="main")])


class Outer:
    class RefreshFailed(Exception):
        pass


class Token(str):
    pass


class CountingRefresher:
    def __init__(self, result, delay: float = 0.0):
        self.result = result
        self.delay = delay
        self.calls = 0
        self.threads = set()

    def __call__(self):
        self.calls += 1
        self.threads.add(threading.get_ident())
        if self.delay:
            time.sleep(self.delay)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def accept_only(token: str):
    def handler(request):
        if request.header("authorization") == f"Bearer {token}":
            return Reply.message(LIST_REFS)
        return Reply.error("unauthenticated", "token expired")
    return handler


def auth_values(peer) -> list:
    return [r.header("authorization") for r in peer.requests]


def test_a_rejected_call_is_resent_with_the_refreshed_token(peer):
    refresher = CountingRefresher("new")
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    peer.on("ListRefs", accept_only("new"))
    assert client.list_refs("v")[0]["name"] == "main"
    assert client.list_refs("v")[0]["name"] == "main"
    assert refresher.calls == 1
    assert auth_values(peer) == ["Bearer old", "Bearer new", "Bearer new"]


def test_a_str_subclass_is_a_token(peer):
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=lambda: Token("new"))
    peer.on("ListRefs", accept_only("new"))
    client.list_refs("v")
    assert auth_values(peer) == ["Bearer old", "Bearer new"]


def test_a_burst_of_rejections_across_threads_calls_the_refresher_once(peer):
    threads_n = 8
    refresher = CountingRefresher("new", delay=0.05)
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    release = threading.Event()
    # All first attempts are rejected, and only once every thread's attempt has arrived.
    peer.script("ListRefs", *[Reply.error("unauthenticated", "expired").after(release) for _ in range(threads_n)])
    peer.on("ListRefs", accept_only("new"))
    arrived, results, errors = run_held_calls(peer, "ListRefs", threads_n, lambda _: client.list_refs("v"), release)
    assert arrived and errors == []
    assert len(results) == threads_n
    assert refresher.calls == 1
    assert sorted(auth_values(peer)) == ["Bearer new"] * threads_n + ["Bearer old"] * threads_n


def call_on_a_thread(call):
    results = []
    thread = threading.Thread(target=lambda: results.append(call()))
    thread.start()
    thread.join()
    return results[0]


# (refresher, expected message)
FAILURES = [
    (lambda: 42, "token refresher failed: TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda: None, "token refresher failed: TypeError: 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: b"new", "token refresher failed: TypeError: 'bytes' object cannot be converted to 'PyString'"),
    (CountingRefresher(ValueError("boom")), "token refresher failed: ValueError: boom"),
    (CountingRefresher(Outer.RefreshFailed("no session")), "token refresher failed: Outer.RefreshFailed: no session"),
    (CountingRefresher(RuntimeError()), "token refresher failed: RuntimeError: "),
    (CountingRefresher(ValueError("a\ud800b")), "token refresher failed: ValueError: a\ufffd\ufffd\ufffdb"),
    (42, "token refresher failed: TypeError: 'int' object is not callable"),
    (lambda: "", "token refresher returned an empty token"),
    # A line break would let the token smuggle headers of its own into every later call.
    (lambda: "new\r\nx-admin: 1", "token refresher returned a token with line breaks or NUL characters"),
    (lambda: "new\x00", "token refresher returned a token with line breaks or NUL characters"),
    (lambda: "\ud800", "token refresher failed: UnicodeEncodeError: 'utf-8' codec can't encode character "
                       "'\\ud800' in position 0: surrogates not allowed"),
]


@pytest.mark.parametrize("refresher,message", FAILURES)
def test_refresher_failures_fail_the_call_without_retrying(peer, refresher, message):
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    peer.on("ListRefs", accept_only("new"))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.list_refs("v")
    assert info.value.args == ("transport", message)
    assert auth_values(peer) == ["Bearer old"]
    with pytest.raises(vn.VolumeRpcError):
        client.list_refs("v")
    assert auth_values(peer) == ["Bearer old", "Bearer old"]  # the old token stays


class Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3), Interrupt("custom")],
                         ids=["KeyboardInterrupt", "SystemExit", "subclass"])
@pytest.mark.parametrize("run", [lambda call: call(), call_on_a_thread], ids=["main thread", "other thread"])
def test_an_interrupt_or_exit_in_the_refresher_propagates_as_itself(peer, raised, run):
    # The user's Ctrl-C (or exit) must not turn into a transport error: the call ends at once,
    # without a resend, and the very exception comes out of the method.
    refresher = CountingRefresher(raised)
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    peer.on("ListRefs", accept_only("new"))

    def call():
        try:
            client.list_refs("v")
        except BaseException as error:  # noqa: BLE001 - the exception itself is what is checked
            return error
        return None

    caught = run(call)
    assert caught is raised
    assert refresher.calls == 1
    assert auth_values(peer) == ["Bearer old"]
    # Nothing is left behind: once the refresher answers again, the next call goes through.
    refresher.result = "new"
    assert client.list_refs("v")[0]["name"] == "main"


def test_without_a_refresher_unauthenticated_is_final(peer):
    client = vn.VolumeNativeClient(peer.url, "old")
    peer.on("ListRefs", accept_only("new"))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.list_refs("v")
    assert info.value.args == ("unauthenticated", "token expired")
    assert len(peer.requests) == 1


def test_a_refreshed_token_that_is_still_rejected_ends_the_call(peer):
    refresher = CountingRefresher("also-old")
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    peer.on("ListRefs", accept_only("new"))
    with pytest.raises(vn.VolumeRpcError) as info:
        client.list_refs("v")
    assert info.value.args == ("unauthenticated", "token expired")
    assert refresher.calls == 1
    assert auth_values(peer) == ["Bearer old", "Bearer also-old"]


def test_the_refresher_runs_on_a_library_thread_for_main_thread_calls(peer):
    refresher = CountingRefresher("new")
    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    peer.on("ListRefs", accept_only("new"))
    client.list_refs("v")
    # Called from the main thread, the operation ran on an executor worker; the refresher took the
    # GIL there (a thread Python had never seen) and ran normally.
    assert refresher.threads and threading.main_thread().ident not in refresher.threads



@pytest.mark.parametrize("run", [lambda call: call(), call_on_a_thread], ids=["main thread", "other thread"])
def test_a_refresher_that_uses_its_own_client_gets_an_answer(peer, run):
    # The refresher's own call is rejected while the refresh it belongs to is running; it fails
    # as unauthenticated instead of waiting forever for that refresh, and the outer call goes on.
    peer.on("ListRefs", accept_only("new"))
    inner_errors = []

    def refresher():
        try:
            client.list_refs("v")
        except vn.VolumeRpcError as error:
            inner_errors.append(error.args)
        return "new"

    client = vn.VolumeNativeClient(peer.url, "old", token_refresher=refresher)
    assert run(lambda: client.list_refs("v"))[0]["name"] == "main"
    assert inner_errors == [("unauthenticated", "token expired")]
