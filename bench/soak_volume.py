#!/usr/bin/env python3
"""Fault soak of VolumeNativeClient against the local platform: every byte must come back.

Starts the local platform (devserver) in a child process with seeded random faults:

  object store   `--object-rate` (default 10%) of requests fail: 4/10 answer 503, 2/10 429 with
                 Retry-After (`--retry-after`, default 1 s), 2/10 403 (as an expired signed URL
                 answers) and 2/10 cut the connection halfway through the body (upload or answer)
  volume RPCs    `--rpc-rate` (default 5%) of Connect calls answer 503

and writes, locally, `--files` files (default 10,000) in `--shards` shards (default 10), each
shard its own volume: small files of 1 B-16 KiB (packed with others into shared 4 MiB packs),
`--medium` files just under 4 MiB (too big to share a pack with anything: each is its own pack
object) and `--chunked` files of 4 MiB + 1 B to 12 MiB (4 MiB chunks). Then, shards `--jobs` at a
time, each phase with the client's default budgets unless `--max-chunk-retries` says otherwise:

  upload      `upload(volume, [(path, local file), ...])`, one call per shard
  directory   `download_to_directory(volume, dir)`, one call per shard
  per file    `download_bytes` of every file, and `download_to_file` of every medium and chunked
              file, `--jobs` x 4 calls at once

and compares every downloaded byte with its source. A phase's operation may fail when the random
faults exhaust the client's retry budget for one request (3 attempts per object request or RPC
by default): such failures are counted apart, explained from the platform's log of injected
faults (requests of the operation's time span that failed as often as the budget allows), and the
operation is run again (`--reruns`, default 3), which must then succeed. A directory download
ends at its first failed file and starts over when rerun, so with 1,000 files per shard a rerun
fails again now and then: raise `--shards` or `--reruns` rather than read that as a fault. The
log names object keys, not byte ranges, and a pack's key is shared by the range GETs of all its
members, so its count covers every member fetched in the span.

Downloads have no rate-limit throttle: a 429 there is an ordinary failed status that uses up an
attempt after the client's own short pause, whatever Retry-After says (uploads wait it out and
have a separate budget of 8 backoffs).

Prints the transfers, the faults injected (the platform's /_admin/faults counters), the retries
the client logged (its warnings, by kind) and those the platform saw (injected faults that were
not the last of an operation that failed), files lost or corrupted (must be 0), and the failed
operations. Exits 1 when a file was lost or corrupted or an operation failed even on its reruns.

Usage: soak_volume.py [--files N] [--shards N] [--medium N] [--chunked N] [--jobs N]
                      [--object-rate R] [--rpc-rate R] [--retry-after S] [--seed N]
                      [--max-chunk-retries N] [--reruns N] [--keep]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import collections
import logging
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))

from vireo_devserver.launcher import launch  # noqa: E402

import _volume_native as vn  # noqa: E402

MIB = 1 << 20
OBJECT_ROUTES = ["* /objects/*"]
RPC_ROUTES = ["/vireo.volume.v2.VolumeService/*"]

# The client's warnings that announce a retry (volume_client/signed_transfer.h, client.cpp).
# The first pattern that matches names the warning. Object requests retried after a reset, or after
# a status other than 503, 429 (uploads) and a first 400/401/403, are retried without a warning.
RETRY_WARNINGS = [
    ("rpc unavailable retried", re.compile(r"^rpc unavailable attempt=")),
    ("rpc transport error retried", re.compile(r"^rpc transport error attempt=")),
    ("object 503 retried", re.compile(r" unavailable attempt=")),
    ("object 429 backed off (uploads)", re.compile(r" rate limited status=429")),
    ("object URL refreshed (400/401/403)", re.compile(r" signed URL rejected status=")),
]


class WarningCounter(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.counts: collections.Counter[str] = collections.Counter()
        self.other: collections.Counter[str] = collections.Counter()

    def emit(self, record: logging.LogRecord) -> None:  # under the handler's own lock
        message = record.getMessage()
        for name, pattern in RETRY_WARNINGS:
            if pattern.search(message):
                self.counts[name] += 1
                return
        # Failed RPC summaries and the like: kept by their first words.
        self.other[" ".join(message.split()[:3])] += 1


# --- the source tree --------------------------------------------------------------------------

def make_tree(root: Path, args, rng: random.Random) -> list[list[tuple[str, int, str]]]:
    """Writes the files; returns per shard (volume path, size, kind) items."""
    shards: list[list[tuple[str, int, str]]] = [[] for _ in range(args.shards)]
    kinds = ["medium"] * args.medium + ["chunked"] * args.chunked
    kinds += ["small"] * (args.files - len(kinds))
    for i, kind in enumerate(kinds):
        shard = i % args.shards
        if kind == "small":
            size = rng.randint(1, 16 * 1024)
            path = f"d{i % 37:02d}/s{i:05d}.bin"
        elif kind == "medium":
            size = 4 * MIB - rng.randint(0, 16)  # no room left for a pack header beside it
            path = f"medium/m{i:05d}.bin"
        else:
            size = rng.randint(4 * MIB + 1, 12 * MIB)
            path = f"chunked/c{i:05d}.bin"
        local = root / f"shard-{shard:02d}" / path
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_bytes(rng.randbytes(size))
        shards[shard].append((path, size, kind))
    return shards


# --- operations and their failures -----------------------------------------------------------

class Operations:
    """Runs operations, reruns the failed ones and keeps what happened."""

    def __init__(self, reruns: int) -> None:
        self.reruns = reruns
        self.lock = threading.Lock()
        self.done: collections.Counter[str] = collections.Counter()
        self.failures: list[dict] = []  # one per failed attempt

    def run(self, kind: str, name: str, fn, redo=None):
        """Calls fn(); on VolumeRpcError calls (redo or fn)() again, up to `reruns` times.
        Returns (succeeded, result)."""
        attempt = 0
        while True:
            started = time.time()
            try:
                result = fn() if attempt == 0 or redo is None else redo()
            except vn.VolumeRpcError as e:
                ended = time.time()
                with self.lock:
                    self.failures.append({"kind": kind, "name": name, "attempt": attempt,
                                          "code": e.code, "message": e.message,
                                          "start_ms": int(started * 1000),
                                          "end_ms": int(ended * 1000)})
                attempt += 1
                if attempt > self.reruns:
                    return False, None
                continue
            with self.lock:
                self.done[kind] += 1
            return True, result


def explain(failure: dict, log: list[dict], budget: int) -> str:
    """The injected faults that can account for a failed operation: within its time span, the
    paths that failed at least `budget` times (object requests) or the RPC method's failures."""
    window = [e for e in log if failure["start_ms"] - 50 <= e["time_ms"] <= failure["end_ms"] + 50]
    message = failure["message"]
    rpc = re.match(r"rpc (\w+)", message)
    if rpc:
        hits = [e for e in window if e["path"].endswith("/" + rpc.group(1))]
        return (f"{len(hits)} injected 503s on {rpc.group(1)} in the operation's "
                f"{(failure['end_ms'] - failure['start_ms']) / 1000:.1f} s; the RPC budget is 3 attempts")
    per_path = collections.Counter(e["path"] for e in window if e["path"].startswith("/objects/"))
    heavy = [(p, n) for p, n in per_path.most_common() if n >= budget]
    if not heavy:
        return "no object path was failed as often as the budget in the span (not explained)"
    shown = []
    for path, n in heavy[:3]:
        kinds = collections.Counter("reset" if e["reset"] else str(e["status"])
                                    for e in window if e["path"] == path)
        shown.append(f"{path[9:25]}... x{n} ({', '.join(f'{k}:{v}' for k, v in kinds.items())})")
    return "object requests failed up to the budget: " + "; ".join(shown)


