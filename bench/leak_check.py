#!/usr/bin/env python3
"""Leak and growth check of the extension: every operation, on its success and failure paths,
repeated many times, with the process's memory, Python objects, threads and descriptors sampled
over the run; then 1,000 rounds of Ctrl-C on a blocked call in a child process.

Part 1 (in this process, against the local platform started in a child): each group runs its
operations once per iteration, `--iterations` times (100,000 by default; the groups that make
round trips use `--rpc-iterations` and those that upload `--upload-iterations` when given; `--list`
shows each group's tier; the one group whose calls wait out seconds of retries uses
`--retrying-iterations`, 200 by default), after a short warm-up. Every `iterations / --samples` iterations it
collects garbage and samples

  rss      resident set size (/proc/self/statm)
  heap     bytes malloc has handed out and not taken back (glibc mallinfo2, every arena plus
           mmapped blocks): unlike RSS it moves by the byte, so a native leak shows up here first
  objects  len(gc.get_objects()), the container objects Python tracks
  blocks   sys.getallocatedblocks(), every live block of Python's own allocator
  threads  /proc/self/task entries;  fds  /proc/self/fd entries

and prints, per group, each measure's growth over the first and the last quarter of the
iterations. Warm-up growth (caches, pools, arenas) belongs in the first quarter; a leak keeps
growing in the last. Verdict per group: "levels off" when every measure's last-quarter growth is
within its tolerance (heap: 64 KiB + 1 byte per iteration of the quarter; rss: 1 MiB + 8 bytes
per iteration; objects and blocks: 64 + 1 per 100 iterations), and threads and fds come back to
their starting count within 45 s of idling after the run (thread pools grow under load and shrink
when idle, gRPC's after some 30 s, so their last quarter says little); otherwise "GROWS" naming
the measures.
`--tracemalloc` adds the top Python allocation sites of the last quarter's growth (slow).

Part 2: a child interpreter blocks `--ctrl-c-rounds` times in a call the server never finishes
(call_ipc("sleep:60000") on the local platform; get_volume against a socket that accepts and never
answers) and is sent SIGINT each round, catching KeyboardInterrupt. The child reports threads,
fds, RSS and heap before the rounds (after a few warm-up rounds), after them, and after closing
its client; the never-answering server reports how many connections the child left open.

Usage: leak_check.py [--iterations N] [--rpc-iterations N] [--upload-iterations N] [--samples N]
                     [--groups NAME,...] [--ctrl-c-rounds N] [--tracemalloc] [--list]
Needs PYTHONPATH to hold the built extension (e.g. build/release/site).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))

import _volume_native as vn  # noqa: E402
import vireocompute._native as native  # noqa: E402
from vireo_devserver.launcher import launch  # noqa: E402

TOKEN = "leak-token"
PAGE = os.sysconf("SC_PAGE_SIZE")


# ---- measures ----------------------------------------------------------------------------------

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def heap_bytes() -> int:
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def counts() -> dict[str, int]:
    return {"threads": len(os.listdir("/proc/self/task")), "fds": len(os.listdir("/proc/self/fd"))}


MEASURES = ("heap", "rss", "objects", "blocks", "threads", "fds")


def sample() -> dict[str, int]:
    gc.collect()
    return {"heap": heap_bytes(), "rss": rss_bytes(), "objects": len(gc.get_objects()),
            "blocks": sys.getallocatedblocks(), **counts()}


def tolerance(measure: str, quarter_iterations: int) -> float:
    return {"heap": 64 * 1024 + quarter_iterations, "rss": (1 << 20) + 8 * quarter_iterations,
            "objects": 64 + quarter_iterations / 100, "blocks": 64 + quarter_iterations / 100,
            "threads": 0, "fds": 0}[measure]


def fmt(measure: str, value: float) -> str:
    if measure in ("heap", "rss"):
        return f"{value / 1024:+.0f}K"
    return f"{value:+.0f}"


# ---- operations ----------------------------------------------------------------------------------

def expect(exc_type, call, *args, **kwargs):
    """Runs a call that must raise `exc_type` (the failure path under test)."""
    try:
        call(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{call!r} did not raise {exc_type.__name__}")


class Boom(Exception):
    pass


def raise_boom(*_args):
    raise Boom("from a callback")


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Env:
    """Everything the operations share: the platform, clients, a volume with a file in it."""

    def __init__(self, server) -> None:
        self.server = server
        self.grpc = server["grpc_address"]
        self.volume_endpoint = server["volume_endpoint"]
        self.calls = native.RemoteCallClient(self.grpc, use_tls=False)
        self.volumes = vn.VolumeNativeClient(self.volume_endpoint, TOKEN)
        self.volume = f"leak-{uuid.uuid4().hex[:8]}"
        self.volumes.create_volume(self.volume)
        self.volumes.upload(self.volume, [("seed.txt", b"seed " * 40)])
        self.dead_grpc = f"127.0.0.1:{closed_port()}"
        self.dead_http = f"http://127.0.0.1:{closed_port()}"
        self.tmp = tempfile.TemporaryDirectory(prefix="leak-check-")
        self.staged = vn.StagedFiles()
        self.counter = 0


def op_client_lifecycle(e: Env) -> None:
    with native.RemoteCallClient(e.grpc, use_tls=False, metadata=[("x-leak", "1")]) as c:
        c.call_ipc("echo", b"x")
    c = native.RemoteCallClient(f"http://{e.grpc}")
    c.close()
    c.close()
    expect(RuntimeError, c.call_ipc, "echo", b"")


def op_client_refused(e: Env) -> None:
    expect(native.RemoteCallTransportError, native.RemoteCallClient, e.dead_grpc, use_tls=False)


def op_call_ipc(e: Env) -> None:
    assert e.calls.call_ipc("echo", b"leak check input", [("x-a", "b")]) == [b"leak check input"]
    assert len(e.calls.call_ipc("chunks:4", b"0123456789abcdef")) == 4


def op_call_ipc_failures(e: Env) -> None:
    expect(native.RemoteCallNotFoundError, e.calls.call_ipc, "no-such-function", b"")
    expect(native.RemoteCallStatusError, e.calls.call_ipc, "fail:broken", b"")
    expect(native.RemoteCallUnavailableError, e.calls.call_ipc, "status:14:later", b"")


def op_queue(e: Env) -> None:
    call_id = e.calls.enqueue("echo", b"queued")
    assert e.calls.get_result_chunks(call_id) == [b"queued"]
    answer = e.calls.poll_next(call_id, None, 0)
    assert answer["status"] == 3 and answer["chunks"] == [b"queued"], answer


def op_queue_failures(e: Env) -> None:
    call_id = e.calls.enqueue("fail:queued failure", b"")
    expect(RuntimeError, e.calls.get_result_chunks, call_id)
    assert e.calls.poll_next("no-such-call")["status"] == 4
    expect(RuntimeError, e.calls.get_result_chunks, "no-such-call")


def op_purge(e: Env) -> None:
    e.calls.purge_function("leak-purge-nothing")
    e.calls.purge_all()


def op_deadline(e: Env) -> None:
    try:
        e.calls.call_ipc("sleep:60000", b"", timeout=0.001)
    except native.RemoteCallStatusError as error:
        assert error.code == 4, error.args
    else:
        raise AssertionError("the held call returned")
    assert e.calls.poll_next("no-such-call", timeout=0.001)["status"] == 4


def op_volume_deadline(e: Env) -> None:
    try:
        e.volumes.download_bytes(e.volume, "seed.txt", timeout=1e-6)
    except vn.VolumeRpcError as error:
        assert error.code == "deadline_exceeded", error.args


def op_auth_context(e: Env) -> None:
    os.environ.pop("VIREO_REMOTE_AUTH_EXCHANGE_TOKEN", None)
    assert native.resolve_service_auth_context() is None
    os.environ["VIREO_REMOTE_AUTH_EXCHANGE_TOKEN"] = "exchange"
    os.environ["VIREO_API_SERVER"] = "http://127.0.0.1:9/"
    os.environ["VIREO_ENVIRONMENT_ID"] = "env"
    os.environ["VIREO_GRPC_ENGINE"] = "http://127.0.0.1:10"
    assert native.resolve_service_auth_context()["environment_id"] == "env"
    del os.environ["VIREO_ENVIRONMENT_ID"]
    expect(RuntimeError, native.resolve_service_auth_context)
    for name in ("VIREO_REMOTE_AUTH_EXCHANGE_TOKEN", "VIREO_API_SERVER", "VIREO_GRPC_ENGINE"):
        del os.environ[name]


NOTEBOOK = ["import os\nx = 1", "y = x + 1\ndef f(a):\n    return a + y", "print(f(2), os.sep)",
            "x = 3", "z = [i * x for i in range(3)]"]


def op_notebook(e: Env) -> None:
    assert native.notebook_source_dependencies(NOTEBOOK)
    native.notebook_source_dependencies(["def broken(:\n    pass", "x = 1"])   # a syntax error
    expect(ValueError, native.notebook_source_dependencies, ["print(never_defined)", "y = undefined_too + 1"])


def op_volume_lifecycle(e: Env) -> None:
    with vn.VolumeNativeClient(e.volume_endpoint, TOKEN, env_id="env", commit_author="leak",
                               extra_headers=[("x-leak", "1")], token_refresher=lambda: TOKEN) as c:
        c.list_volumes(limit=1)
    c = vn.VolumeNativeClient(e.volume_endpoint, TOKEN)
    repr(c)
    c.close()
    expect(RuntimeError, c.get_volume, e.volume)


def op_catalogue(e: Env) -> None:
    v = e.volumes
    assert v.get_volume(e.volume)["volume"]["name"] == e.volume
    v.list_volumes(limit=5, name_prefix="leak-")
    v.list_volume_versions(e.volume, limit=2)
    v.list_refs(e.volume)
    assert v.list_files(e.volume)["files"]


def op_catalogue_failures(e: Env) -> None:
    v = e.volumes
    expect(vn.VolumeRpcError, v.get_volume, "no-such-volume")
    expect(vn.VolumeRpcError, v.list_files, "no-such-volume")
    expect(vn.VolumeRpcError, v.delete_ref, e.volume, "no-such-ref")
    expect(vn.VolumeRpcError, v.get_commit_status, e.volume, "no-such-commit")


def op_volume_refused(e: Env) -> None:
    with vn.VolumeNativeClient(e.dead_http, TOKEN) as c:
        expect(vn.VolumeRpcError, c.get_volume, "v")


def op_token_refresher_raises(e: Env) -> None:
    with vn.VolumeNativeClient(e.volume_endpoint, "stale", token_refresher=raise_boom) as c:
        expect(vn.VolumeRpcError, c.get_volume, e.volume)   # ("transport", "token refresher failed: Boom: ...")
    with vn.VolumeNativeClient(e.volume_endpoint, "stale", token_refresher=lambda: 42) as c:
        expect((TypeError, vn.VolumeRpcError), c.get_volume, e.volume)


def op_round_trip(e: Env) -> None:
    e.counter += 1
    data = b"%d " % e.counter * 20
    [status] = e.volumes.upload(e.volume, [("rt/small.bin", data)], progress=lambda p: None)
    assert status["result"] == "committed", status
    assert e.volumes.download_bytes(e.volume, "rt/small.bin", progress=lambda p: None) == data


def op_progress_raises(e: Env) -> None:
    expect(Boom, e.volumes.upload, e.volume, [("rt/never.bin", b"never committed")], progress=raise_boom)
    expect(Boom, e.volumes.download_bytes, e.volume, "seed.txt", progress=raise_boom)


def op_staged_prepared(e: Env) -> None:
    staged = vn.StagedFiles()
    staged.extend(e.staged)
    expect(RuntimeError, staged.extend, staged)
    assert len(staged) == 0
    prepared = e.volumes.prepare_files([("p/a.txt", b"alpha"), ("p/b.txt", bytearray(b"beta"))], ref_name="main")
    assert len(prepared) == 2 and prepared.commit_id and prepared.ref_name == "main"


def op_stage_commit(e: Env) -> None:
    e.counter += 1
    staged = e.volumes.stage(e.volume, [("st/one.txt", b"one %d" % e.counter)])
    more = vn.StagedFiles()
    more.extend(staged)
    assert len(more) == 1
    e.volumes.staged_intent(e.volume, more)
    assert e.volumes.commit_staged(e.volume, more)["result"] == "committed"
    prepared = e.volumes.prepare_files([("pr/one.txt", b"prepared %d" % e.counter)])
    e.volumes.stage_prepared_files(e.volume, prepared)


def op_argument_errors(e: Env) -> None:
    c, v = e.calls, e.volumes
    expect(TypeError, native.RemoteCallClient, 123)
    expect(TypeError, native.RemoteCallClient, e.grpc, metadata=[("k",)])
    expect(TypeError, c.call_ipc, 1, b"")
    expect(TypeError, c.call_ipc, "echo", "not bytes")
    expect(ValueError, c.call_ipc, "echo", b"", timeout=-1.0)
    expect(ValueError, c.enqueue, "echo", b"", timeout=math.nan)
    expect(ValueError, c.get_result_chunks, "x", timeout=math.inf)
    expect(TypeError, c.poll_next, "x", poll_count="many")
    expect(TypeError, native.notebook_source_dependencies, 5)
    expect(TypeError, native.notebook_source_dependencies, ["x = 1", 2])
    expect(TypeError, vn.VolumeNativeClient, e.volume_endpoint, None)
    expect(ValueError, vn.VolumeNativeClient, e.volume_endpoint, TOKEN, extra_headers=[("x-a", "line\nbreak")])
    expect(TypeError, v.get_volume, 7)
    expect(TypeError, v.list_files, e.volume, limit="ten")
    expect(ValueError, v.get_volume, e.volume, timeout=-0.5)
    expect(TypeError, v.upload, e.volume, [("a", 3.5)])
    expect((TypeError, ValueError), v.upload, e.volume, [("a", b"x")], config={"chunk_size": "big"})
    expect(TypeError, v.download_bytes, e.volume, "seed.txt", progress=3)
    expect(TypeError, v.commit_staged, e.volume, "not staged")


# (name, operations, tier): "local" never leaves the process, "rpc" makes small round trips,
# "upload" moves content and commits, "retrying" waits out the volume client's retries of a
# refused connection (about 3 s a call); each tier has its own iteration flag.
GROUPS = [
    ("resolve_service_auth_context", [op_auth_context], "local"),
    ("notebook_source_dependencies", [op_notebook], "local"),
    ("StagedFiles/PreparedFiles", [op_staged_prepared], "local"),
    ("argument errors", [op_argument_errors], "local"),
    ("remote client construct/close", [op_client_lifecycle], "rpc"),
    ("remote client refused port", [op_client_refused], "rpc"),
    ("call_ipc success", [op_call_ipc], "rpc"),
    ("call_ipc failures", [op_call_ipc_failures], "rpc"),
    ("enqueue/poll/get_result", [op_queue], "rpc"),
    ("queue failures", [op_queue_failures], "rpc"),
    ("purge", [op_purge], "rpc"),
    ("deadline expiry", [op_deadline, op_volume_deadline], "rpc"),
    ("volume client construct/close", [op_volume_lifecycle], "rpc"),
    ("catalogue success", [op_catalogue], "rpc"),
    ("catalogue failures", [op_catalogue_failures], "rpc"),
    ("volume refused port", [op_volume_refused], "retrying"),
    ("token refresher raises", [op_token_refresher_raises], "rpc"),
    ("progress callback raises", [op_progress_raises], "upload"),
    ("upload+download_bytes", [op_round_trip], "upload"),
    ("stage/commit/prepared", [op_stage_commit], "upload"),
]


def run_group(env: Env, name: str, ops, iterations: int, samples: int, trace: bool) -> bool:
    def once():
        for op in ops:
            op(env)

    for _ in range(max(2, min(500, iterations // 50))):   # warm-up: pools, connections, caches
        once()
    every = max(1, iterations // samples)
    points = [(0, sample())]
    quarter_snapshot = None
    start = time.perf_counter()
    for i in range(1, iterations + 1):
        once()
        if i % every == 0 or i == iterations:
            points.append((i, sample()))
        if trace and i == (3 * iterations) // 4:
            quarter_snapshot = tracemalloc_snapshot()
    elapsed = time.perf_counter() - start

    def at(fraction: float) -> dict:
        target = iterations * fraction
        return min(points, key=lambda p: abs(p[0] - target))

    (i0, s0), (i1, s1), (i3, s3), (i4, s4) = at(0), at(0.25), at(0.75), at(1.0)
    quarter = max(1, i4 - i3)
    # Thread pools (gRPC's among them) grow while calls queue up and shrink once idle, so threads
    # and fds are judged by where they settle after the run, within 45 s, not by the last quarter.
    settled = counts()
    deadline = time.monotonic() + 45
    while any(settled[m] > s0[m] for m in settled) and time.monotonic() < deadline:
        time.sleep(0.1)
        settled = counts()
    grows = [m for m in MEASURES if m not in settled and s4[m] - s3[m] > tolerance(m, quarter)]
    grows += [m for m in settled if settled[m] > s0[m]]
    peak = max(p[1]["rss"] for p in points)
    print(f"\n{name}: {iterations} iterations in {elapsed:.1f} s ({elapsed / iterations * 1e6:.0f} us each), "
          f"{len(points)} samples, peak rss {peak / 2**20:.1f} MiB")
    print(f"  {'measure':<8}{'start':>12}{'end':>12}{'first 1/4':>11}{'last 1/4':>11}{'per iter':>10}  (last quarter)")
    for m in MEASURES:
        last = s4[m] - s3[m]
        start_v = f"{s0[m] / 2**20:.1f}M" if m in ("heap", "rss") else str(s0[m])
        end_v = f"{s4[m] / 2**20:.1f}M" if m in ("heap", "rss") else str(s4[m])
        print(f"  {m:<8}{start_v:>12}{end_v:>12}{fmt(m, s1[m] - s0[m]):>11}{fmt(m, last):>11}"
              f"{last / quarter:>+10.3f}" + (f"  idle after: {settled[m]}" if m in settled else ""))
    verdict = "levels off" if not grows else "GROWS (" + ", ".join(grows) + ")"
    print(f"  verdict: {verdict}")
    if trace and quarter_snapshot is not None:
        import tracemalloc
        top = tracemalloc.take_snapshot().compare_to(quarter_snapshot, "lineno")[:5]
        for stat in top:
            print(f"    tracemalloc {stat}")
    return not grows


def tracemalloc_snapshot():
    import tracemalloc
    gc.collect()
    return tracemalloc.take_snapshot()


# ---- part 2: Ctrl-C ------------------------------------------------------------------------------

CHILD = r"""
import ctypes, gc, json, os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
mode, endpoint, rounds, warm = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def snap(label):
    gc.collect()
    info = libc.mallinfo2()
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    print(json.dumps({"snap": label, "threads": len(os.listdir("/proc/self/task")),
                      "fds": len(os.listdir("/proc/self/fd")), "rss": rss,
                      "heap": info.uordblks + info.hblkhd, "objects": len(gc.get_objects()),
                      "blocks": sys.getallocatedblocks()}), flush=True)

