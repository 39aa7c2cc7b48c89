#!/usr/bin/env python3
"""prepare_files of one large local file through VolumeNativeClient, side by side with b3sum.

Writes one file of random content (default 256 MiB; `--size-mib 1024` for the 1 GiB figure), then,
in alternating rounds on the same file (page cache warm for both after a first untimed pass):

  prepare_files   `VolumeNativeClient.prepare_files([("big.bin", path)])`: the file's BLAKE3
                  content hash, which is all prepare_files reads it for
  b3sum           Debian's `b3sum` on the same file (mmap, multi-threaded); also with
                  `--num-threads 1` to show how much of its lead is parallelism
  dd bs=4M        the file copied out of the page cache in 4 MiB reads and dropped: what the
                  read(2) copy alone costs, which prepare_files pays and b3sum's mmap does not

Checks that both agree (prepare_files' commit id is recomputed from b3sum's hash), and prints the median seconds and MB/s (10^6 bytes per
second) of every side and prepare_files' throughput relative to b3sum (target >= 1.0x).

Usage: bench_prepare_files.py [--size-mib N] [--rounds N]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import blake3

import _volume_native as vn

BLOCK = 4 << 20


def write_file(path: Path, size: int) -> None:
    with open(path, "wb") as f:
        for offset in range(0, size, BLOCK):
            f.write(os.urandom(min(BLOCK, size - offset)))


def commit_id_of(digest_hex: str, size: int, mode: int) -> str:
    """The file-tree commit id of the one file "big.bin" on "main" with this content hash."""
    h = blake3.blake3()
    h.update(b"vireo.source-code-file-tree.v2\0")
    h.update(len(b"main").to_bytes(8, "big") + b"main")
    h.update(len(b"big.bin").to_bytes(8, "big") + b"big.bin")
    h.update(bytes.fromhex(digest_hex) + size.to_bytes(8, "big"))
    h.update(b"\1" + mode.to_bytes(4, "big"))
    return h.hexdigest()


def time_prepare(client, path: Path) -> tuple[float, str]:
    started = time.perf_counter()
    prepared = client.prepare_files([("big.bin", path)])
    return time.perf_counter() - started, prepared.commit_id


def time_b3sum(path: Path, threads: int | None) -> tuple[float, str]:
    command = ["b3sum", "--no-names"] + ([f"--num-threads={threads}"] if threads else []) + [str(path)]
    started = time.perf_counter()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - started, out.strip()


def time_dd(path: Path) -> tuple[float, str]:
    started = time.perf_counter()
    subprocess.run(["dd", f"if={path}", "of=/dev/null", "bs=4M"], check=True, capture_output=True)
    return time.perf_counter() - started, ""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    if shutil.which("b3sum") is None:
        print("b3sum is not installed (Debian package b3sum)", file=sys.stderr)
        return 2

    work = Path(tempfile.mkdtemp(prefix="bench-prepare-"))
    try:
        path = work / "big.bin"
        size = a.size_mib << 20
        print(f"writing a {a.size_mib} MiB file ...", flush=True)
        write_file(path, size)
        # prepare_files makes no request: an address nothing listens on.
        client = vn.VolumeNativeClient("http://127.0.0.1:9", "bench")
        sides = {"prepare_files": lambda: time_prepare(client, path),
                 "b3sum": lambda: time_b3sum(path, None),
                 "b3sum --num-threads 1": lambda: time_b3sum(path, 1),
                 "dd bs=4M (read only)": lambda: time_dd(path)}
        for run in sides.values():  # warm the page cache and the code
            run()
        _, digest = time_b3sum(path, None)
        expected_commit = commit_id_of(digest, size, stat.S_IMODE(os.stat(path).st_mode))
        times: dict[str, list[float]] = {name: [] for name in sides}
        for _ in range(a.rounds):
            for name, run in sides.items():
                seconds, answer = run()
                if answer not in ("", digest, expected_commit):
                    raise RuntimeError(f"{name} answered {answer}; b3sum's hash is {digest}")
                times[name].append(seconds)
        print(f"{a.size_mib} MiB file (page cache warm); medians of {a.rounds} rounds:")
        mbps = {}
        for name, samples in times.items():
            median = statistics.median(samples)
            mbps[name] = size / median / 1e6
            print(f"  {name:<24} {median:8.3f} s  {mbps[name]:9.1f} MB/s", flush=True)
        print(f"  prepare_files / b3sum throughput: {mbps['prepare_files'] / mbps['b3sum']:.2f}x (target >= 1.0x)")
        print(f"  prepare_files / b3sum --num-threads 1: "
              f"{mbps['prepare_files'] / mbps['b3sum --num-threads 1']:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