# --- main --------------------------------------------------------------------------------------

def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--files", type=int, default=10_000)
    p.add_argument("--shards", type=int, default=10)
    p.add_argument("--medium", type=int, default=20)
    p.add_argument("--chunked", type=int, default=8)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--object-rate", type=float, default=0.10)
    p.add_argument("--rpc-rate", type=float, default=0.05)
    p.add_argument("--retry-after", default="1")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--max-chunk-retries", type=int, default=None,
                   help="the upload and download attempt budget (client default: 3)")
    p.add_argument("--reruns", type=int, default=3)
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    args = p.parse_args()
    if args.files < args.medium + args.chunked or args.shards < 1:
        p.error("--files must cover --medium + --chunked, and --shards be at least 1")

    work = Path(tempfile.mkdtemp(prefix="vireo-soak-"))
    counter = WarningCounter()
    logger = logging.getLogger("vireo.volume.client")
    logger.addHandler(counter)
    logger.setLevel(logging.WARNING)
    logger.propagate = False
    vn.configure_volume_client_logging("warn", "vireo.volume.client")

    upload_config = {}
    download_config = {}
    if args.max_chunk_retries is not None:
        upload_config["max_chunk_retries"] = args.max_chunk_retries
        download_config["max_chunk_retries"] = args.max_chunk_retries
    budget = args.max_chunk_retries or 3

    try:
        t = time.perf_counter()
        src = work / "src"
        shards = make_tree(src, args, random.Random(args.seed))
        total_bytes = sum(size for shard in shards for _, size, _ in shard)
        kinds = collections.Counter(kind for shard in shards for _, _, kind in shard)
        print(f"source: {args.files} files in {args.shards} shards ({kinds['small']} small, "
              f"{kinds['medium']} medium, {kinds['chunked']} chunked), "
              f"{total_bytes / 1e6:.1f} MB, written in {time.perf_counter() - t:.1f} s", flush=True)

        server = launch(data_dir=work / "data")
        ops = Operations(args.reruns)
        try:
            client = vn.VolumeNativeClient(server["volume_endpoint"], "soak")
            volumes = [f"soak-{args.seed}-{i:02d}" for i in range(args.shards)]
            fault_config = {"seed": args.seed, "random_faults": [
                {"routes": OBJECT_ROUTES, "rate": args.object_rate, "mix": [
                    {"weight": 4, "status": 503},
                    {"weight": 2, "status": 429, "retry_after": args.retry_after},
                    {"weight": 2, "status": 403, "json": {"code": "permission_denied",
                                                          "message": "signed URL has expired"}},
                    {"weight": 2, "reset": True}]},
                {"routes": RPC_ROUTES, "rate": args.rpc_rate, "mix": [{"status": 503}]}]}
            server.set_faults(fault_config)
            soak_started = time.perf_counter()

            def create(name):
                try:
                    client.create_volume(name)
                except vn.VolumeRpcError as e:
                    # A rerun after an answer lost on its way back finds the volume made.
                    if e.code != "already_exists":
                        raise

            def upload(i):
                ops.run("create_volume", volumes[i], lambda: create(volumes[i]))
                base = src / f"shard-{i:02d}"
                items = [(path, str(base / path)) for path, _, _ in shards[i]]
                ops.run("upload", volumes[i],
                        lambda: client.upload(volumes[i], items, upload_config or None))

            phase_times = {}
            t = time.perf_counter()
            with ThreadPoolExecutor(args.jobs) as pool:
                list(pool.map(upload, range(args.shards)))
            phase_times["upload"] = time.perf_counter() - t
            print(f"upload: {phase_times['upload']:.1f} s", flush=True)

            lost: list[str] = []
            corrupted: list[str] = []
            checked = collections.Counter()

            def compare(mode, shard, path, data):
                source = (src / f"shard-{shard:02d}" / path).read_bytes()
                checked[mode] += 1
                if data is None:
                    lost.append(f"{mode} {volumes[shard]}:{path}")
                elif data != source:
                    corrupted.append(f"{mode} {volumes[shard]}:{path} "
                                     f"({len(data)} bytes, expected {len(source)})")

            def directory(i):
                def fresh_target():
                    target = work / "dl" / f"shard-{i:02d}"
                    shutil.rmtree(target, ignore_errors=True)
                    return target
                target = fresh_target()
                done, _ = ops.run("download_to_directory", volumes[i],
                               lambda: client.download_to_directory(volumes[i], str(target),
                                                                    None, download_config or None),
                               redo=lambda: client.download_to_directory(
                                   volumes[i], str(fresh_target()), None, download_config or None))
                expected = {path for path, _, _ in shards[i]}
                got = ({f.relative_to(target).as_posix() for f in target.rglob("*") if f.is_file()}
                       if target.exists() else set())
                for path in sorted(expected):
                    f = target / path
                    compare("download_to_directory", i, path,
                            f.read_bytes() if path in got else None)
                for path in sorted(got - expected):
                    corrupted.append(f"download_to_directory {volumes[i]}:{path} (not uploaded)")
                shutil.rmtree(target, ignore_errors=True)

            t = time.perf_counter()
            with ThreadPoolExecutor(args.jobs) as pool:
                list(pool.map(directory, range(args.shards)))
            phase_times["download_to_directory"] = time.perf_counter() - t
            print(f"download_to_directory: {phase_times['download_to_directory']:.1f} s", flush=True)

            def per_file(job):
                i, path, kind = job
                name = f"{volumes[i]}:{path}"
                _, data = ops.run("download_bytes", name,
                               lambda: client.download_bytes(volumes[i], path, None,
                                                             download_config or None))
                compare("download_bytes", i, path, data)
                if kind != "small":
                    local = work / "files" / f"{i:02d}-{path.replace('/', '_')}"
                    local.parent.mkdir(parents=True, exist_ok=True)
                    ok, _ = ops.run("download_to_file", name,
                                 lambda: client.download_to_file(volumes[i], path, str(local), None,
                                                                 download_config or None))
                    compare("download_to_file", i, path,
                            local.read_bytes() if local.exists() else None)
                    local.unlink(missing_ok=True)

            jobs = [(i, path, kind) for i in range(args.shards) for path, _, kind in shards[i]]
            t = time.perf_counter()
            with ThreadPoolExecutor(args.jobs * 4) as pool:
                list(pool.map(per_file, jobs))
            phase_times["per file"] = time.perf_counter() - t
            print(f"download_bytes / download_to_file: {phase_times['per file']:.1f} s", flush=True)
            soak_seconds = time.perf_counter() - soak_started

            snapshot = server.admin("GET", "/faults?log=1")
            fault_log = snapshot.pop("random_log")
            client.close()
        finally:
            server.stop()

        # --- report -------------------------------------------------------------------------
        objects, rpcs = snapshot["random_faults"]
        print()
        print(f"soak: {soak_seconds:.1f} s (upload {phase_times['upload']:.1f}, "
              f"directory {phase_times['download_to_directory']:.1f}, "
              f"per file {phase_times['per file']:.1f}); seed {args.seed}, "
              f"budget {budget} attempts per object request, 3 per RPC")
        print("transfers (operations that succeeded, reruns included):")
        for kind in ("create_volume", "upload", "download_to_directory", "download_bytes",
                     "download_to_file"):
            print(f"  {kind:24} {ops.done[kind]}")
        print(f"  files uploaded           {args.files} ({total_bytes / 1e6:.1f} MB)")
        print("files verified byte for byte:")
        for mode in ("download_to_directory", "download_bytes", "download_to_file"):
            print(f"  {mode:24} {checked[mode]}")
        print("faults injected (platform /_admin/faults):")
        print(f"  object store: {objects['applied']} of {objects['seen']} requests "
              f"({objects['applied'] / max(objects['seen'], 1):.1%}): " + ", ".join(
                  f"{'reset' if m['reset'] else m['status']} x{m['applied']}"
                  for m in objects["mix"]))
        print(f"  volume RPCs:  {rpcs['applied']} of {rpcs['seen']} requests "
              f"({rpcs['applied'] / max(rpcs['seen'], 1):.1%}): 503 x{rpcs['applied']}")
        print("retries logged by the client (warnings):")
        for name, _ in RETRY_WARNINGS:
            print(f"  {name:36} {counter.counts[name]}")
        final = len(ops.failures)
        print(f"retries the platform saw (injected faults, less one per failed operation): "
              f"{objects['applied'] + rpcs['applied'] - final}")
        print(f"files lost: {len(lost)}; files corrupted: {len(corrupted)}")
        for line in (lost + corrupted)[:20]:
            print("  " + line)
        unrecovered = [f for f in ops.failures if f["attempt"] == args.reruns]
        print(f"operations failed past the retry budget: {len(ops.failures)} "
              f"(recovered by a rerun: {len(ops.failures) - len(unrecovered)}; "
              f"failed on every rerun: {len(unrecovered)})")
        for f in ops.failures:
            print(f"  {f['kind']} {f['name']} (attempt {f['attempt'] + 1}): {f['code']}: "
                  f"{f['message']}")
            print(f"    fault log: {explain(f, fault_log, budget)}")
        if counter.other:
            print("other client warnings: " + ", ".join(
                f"{k!r} x{v}" for k, v in counter.other.most_common(8)))
        return 1 if lost or corrupted or unrecovered else 0
    finally:
        if args.keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
