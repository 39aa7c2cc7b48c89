#!/usr/bin/env python3
"""Remote calls through RemoteCallClient, side by side with the Python grpcio client.

Starts a grpcio echo server of the remote call services in a child process, then times:

  call_ipc 1 KiB, 1 thread     direct-call round trips with a 1 KiB input (echoed back)
  call_ipc 1 KiB, 8 threads    the same from 8 threads sharing one client
  call_ipc 16 MiB              16 MiB in, 16 MiB out
  enqueue + get_result_chunks  a queued call with a 1 KiB input, then its result (one poll)

each through the native client and through grpcio with stubs generated from the same protos
(one channel; the poll loop written in Python the way the native client does it). Both run in this
process, alternating rounds, so "client CPU" is this process's CPU time (all threads, gRPC's own
included; the server runs in its own process). Prints per-call wall time and client CPU, and the
ratios native / grpcio. Targets: client CPU per call at most 0.5x grpcio's; throughput at least
grpcio's.

Usage: bench_remote_call.py [--rounds N] [--scale F]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent import futures
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_py_protos.py")], check=True,
                                  capture_output=True, text=True).stdout.strip())

import grpc  # noqa: E402

from vireo.runtime.v1 import remote_call_pb2 as rc  # noqa: E402
from vireo.runtime.v1 import remote_call_pb2_grpc as rc_grpc  # noqa: E402

MAX_MESSAGE = 64 * 1024 * 1024
CPU_TARGET = 0.5
THROUGHPUT_TARGET = 1.0


# ---- the echo server (child process) ----------------------------------------------------------

def serve(port_file: str) -> None:
    results: dict[str, bytes] = {}

    class Direct(rc_grpc.RemoteCallServiceServicer):
        def CallFunction(self, request_iterator, context):
            for request in request_iterator:
                yield rc.CallFunctionResponse(feather_stream=request.input_chunk)

    class Queued(rc_grpc.AsyncRemoteCallServiceServicer):
        def EnqueueRemoteCall(self, request, context):
            call_id = f"c{len(results)}"
            results[call_id] = request.input.data
            return rc.EnqueueRemoteCallResponse(call_id=call_id)

        def PollRemoteCall(self, request, context):
            data = results.pop(request.call_id, b"")
            return rc.PollRemoteCallResponse(status=3, results=[rc.CallFunctionResponse(feather_stream=data)],
                                             cursor="end")

    options = [("grpc.max_receive_message_length", MAX_MESSAGE), ("grpc.max_send_message_length", MAX_MESSAGE)]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), options=options)
    rc_grpc.add_RemoteCallServiceServicer_to_server(Direct(), server)
    rc_grpc.add_AsyncRemoteCallServiceServicer_to_server(Queued(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    Path(port_file).write_text(str(port))
    server.wait_for_termination()


# ---- the grpcio client ------------------------------------------------------------------------

class GrpcioClient:
    """The same calls as RemoteCallClient, in Python over grpcio."""

    def __init__(self, target: str) -> None:
        options = [("grpc.max_receive_message_length", MAX_MESSAGE), ("grpc.max_send_message_length", MAX_MESSAGE)]
        self.channel = grpc.insecure_channel(target, options=options)
        grpc.channel_ready_future(self.channel).result(timeout=10)
        self.direct = rc_grpc.RemoteCallServiceStub(self.channel)
        self.queued = rc_grpc.AsyncRemoteCallServiceStub(self.channel)

    def call_ipc(self, name: str, data: bytes) -> list[bytes]:
        responses = self.direct.CallFunction(iter([rc.CallFunctionRequest(function=name, input_chunk=data)]))
        return [r.feather_stream for r in responses]

    def enqueue(self, name: str, data: bytes) -> str:
        request = rc.EnqueueRemoteCallRequest(function=name, input=rc.RemoteCallInput(data=data))
        return self.queued.EnqueueRemoteCall(request).call_id

    def get_result_chunks(self, call_id: str) -> list[bytes]:
        cursor, chunks = "", []
        while True:
            response = self.queued.PollRemoteCall(rc.PollRemoteCallRequest(call_id=call_id, cursor=cursor))
            chunks.extend(r.feather_stream for r in response.results)
            if response.status == 3:
                return chunks
            if response.status in (4, 5):
                raise RuntimeError("remote call failed")
            cursor = response.cursor  # (no waits needed: the bench server completes at once)


# ---- measurement --------------------------------------------------------------------------------

def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(work, calls: int, threads: int) -> tuple[float, float]:
    """Runs `work(i)` for i in range(calls) on `threads` threads; returns (wall, cpu) per call."""
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    if threads == 1:
        for i in range(calls):
            work(i)
    else:
        with futures.ThreadPoolExecutor(threads) as pool:
            list(pool.map(work, range(calls)))
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    return wall / calls, cpu / calls


def cases(native, python, scale: float):
    small = os.urandom(1024)
    big = os.urandom(16 * 1024 * 1024)

    def call_small(client):
        def work(i):
            assert client.call_ipc("echo", small) == [small]
        return work

    def call_big(client):
        def work(i):
            assert len(client.call_ipc("echo", big)[0]) == len(big)
        return work

    def queued(client):
        def work(i):
            assert client.get_result_chunks(client.enqueue("echo", small)) == [small]
        return work

    n = lambda count: max(1, int(count * scale))  # noqa: E731
    return [
        ("call_ipc 1 KiB, 1 thread", call_small, n(1500), 1),
        ("call_ipc 1 KiB, 8 threads", call_small, n(3000), 8),
        ("call_ipc 16 MiB in/out", call_big, n(12), 1),
        ("enqueue + get_result_chunks", queued, n(800), 1),
    ], native, python


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the call counts")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return 0

    import vireocompute._native as native_module

    with tempfile.TemporaryDirectory() as tmp:
        port_file = Path(tmp) / "port"
        server = subprocess.Popen([sys.executable, __file__, "--serve", str(port_file)])
        try:
            deadline = time.monotonic() + 30
            while not port_file.exists() or not port_file.read_text():
                if time.monotonic() > deadline or server.poll() is not None:
                    raise SystemExit("bench: the echo server did not start")
                time.sleep(0.05)
            target = f"127.0.0.1:{port_file.read_text()}"
            native = native_module.RemoteCallClient(f"http://{target}", max_message_size=MAX_MESSAGE)
            python = GrpcioClient(target)
            table, native, python = cases(native, python, args.scale)
            print(f"remote call client vs grpcio {grpc.__version__}, {args.rounds} rounds, medians per call")
            print(f"{'case':30} {'native wall':>12} {'grpcio wall':>12} {'native cpu':>11} {'grpcio cpu':>11}"
                  f" {'cpu ratio':>9} {'throughput':>10}")
            failures = []
            for name, make, calls, threads in table:
                measured = {"native": [], "grpcio": []}
                for label, client in (("native", native), ("grpcio", python)):
                    timed(make(client), max(1, calls // 20), threads)  # warm-up
                for _ in range(args.rounds):
                    for label, client in (("native", native), ("grpcio", python)):
                        measured[label].append(timed(make(client), calls, threads))
                nw = statistics.median(w for w, _ in measured["native"])
                gw = statistics.median(w for w, _ in measured["grpcio"])
                nc = statistics.median(c for _, c in measured["native"])
                gc = statistics.median(c for _, c in measured["grpcio"])
                cpu_ratio, throughput_ratio = nc / gc, gw / nw
                print(f"{name:30} {nw * 1e6:10.1f}us {gw * 1e6:10.1f}us {nc * 1e6:9.1f}us {gc * 1e6:9.1f}us"
                      f" {cpu_ratio:9.2f} {throughput_ratio:9.2f}x")
                if cpu_ratio > CPU_TARGET:
                    failures.append(f"{name}: client CPU ratio {cpu_ratio:.2f} > {CPU_TARGET}")
                if throughput_ratio < THROUGHPUT_TARGET:
                    failures.append(f"{name}: throughput ratio {throughput_ratio:.2f} < {THROUGHPUT_TARGET}")
            print("cpu ratio = native client CPU / grpcio client CPU per call (target <= 0.5);"
                  " throughput = native calls/s / grpcio calls/s (target >= 1)")
            for failure in failures:
                print("below target:", failure)
            return 0
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
