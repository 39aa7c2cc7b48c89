"""Signals during a blocked call: which handlers interrupt it, and what other code still sees.

A child Python process blocks in `call_ipc` against a server in this process that holds the call
open until told otherwise; this process sends the signal.
"""

from __future__ import annotations

import signal
import threading
import time

import pytest

import vireocompute._native as native
from child_python import read_line, spawn_python
from remote_call_peer import RemoteCallPeer, holding_call

PRELUDE = r"""
import os, signal, sys, time
import vireocompute._native as native
client = native.RemoteCallClient(sys.argv[1])
"""

SCENARIOS = {
    # SIGINT with its default handler: KeyboardInterrupt, and the RPC is cancelled.
    "default_sigint": (signal.SIGINT, r"""
print("ready", flush=True)
try:
    client.call_ipc("f", b"x")
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
""", "interrupted", True),
    # Another signal whose handler raises interrupts the call with that exception.
    "raising_sigusr1": (signal.SIGUSR1, r"""
def handler(signum, frame):
    raise RuntimeError("usr1")
signal.signal(signal.SIGUSR1, handler)
print("ready", flush=True)
try:
    client.call_ipc("f", b"x")
    print("returned", flush=True)
except RuntimeError as error:
    print("raised", error, flush=True)
""", "raised usr1", True),
    # A SIGINT handler that does not raise runs, and the call goes on to its normal end.
    "quiet_sigint": (signal.SIGINT, r"""
seen = []
signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
print("ready", flush=True)
result = client.call_ipc("f", b"x")
print("returned", result, seen == [signal.SIGINT], flush=True)
""", "returned [b'x'] True", False),
    # A wakeup fd installed by other code (asyncio does this) still receives the signal byte.
    "wakeup_fd_forwarded": (signal.SIGINT, r"""
r, w = os.pipe()
os.set_blocking(w, False)
signal.set_wakeup_fd(w)
print("ready", flush=True)
try:
    client.call_ipc("f", b"x")
except KeyboardInterrupt:
    time.sleep(0.2)
    print("interrupted", os.read(r, 16) == bytes([signal.SIGINT]), signal.set_wakeup_fd(-1) == w, flush=True)
""", "interrupted True True", True),
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_signal_during_a_blocked_call(scenario):
    signum, body, expected, cancels = SCENARIOS[scenario]
    release = threading.Event()
    cancelled = threading.Event()
    peer = RemoteCallPeer()

    peer.call_function = holding_call(release, cancelled)
    peer.start()
    child = spawn_python(PRELUDE + body, peer.endpoint)
    try:
        assert read_line(child).strip() == "ready"
        peer.wait_for("CallFunction")
        time.sleep(0.05)
        child.send_signal(signum)
        if not cancels:
            time.sleep(0.3)  # the handler has run by now; the call must still be open
            assert not cancelled.is_set()
            release.set()
        out, _ = child.communicate(timeout=10)
        # Checked before the finally clause releases the held call, which would end it uncancelled.
        was_cancelled = cancelled.wait(5) if cancels else cancelled.is_set()
    finally:
        release.set()
        child.kill()
        peer.stop()
    assert out.strip() == expected
    if cancels:
        assert was_cancelled, "the server never saw the RPC cancelled"
    else:
        assert not cancelled.is_set()
