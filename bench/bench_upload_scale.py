#!/usr/bin/env python3
"""How directory uploads scale with the number of files: VolumeNativeClient.upload of a tree of N
small files against the local platform, for growing N (default 10,000 and 100,000).

Writes one tree per N (N files of 1-16 KiB of random content, in 100 directories) and uploads the
whole directory, as a user would. Every upload runs in a fresh child process into a fresh volume
after the content was changed (first bytes of every file), so nothing is already stored.
Prints per N the median seconds, microseconds per file, client CPU and peak RSS, and for each
larger N the growth of the time per file over the smallest N (target: at most 1.0x, that is wall
time growing at most linearly).

Usage: bench_upload_scale.py [--files 10000,100000] [--runs N] [--file-concurrency F]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))

from vireo_devserver.client import VolumeApi  # noqa: E402
from vireo_devserver.launcher import launch  # noqa: E402

DIRECTORIES = 100


def child(cfg: dict) -> dict:
    import _volume_native as vn

    client = vn.VolumeNativeClient(cfg["endpoint"], "bench")
    before = resource.getrusage(resource.RUSAGE_SELF)
    started = time.perf_counter()
    statuses = client.upload(cfg["volume"], cfg["root"], config={"file_concurrency": cfg["file_concurrency"]})
    seconds = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_SELF)
    if len(statuses) != 1 or statuses[0]["result"] != "committed":
        raise RuntimeError(f"upload answered {statuses}")
    return {"seconds": seconds, "cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
            "rss_mib": after.ru_maxrss / 1024}


def write_tree(root: Path, count: int) -> None:
    rng = random.Random(count)
    for i in range(count):
        directory = root / f"d{i % DIRECTORIES:03d}"
        if i < DIRECTORIES:
            directory.mkdir(parents=True)
        (directory / f"f{i:06d}.bin").write_bytes(os.urandom(rng.randint(1024, 16 * 1024)))


def mark_tree(root: Path, tag: bytes) -> None:
    for directory in root.iterdir():
        for path in directory.iterdir():
            fd = os.open(path, os.O_WRONLY)
            try:
                os.pwrite(fd, tag, 0)
            finally:
                os.close(fd)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", default="10000,100000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--file-concurrency", type=int, default=4)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        print(json.dumps(child(json.loads(a.child))))
        return 0
    counts = sorted(int(n) for n in a.files.split(","))
    if counts[0] < DIRECTORIES:
        print(f"every count must be at least {DIRECTORIES}")
        return 2
    work = Path(tempfile.mkdtemp(prefix="bench-upload-scale-"))
    server = launch(data_dir=work / "data")
    try:
        api = VolumeApi(server["volume_endpoint"], token="bench")
        for n in counts:
            print(f"writing {n} small files ...", flush=True)
            write_tree(work / f"tree-{n}", n)
        results: dict[int, list[dict]] = {n: [] for n in counts}
        for run in range(a.runs):
            for n in counts:
                root = work / f"tree-{n}"
                mark_tree(root, os.urandom(8))
                volume = f"scale-{n}-{run}"
                api.create_volume(volume)
                cfg = {"endpoint": server["volume_endpoint"], "root": str(root), "volume": volume,
                       "file_concurrency": a.file_concurrency}
                done = subprocess.run([sys.executable, __file__, "--child", json.dumps(cfg)], capture_output=True,
                                      text=True)
                if done.returncode != 0:
                    raise RuntimeError(f"upload of {n} files failed:\n{done.stderr}")
                results[n].append(json.loads(done.stdout.strip().splitlines()[-1]))
                print(f"  run {run + 1}: {n} files in {results[n][-1]['seconds']:.2f} s", flush=True)
        print(f"medians of {a.runs} runs, file_concurrency {a.file_concurrency}:")
        base = None
        for n in counts:
            seconds = statistics.median(r["seconds"] for r in results[n])
            cpu = statistics.median(r["cpu"] for r in results[n])
            rss = max(r["rss_mib"] for r in results[n])
            per_file = seconds / n * 1e6
            growth = "" if base is None else f"  time per file {per_file / base:.2f}x that at {counts[0]} (target <= 1.0x)"
            base = per_file if base is None else base
            print(f"  {n:>7} files  {seconds:8.2f} s  {per_file:7.1f} us/file  CPU {cpu:7.2f} s  "
                  f"peak RSS {rss:7.1f} MiB{growth}", flush=True)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
