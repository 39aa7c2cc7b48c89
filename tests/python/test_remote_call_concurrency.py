"""Several Python threads sharing one client, and Ctrl-C interrupting a blocked call."""

from __future__ import annotations

import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import vireocompute._native as native
from child_python import read_line, spawn_python
from remote_call_peer import RemoteCallPeer, poll


@pytest.fixture
def peer():
    server = RemoteCallPeer(workers=32)
    server.start()
    yield server
    server.stop()


def test_eight_threads_share_one_client(peer):
    client = native.RemoteCallClient(peer.endpoint)

    def work(thread: int) -> list[list[bytes]]:
        return [client.call_ipc("f", f"{thread}-{i}".encode()) for i in range(25)]

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(8)))
    for thread, calls in enumerate(results):
        assert calls == [[f"{thread}-{i}".encode()] for i in range(25)]
    assert len(peer.of("CallFunction")) == 200


def test_a_blocked_poll_does_not_block_other_threads(peer):
    client = native.RemoteCallClient(peer.endpoint, initial_poll_delay_ms=3000, max_poll_delay_ms=3000)
    peer.poll_script["slow"] = [poll(1)]
    done = threading.Event()
    thread = threading.Thread(target=lambda: (client.poll_next("slow"), done.set()))
    thread.start()
    peer.wait_for("PollRemoteCall")
    # The poller now waits out its backoff with the GIL released: this thread keeps running and
    # can use the same client.
    assert client.call_ipc("f", b"meanwhile") == [b"meanwhile"]
    assert not done.is_set()
    thread.join()
    assert done.is_set()


CHILD = r"""
import sys, time
import vireocompute._native as native
endpoint, method = sys.argv[1], sys.argv[2]
client = native.RemoteCallClient(endpoint, initial_poll_delay_ms=60000, max_poll_delay_ms=60000)
calls = {
    "call_ipc": lambda: client.call_ipc("f", b"x"),
    "enqueue": lambda: client.enqueue("f", b"x"),
    "poll_next": lambda: client.poll_next("pending"),
    "get_result_chunks": lambda: client.get_result_chunks("pending"),
}
print("ready", flush=True)
try:
    calls[method]()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def block_until_cancelled(context) -> None:
    while context.is_active():
        time.sleep(0.005)
    block_until_cancelled.cancelled.set()


@pytest.mark.parametrize("method", ["call_ipc", "enqueue", "poll_next", "get_result_chunks"])
def test_ctrl_c_interrupts_a_blocked_call(peer, method):
    cancelled = threading.Event()
    block_until_cancelled.cancelled = cancelled
    peer.call_function = lambda reqs, ctx: (block_until_cancelled(ctx), [])[1]
    peer.enqueue = lambda req, ctx: (block_until_cancelled(ctx), "never")[1]
    peer.poll_script["pending"] = [poll(1)]  # the client then waits a 60 s backoff

    child = spawn_python(CHILD, peer.endpoint, method)
    try:
        assert read_line(child).strip() == "ready"
        expected = "CallFunction" if method == "call_ipc" else (
            "EnqueueRemoteCall" if method == "enqueue" else "PollRemoteCall")
        peer.wait_for(expected)
        time.sleep(0.05)  # let the child settle into its wait
        sent_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
    words = out.split()
    assert words[0] == "interrupted", out
    latency = float(words[1]) - sent_at
    # Well under the blocked call's own horizon (a hanging peer, a 60 s backoff), with room for
    # a loaded machine. The latency itself is measured by bench/bench_interrupt.py.
    assert latency < 5.0, f"KeyboardInterrupt after {latency * 1000:.1f} ms"
    if method in ("call_ipc", "enqueue"):
        assert cancelled.wait(5), "the server never saw the RPC cancelled"
