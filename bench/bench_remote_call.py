#!/usr/bin/env python3
"""Remote calls through RemoteCallClient, side by side with the Python grpcio client.

Starts a grpcio echo server of the remote call services in a child process, then times:

  call_ipc 1 KiB, 1 thread     direct-call round trips with a 1 KiB input (echoed back)
  call_ipc 1 KiB, 8 threads    the same from 8 threads sharing one client
  call_ipc 16 MiB              16 MiB in, 16 MiB out
  enqueue + get_result_chunks  a queued call with a 1 KiB input, then its result (one poll)

each through the native client and through grpcio with stubs generated from the same protos
(one channel; the poll loop written in Python the way the native client does it). Each client runs
in a worker process of its own (the native one never imports grpcio, whose background threads would
otherwise be billed to it), and this process alternates rounds between them; "client CPU" is the
worker's CPU time (all its threads, gRPC's own included). The server runs in a third process.
Prints per-call wall time and client CPU, and the ratios native / grpcio. Targets: client CPU per
call at most 0.5x grpcio's; throughput at least grpcio's.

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


def _grpc_modules():
    """grpcio and the generated modules, imported only by the processes that use them."""
    import grpc

    from vireo.runtime.v1 import remote_call_pb2 as rc
    from vireo.runtime.v1 import remote_call_pb2_grpc as rc_grpc

    return grpc, rc, rc_grpc

MAX_MESSAGE = 64 * 1024 * 1024
CPU_TARGET = 0.5
THROUGHPUT_TARGET = 1.0


# ---- the echo server (child process) ----------------------------------------------------------

def serve(port_file: str) -> None:
    grpc, rc, rc_grpc = _grpc_modules()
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
        grpc, rc, rc_grpc = _grpc_modules()
        self.rc = rc
        options = [("grpc.max_receive_message_length", MAX_MESSAGE), ("grpc.max_send_message_length", MAX_MESSAGE)]
        self.channel = grpc.insecure_channel(target, options=options)
        grpc.channel_ready_future(self.channel).result(timeout=10)
        self.direct = rc_grpc.RemoteCallServiceStub(self.channel)
        self.queued = rc_grpc.AsyncRemoteCallServiceStub(self.channel)

    def call_ipc(self, name: str, data: bytes) -> list[bytes]:
        rc = self.rc
        responses = self.direct.CallFunction(iter([rc.CallFunctionRequest(function=name, input_chunk=data)]))
        return [r.feather_stream for r in responses]

    def enqueue(self, name: str, data: bytes) -> str:
        rc = self.rc
        request = rc.EnqueueRemoteCallRequest(function=name, input=rc.RemoteCallInput(data=data))
        return self.queued.EnqueueRemoteCall(request).call_id

    def get_result_chunks(self, call_id: str) -> list[bytes]:
        rc = self.rc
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


SMALL = os.urandom(1024)
BIG = os.urandom(16 * 1024 * 1024)


def call_small(client):
    def work(i):
        assert client.call_ipc("echo", SMALL) == [SMALL]
    return work


def call_big(client):
    def work(i):
        assert len(client.call_ipc("echo", BIG)[0]) == len(BIG)
    return work


def queued(client):
    def work(i):
        assert client.get_result_chunks(client.enqueue("echo", SMALL)) == [SMALL]
    return work


# (name, work factory, calls at scale 1, threads)
CASES = [
    ("call_ipc 1 KiB, 1 thread", call_small, 1500, 1),
    ("call_ipc 1 KiB, 8 threads", call_small, 3000, 8),
    ("call_ipc 16 MiB in/out", call_big, 12, 1),
    ("enqueue + get_result_chunks", queued, 800, 1),
]


def worker(kind: str, target: str) -> None:
    """Serves measurement requests on stdin: "<case> <calls>" -> "<wall per call> <cpu per call>"."""
    if kind == "native":
        import vireocompute._native as native_module

        client = native_module.RemoteCallClient(f"http://{target}", max_message_size=MAX_MESSAGE)
    else:
        client = GrpcioClient(target)
    print("ready", flush=True)
    for line in sys.stdin:
        index, calls = (int(x) for x in line.split())
        _, make, _, threads = CASES[index]
        wall, cpu = timed(make(client), calls, threads)
        print(f"{wall} {cpu}", flush=True)


class Worker:
    def __init__(self, kind: str, target: str) -> None:
        self.process = subprocess.Popen([sys.executable, __file__, "--worker", kind, "--target", target],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise SystemExit(f"bench: the {kind} worker did not start")

    def measure(self, index: int, calls: int) -> tuple[float, float]:
        self.process.stdin.write(f"{index} {calls}\n")
        self.process.stdin.flush()
        wall, cpu = self.process.stdout.readline().split()
        return float(wall), float(cpu)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the call counts")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return 0

    if args.worker:
        worker(args.worker, args.target)
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        port_file = Path(tmp) / "port"
        server = subprocess.Popen([sys.executable, __file__, "--serve", str(port_file)])
        workers = []
        try:
            deadline = time.monotonic() + 30
            while not port_file.exists() or not port_file.read_text():
                if time.monotonic() > deadline or server.poll() is not None:
                    raise SystemExit("bench: the echo server did not start")
                time.sleep(0.05)
            target = f"127.0.0.1:{port_file.read_text()}"
            workers = [("native", Worker("native", target)), ("grpcio", Worker("grpcio", target))]
            grpc_version = subprocess.run([sys.executable, "-c", "import grpc; print(grpc.__version__)"],
                                          capture_output=True, text=True).stdout.strip()
            print(f"remote call client vs grpcio {grpc_version}, {args.rounds} rounds, medians per call")
            print(f"{'case':30} {'native wall':>12} {'grpcio wall':>12} {'native cpu':>11} {'grpcio cpu':>11}"
                  f" {'cpu ratio':>9} {'throughput':>10}")
            failures = []
            for index, (name, _, calls, _) in enumerate(CASES):
                calls = max(1, int(calls * args.scale))
                measured = {"native": [], "grpcio": []}
                for label, process in workers:
                    process.measure(index, max(1, calls // 20))  # warm-up
                for _ in range(args.rounds):
                    for label, process in workers:
                        measured[label].append(process.measure(index, calls))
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
            for _, process in workers:
                process.close()
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
