"""A client inherited by a forked child: the child must neither use nor shut down the parent's
connection. A child Python process connects, forks, lets the grandchild act on the inherited
client, and then calls again itself."""

from __future__ import annotations

import os
import signal
import threading

import pytest

from child_python import read_line, run_python, spawn_python
from remote_call_peer import AuthPeer, RemoteCallPeer, holding_call

CHILD = r"""
import os, sys
import vireocompute._native as native
endpoint, auth_endpoint, action = sys.argv[1:4]
auth = dict(auth_endpoint=auth_endpoint, exchange_token="tok") if auth_endpoint else {}
client = native.RemoteCallClient(endpoint, **auth)
assert client.call_ipc("f", b"before") == [b"before"]
pid = os.fork()
if pid == 0:
    try:
        if action == "call":
            try:
                client.call_ipc("f", b"child")
                print("child call returned", flush=True)
            except RuntimeError as error:
                print("child refused:", error, flush=True)
        elif action == "poll":
            print("child poll:", client.poll_next("c")["error_message"], flush=True)
        elif action == "drop":
            del client
    finally:
        if action == "exit":
            sys.exit(0)  # a normal exit: the module's globals, the client among them, are freed
        os._exit(0)
os.waitpid(pid, 0)
print("parent:", client.call_ipc("f", b"after"), flush=True)
"""

REFUSAL = ("runtime error: this client was connected in another process (before fork()) and cannot be "
           "used in this one")

CASES = [
    ("call", f"child refused: {REFUSAL}"),
    ("poll", f"child poll: {REFUSAL}"),
    ("drop", ""),
    ("exit", ""),
]


@pytest.mark.parametrize("with_auth", [False, True], ids=["plain", "service_auth"])
@pytest.mark.parametrize("action,child_line", CASES, ids=[case[0] for case in CASES])
def test_forked_child_leaves_the_parents_connection_alone(action, child_line, with_auth):
    peer = RemoteCallPeer()
    auth = AuthPeer()
    peer.start()
    auth.start()
    try:
        code = CHILD.replace("sys.argv[1:4]", repr([peer.endpoint, auth.endpoint if with_auth else "", action]))
        done = run_python(code, timeout=60)
    finally:
        peer.stop()
        auth.stop()
    assert done.returncode == 0, done.stderr
    expected = ([child_line] if child_line else []) + ["parent: [b'after']"]
    assert done.stdout.splitlines() == expected
    # The grandchild never reached the service.
    assert [r.request[0].input_chunk for r in peer.of("CallFunction")] == [b"before", b"after"]


FORK_FROM_THREAD = r"""
import os, sys, threading
import vireocompute._native as native
try:
    native.RemoteCallClient("http://[::1")  # a blocking call on this process's main thread, no channel
except RuntimeError:
    pass

def fork_and_call():
    pid = os.fork()
    if pid == 0:
        # This thread is the child's main thread: Ctrl-C must reach its blocked call.
        client = native.RemoteCallClient(sys.argv[1])
        print(os.getpid(), flush=True)
        try:
            client.call_ipc("f", b"x")
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        os._exit(0)
    os.waitpid(pid, 0)

thread = threading.Thread(target=fork_and_call)
thread.start()
thread.join()
"""


def test_ctrl_c_reaches_a_child_forked_from_another_thread():
    release = threading.Event()
    cancelled = threading.Event()
    peer = RemoteCallPeer()

    peer.call_function = holding_call(release, cancelled, [b"late"])
    peer.start()
    child = spawn_python(FORK_FROM_THREAD, peer.endpoint)
    try:
        grandchild = int(read_line(child))
        peer.wait_for("CallFunction")
        os.kill(grandchild, signal.SIGINT)
        # Should the signal go unnoticed, the call is released later so the test fails, not hangs.
        threading.Timer(10, release.set).start()
        line = read_line(child).strip()
        # The server notices the cancellation on its own schedule: wait for it before releasing
        # the call, or the release would win the race and hide it.
        was_cancelled = cancelled.wait(10)
        release.set()
        child.communicate(timeout=10)
    finally:
        release.set()
        child.kill()
        peer.stop()
    assert line == "interrupted"
    assert was_cancelled, "the call was not cancelled by the signal"
