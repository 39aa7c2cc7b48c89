#!/usr/bin/env python3
"""Ctrl-C latency of blocking native calls, side by side with Python's own interruptible sleep.

A child interpreter blocks, round after round, in one call that would otherwise not return for a
minute; this process sends it SIGINT and measures the time until the child has caught the
KeyboardInterrupt (both read CLOCK_MONOTONIC, which the processes share). Scenarios:

  time.sleep (peer)             Python's own sleep: the floor for signal delivery on this machine
  bridge sleep                  the bare blocking bridge, a native 60 s cancellable sleep
  call_ipc, held                RemoteCallClient.call_ipc against a server that holds the call
  call_ipc, own handler         the same with a Python SIGINT handler of the caller's, which
                                moves the call to a worker while the main thread polls signals
  get_volume, held              VolumeNativeClient.get_volume against a server that holds it
  get_result_chunks, unknown    RemoteCallClient.get_result_chunks against a queue that answers
                                every poll at once with a status the client does not know

Prints median and worst latency per scenario, and the median as a ratio of the peer's. Target:
KeyboardInterrupt within 100 ms.

Usage: bench_interrupt.py [--rounds N]
Needs PYTHONPATH to hold a build tree's site/ (e.g. build/release/site): the bridge scenario uses
its test-only module and is skipped without it.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
import conftest  # noqa: E402,F401  (puts the generated protobuf modules on sys.path)
from connect_peer import ConnectPeer, Reply  # noqa: E402
from remote_call_peer import RemoteCallPeer, poll  # noqa: E402
from vireo.volume.v2 import volume_pb2  # noqa: E402

TARGET_MS = 100.0

CHILD = r"""
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
endpoint, scenario, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
if scenario == "time.sleep (peer)":
    block = lambda: time.sleep(60)
elif scenario == "bridge sleep":
    import _vireo_testing
    block = lambda: _vireo_testing.blocking_sleep(60_000)
elif scenario.startswith(("call_ipc", "get_result_chunks")):
    import vireocompute._native as native
    client = native.RemoteCallClient(endpoint)
    block = lambda: client.call_ipc("f", b"x")
    if scenario == "get_result_chunks, unknown":
        block = lambda: client.get_result_chunks("unknown-status")
    if scenario == "call_ipc, own handler":
        def handler(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
else:
    import _volume_native
    client = _volume_native.VolumeNativeClient(endpoint, "t")
    block = lambda: client.get_volume("v")
for _ in range(rounds):
    print("ready", flush=True)
    try:
        block()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
"""


def hold_until_cancelled(requests, context):
    while context.is_active():
        time.sleep(0.002)
    return []


def measure(scenario: str, endpoint: str, in_flight, rounds: int) -> list[float]:
    """Latencies in ms; `in_flight(n)` returns once the child's n-th blocking call is under way."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, endpoint, scenario, str(rounds)],
                             stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
    latencies = []
    try:
        for n in range(1, rounds + 1):
            line = child.stdout.readline().strip()
            if line != "ready":
                raise RuntimeError(f"{scenario}: child said {line!r}")
            in_flight(n)
            time.sleep(0.05)  # settled into the wait
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            words = child.stdout.readline().split()
            if not words or words[0] != "interrupted":
                raise RuntimeError(f"{scenario}: child said {' '.join(words)!r}")
            latencies.append((float(words[1]) - sent) * 1000)
        child.wait(30)
    finally:
        child.kill()
    return latencies


def wait_for(condition, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("the blocking call never reached the server")
        time.sleep(0.002)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    rounds = max(1, args.rounds)

    grpc_peer = RemoteCallPeer()
    grpc_peer.call_function = hold_until_cancelled
    grpc_peer.poll_script["unknown-status"] = [poll(9)]
    grpc_peer.start()
    never = threading.Event()
    connect_peer = ConnectPeer()
    connect_peer.start()
    try:
        held_calls = lambda n: wait_for(lambda: len(grpc_peer.of("CallFunction")) >= n)  # noqa: E731
        scenarios = [("time.sleep (peer)", "", lambda n: time.sleep(0.1))]
        if importlib.util.find_spec("_vireo_testing") is not None:
            scenarios.append(("bridge sleep", "", lambda n: time.sleep(0.1)))
        scenarios.append(("call_ipc, held", grpc_peer.endpoint, lambda n: held_calls(n)))
        scenarios.append(("call_ipc, own handler", grpc_peer.endpoint,
                          lambda n: held_calls(rounds + n)))
        polls_before = [0]

        def polling(n: int) -> None:
            # The round is under way once a poll beyond the previous rounds' has arrived; the
            # sleep that follows lands the signal inside a backoff wait or a poll alike.
            wait_for(lambda: len(grpc_peer.of("PollRemoteCall")) > polls_before[0])
            time.sleep(0.3)
            polls_before[0] = len(grpc_peer.of("PollRemoteCall"))
        scenarios.append(("get_result_chunks, unknown", grpc_peer.endpoint, polling))
        connect_peer.script("GetVolume", *[Reply.message(volume_pb2.GetVolumeResponse()).after(never)
                                           for _ in range(rounds)])
        scenarios.append(("get_volume, held", connect_peer.url,
                          lambda n: wait_for(lambda: len(connect_peer.requests_for("GetVolume")) >= n)))

        results = {name: measure(name, endpoint, in_flight, rounds) for name, endpoint, in_flight in scenarios}
    finally:
        never.set()
        connect_peer.stop()
        grpc_peer.stop()

    floor = statistics.median(results["time.sleep (peer)"])
    print(f"Ctrl-C latency, {rounds} rounds each (target: within {TARGET_MS:.0f} ms)")
    print(f"{'scenario':<30}{'median ms':>11}{'worst ms':>10}{'vs peer':>9}")
    for name, latencies in results.items():
        median = statistics.median(latencies)
        ratio = median / floor if floor > 0 else float("inf")
        print(f"{name:<30}{median:>11.2f}{max(latencies):>10.2f}{ratio:>8.1f}x")
    worst_median = max(statistics.median(v) for v in results.values())
    print(f"slowest median {worst_median:.2f} ms: {'meets' if worst_median <= TARGET_MS else 'MISSES'} the target")


if __name__ == "__main__":
    main()