if mode == "call_ipc":
    import vireocompute._native as native
    client = native.RemoteCallClient(endpoint, use_tls=False)
    client.call_ipc("echo", b"warm")
    block = lambda: client.call_ipc("sleep:60000", b"x")
else:
    import _volume_native as vn
    client = vn.VolumeNativeClient(endpoint, "t")
    block = lambda: client.get_volume("v")
for r in range(warm + rounds):
    if r == warm:
        snap("before")
    print("ready", flush=True)
    started = time.monotonic()
    try:
        block()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started, flush=True)
time.sleep(0.5)
snap("after")
client.close()
time.sleep(0.5)
snap("closed")
"""


class SilentServer:
    """Accepts connections, reads and discards whatever comes, never answers; counts connections."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = 0
        self.open = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.open += 1
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn: socket.socket) -> None:
        with conn:
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        with self.lock:
            self.open -= 1

    def close(self) -> None:
        self.listener.close()


def ctrl_c_loop(mode: str, endpoint: str, rounds: int, warm: int = 20) -> dict:
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, endpoint, str(rounds), str(warm)],
                             stdout=subprocess.PIPE, text=True)
    snaps, held, quick, returned = {}, [], 0, 0
    try:
        for line in child.stdout:
            if line.startswith("{"):
                record = json.loads(line)
                snaps[record.pop("snap")] = record
                if "closed" in snaps:
                    break
                continue
            if line.strip() != "ready":
                raise RuntimeError(f"{mode}: child said {line!r}")
            time.sleep(0.02)   # long enough for the call to reach the server and wait there
            child.send_signal(signal.SIGINT)
            words = child.stdout.readline().split()
            if words and words[0] == "interrupted":
                (held.append if float(words[1]) >= 0.015 else lambda _: None)(float(words[1]))
                quick += float(words[1]) < 0.015
            else:
                returned += 1
        child.wait(30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return {"snaps": snaps, "held": len(held), "quick": quick, "returned": returned, "rc": child.returncode}


def report_ctrl_c(label: str, result: dict, total: int, extra: str = "") -> bool:
    snaps = result["snaps"]
    print(f"\nCtrl-C x{total} (after 20 warm-up rounds), {label}: of all rounds {result['held']} interrupted inside the call, "
          f"{result['quick']} before it, {result['returned']} returned; child exit {result['rc']}{extra}")
    if not all(k in snaps for k in ("before", "after", "closed")):
        print("  child did not report all snapshots:", snaps)
        return False
    print(f"  {'':<8}{'threads':>8}{'fds':>6}{'rss MiB':>9}{'heap MiB':>10}{'objects':>9}{'blocks':>9}")
    for k in ("before", "after", "closed"):
        s = snaps[k]
        print(f"  {k:<8}{s['threads']:>8}{s['fds']:>6}{s['rss'] / 2**20:>9.1f}{s['heap'] / 2**20:>10.2f}"
              f"{s['objects']:>9}{s['blocks']:>9}")
    b, a = snaps["before"], snaps["after"]
    problems = [m for m in ("threads", "fds") if a[m] > b[m]]
    if a["heap"] - b["heap"] > 1 << 20:
        problems.append("heap")
    if a["blocks"] - b["blocks"] > 1000:
        problems.append("blocks")
    print("  verdict: " + ("nothing left behind" if not problems else "LEFT BEHIND: " + ", ".join(problems)))
    return not problems


# ---- main ----------------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=100_000)
    parser.add_argument("--rpc-iterations", type=int, default=None,
                        help="iterations of the groups that make round trips (default: --iterations)")
    parser.add_argument("--upload-iterations", type=int, default=None,
                        help="iterations of the groups that upload (default: --rpc-iterations)")
    parser.add_argument("--retrying-iterations", type=int, default=200,
                        help="iterations of the group whose calls are retried for seconds")
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--groups", default="", help="comma-separated substrings of group names (default all)")
    parser.add_argument("--ctrl-c-rounds", type=int, default=1000, help="0 skips part 2")
    parser.add_argument("--tracemalloc", action="store_true")
    parser.add_argument("--list", action="store_true", help="list the groups and exit")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)   # each group's figures as soon as they exist, even into a file
    if args.list:
        for name, _, tier in GROUPS:
            print(f"{name:<32}{tier}")
        return 0
    wanted = [w.strip() for w in args.groups.split(",") if w.strip()]
    groups = [g for g in GROUPS if not wanted or any(w in g[0] for w in wanted)]
    rpc_iterations = args.iterations if args.rpc_iterations is None else args.rpc_iterations
    iterations = {"local": args.iterations, "rpc": rpc_iterations,
                  "upload": rpc_iterations if args.upload_iterations is None else args.upload_iterations,
                  "retrying": args.retrying_iterations}
    if args.tracemalloc:
        import tracemalloc
        tracemalloc.start(8)

    clean = True
    with launch(args=["--volume-token", TOKEN]) as server:
        env = Env(server)
        print(f"local platform: grpc {env.grpc}, volumes {env.volume_endpoint}; heap measure "
              f"{'mallinfo2' if _mallinfo2 else 'unavailable'}")
        for name, ops, tier in groups:
            n = iterations[tier]
            if n > 0:
                clean &= run_group(env, name, ops, n, args.samples, args.tracemalloc)
        env.calls.close()
        env.volumes.close()

        if args.ctrl_c_rounds > 0:
            result = ctrl_c_loop("call_ipc", env.grpc, args.ctrl_c_rounds)
            clean &= report_ctrl_c('call_ipc("sleep:60000") on the local platform', result, args.ctrl_c_rounds)
    if args.ctrl_c_rounds > 0:
        silent = SilentServer()
        try:
            result = ctrl_c_loop("get_volume", silent.url, args.ctrl_c_rounds)
            time.sleep(0.2)
            with silent.lock:
                extra = f"; server saw {silent.accepted} connections, {silent.open} still open after close"
            clean &= report_ctrl_c("get_volume on a server that never answers", result, args.ctrl_c_rounds, extra)
        finally:
            silent.close()
    print("\noverall: " + ("every group levels off" if clean else "growth found (see GROWS / LEFT BEHIND above)"))
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
