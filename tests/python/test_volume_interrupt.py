"""Ctrl-C during a blocking VolumeNativeClient call: the operation is cancelled (its HTTP transfer
aborted), KeyboardInterrupt is raised promptly, and the client stays usable."""

from __future__ import annotations

import os
import signal
import subprocess
import textwrap
import time

import pytest

from child_python import read_line, spawn_python

ROOT = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent(
    """
    import sys, threading, time
    sys.path[:0] = [{root!r}]
    import conftest  # generated protobuf modules on sys.path
    from connect_peer import ConnectPeer, Reply
    from vireo.volume.v2 import volume_pb2 as pb
    import _volume_native as vn
    {setup}
    never = threading.Event()
    with ConnectPeer() as peer:
        peer.script("GetVolume", Reply.message(pb.GetVolumeResponse()).after(never))
        peer.script("GetVolume", Reply.message(pb.GetVolumeResponse(volume=pb.VolumeInfo(name="v"))))
        client = vn.VolumeNativeClient(peer.url, "t")

        def announce():
            peer.wait_for_requests(1, "GetVolume")
            print("ready", flush=True)

        threading.Thread(target=announce, daemon=True).start()
        # Every outcome is reported, and the held answer is always released, so a fault fails the
        # test instead of leaving it waiting.
        try:
            try:
                client.get_volume("v")
                print("completed", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            except BaseException as error:
                print("raised", type(error).__name__, flush=True)
            try:
                print("after", client.get_volume("v")["volume"]["name"], flush=True)
            except BaseException as error:
                print("after raised", type(error).__name__, error, flush=True)
        finally:
            never.set()
    """
)


# With the logging bridge on, the cancelled call logs on the main thread, where Python code also
# runs the pending Ctrl-C handler: its KeyboardInterrupt must still reach the caller.
LOGGING_SETUP = (
    "import logging; logging.basicConfig(level=logging.DEBUG, stream=sys.stderr); "
    "vn.configure_volume_client_logging('debug')"
)


@pytest.mark.parametrize("setup", ["", LOGGING_SETUP], ids=["plain", "logging to Python"])
def test_ctrl_c_cancels_a_call_that_waits_for_the_service(setup):
    child = spawn_python(CHILD.format(root=ROOT, setup=setup), stderr=subprocess.PIPE)
    try:
        assert read_line(child).strip() == "ready"
        time.sleep(0.05)  # the request is in flight and the main thread is waiting for it
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = read_line(child).strip()
        elapsed = time.monotonic() - sent
        after = read_line(child).strip()
        child.wait(30)
    finally:
        child.kill()
    assert line == "interrupted", child.stderr.read()
    assert after == "after v"
    assert child.returncode == 0
    # The peer never answers: ending within seconds shows the interrupt, with room for a loaded
    # machine. The latency itself is measured by bench/bench_interrupt.py.
    assert elapsed < 5.0, elapsed
