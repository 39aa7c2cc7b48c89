"""The interpreter exits cleanly while library threads are still busy: daemon threads keep making
volume and remote calls with the volume log records forwarded to Python's `logging`, and the main
thread returns. Each run is a fresh child interpreter; a crash (a fatal error about the thread
state, a segfault in a static destructor) shows as a non-zero exit status."""

from __future__ import annotations

import pytest

from child_python import run_python


EXIT_WHILE_BUSY = r"""
import io, logging, sys, threading, time
import vireocompute._native as native
import _volume_native as vn
grpc_endpoint, volume_endpoint, with_remote = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
logging.basicConfig(level=logging.DEBUG, stream=io.StringIO())
vn.configure_volume_client_logging("debug")
client = vn.VolumeNativeClient(volume_endpoint, "token")
remote = native.RemoteCallClient(grpc_endpoint) if with_remote else None

def volume_loop():
    while True:
        try:
            client.get_volume("exit-volume-that-does-not-exist")
        except vn.VolumeRpcError:
            pass

def remote_loop():
    while True:
        remote.call_ipc("sleep:5", b"x")

for target in [volume_loop] * 4 + ([remote_loop] * 2 if with_remote else []):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.5)
print("exiting", flush=True)
"""

RUNS = 8


@pytest.mark.parametrize("with_remote", [False, True], ids=["volume", "volume_and_remote"])
def test_exit_with_calls_in_flight_and_logging_on(devserver, with_remote):
    code = EXIT_WHILE_BUSY.replace(
        "sys.argv[1], sys.argv[2], sys.argv[3] == \"1\"",
        f"{devserver['grpc_endpoint']!r}, {devserver['volume_endpoint']!r}, {with_remote!r}")
    for run in range(RUNS):
        done = run_python(code, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, "exiting"), (run, done.returncode, done.stderr[-3000:])


LENT_GIL_AT_EXIT = r"""
import logging, sys, threading, time
import _volume_native as vn
volume_endpoint = sys.argv[1]
started = threading.Event()

class SlowHandler(logging.Handler):
    def emit(self, record):
        started.set()
        time.sleep(0.3)  # the GIL is lent out here while the interpreter starts finalizing

logger = logging.getLogger("vireo.volume.client")
logger.addHandler(SlowHandler())
logger.setLevel(logging.DEBUG)
vn.configure_volume_client_logging("debug")
client = vn.VolumeNativeClient(volume_endpoint, "token")

def loop():
    while True:
        try:
            client.get_volume("exit-volume-that-does-not-exist")
        except vn.VolumeRpcError:
            pass

for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
started.wait(10)
print("exiting", flush=True)
"""


def test_exit_while_a_library_thread_is_inside_a_logging_handler(devserver):
    # A library thread forwarding a record sits in a handler that has lent the GIL out; the main
    # thread exits meanwhile, so the handler's thread is ended by the interpreter when it asks for
    # the GIL back. That must not be a fatal error about its thread state.
    code = LENT_GIL_AT_EXIT.replace("sys.argv[1]", repr(devserver["volume_endpoint"]))
    for run in range(3):
        done = run_python(code, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, "exiting"), (run, done.returncode, done.stderr[-3000:])
