#!/usr/bin/env python3
"""Throughput of the local platform's object store: PUT and GET of 64 MiB objects with curl.

Starts the devserver on a fresh data directory, creates a volume, then for each run uploads a
distinct 64 MiB object to a signed URL from RequestUploadURLs (`curl -T`), commits it as a
one-chunk file, and downloads it again from the signed URL that GetFile hands out
(`curl -o /dev/null`). Prints every run and the medians in GB/s (10^9 bytes per second), next to
the 1 GB/s the store must sustain so that it never limits the client benchmarks.

Usage: bench_devserver_store.py [--runs N] [--size-mib M] [--data-dir DIR] [--server-arg=OPT]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))

import blake3  # noqa: E402

from vireo_devserver import protos  # noqa: E402
from vireo_devserver.launcher import launch  # noqa: E402

TARGET_GBPS = 1.0


def rpc(endpoint: str, method: str, message, response_type):
    req = urllib.request.Request(
        f"{endpoint}/vireo.volume.v2.VolumeService/{method}", data=message.SerializeToString(),
        method="POST", headers={"content-type": "application/proto",
                                "connect-protocol-version": "1",
                                "authorization": "Bearer bench"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return response_type.FromString(resp.read())


def curl(args: list[str]) -> tuple[int, float]:
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{speed_upload} "
                          "%{speed_download}", *args], check=True, capture_output=True,
                         text=True).stdout.split()
    status, up, down = int(out[0]), float(out[1]), float(out[2])
    return status, max(up, down)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--data-dir", type=Path)
    ap.add_argument("--server-arg", action="append", default=[],
                    help="extra devserver option (repeatable), e.g. --server-arg=--direct-io=off")
    a = ap.parse_args()
    pb = protos.load().volume
    size = a.size_mib * 1024 * 1024
    work = Path(tempfile.mkdtemp(prefix="bench-devserver-store-"))
    data_dir = a.data_dir or work / "data"
    # The objects to upload are written before the server starts, to tmpfs when there is one, so
    # that no write-back of the benchmark's own files competes with the store for the disk.
    shm = Path("/dev/shm")
    sources = Path(tempfile.mkdtemp(prefix="bench-devserver-src-",
                                    dir=shm if shm.is_dir() else work))
    base = bytearray(os.urandom(size))
    objects = []
    for run in range(a.runs + 1):  # run 0 warms up and is not counted
        base[:16] = uuid.uuid4().bytes  # a distinct object every run
        path = sources / f"object{run}"
        path.write_bytes(base)
        objects.append((path, blake3.blake3(base).hexdigest()))
    del base
    server = launch(data_dir=data_dir, args=a.server_arg)
    try:
        ep = server["volume_endpoint"]
        volume = "bench-" + uuid.uuid4().hex[:8]
        rpc(ep, "CreateVolume", pb.CreateVolumeRequest(name=volume), pb.CreateVolumeResponse)
        puts, gets = [], []
        for run, (path, digest) in enumerate(objects):
            key = f"{digest[:2]}/{digest}"
            req = pb.RequestUploadUrLsRequest(volume=pb.VolumeRef(name=volume))
            req.objects.add(object_key=key, hash=digest, content_size=size, kind=1)
            item = rpc(ep, "RequestUploadURLs", req, pb.RequestUploadUrLsResponse).urls[0]
            status, put_speed = curl(["-T", str(path), "-H",
                                      "content-type: application/octet-stream",
                                      item.signed_upload_uri])
            if status != 200:
                raise SystemExit(f"PUT answered {status}")
            intent = pb.CommitIntent(volume=pb.VolumeRef(name=volume),
                                     commit_id=uuid.uuid4().hex, ref="main")
            up = intent.path_deltas.upserts.add(path=f"object{run}", mode=1)
            content = up.node.regular.content.chunked
            content.hash, content.size = digest, size
            content.chunks.add(object_key=key, hash=digest, size=size, offset=0)
            rpc(ep, "CommitVersion", pb.CommitVersionRequest(intent=intent),
                pb.CommitVersionResponse)
            got = rpc(ep, "GetFile", pb.GetFileRequest(volume=pb.VolumeRef(name=volume),
                                                       path=f"object{run}"),
                      pb.GetFileResponse)
            url = got.chunked.chunks[0].signed_download_uri
            status, get_speed = curl([url])
            if status != 200:
                raise SystemExit(f"GET answered {status}")
            path.unlink()
            if run:
                puts.append(put_speed / 1e9)
                gets.append(get_speed / 1e9)
        put_med, get_med = statistics.median(puts), statistics.median(gets)
        print(f"object store on loopback, {a.size_mib} MiB objects, {a.runs} runs (curl)")
        print("  PUT GB/s: " + " ".join(f"{x:.2f}" for x in puts))
        print("  GET GB/s: " + " ".join(f"{x:.2f}" for x in gets))
        print(f"  median PUT {put_med:.2f} GB/s ({put_med / TARGET_GBPS:.2f}x the "
              f"{TARGET_GBPS:.0f} GB/s target)")
        print(f"  median GET {get_med:.2f} GB/s ({get_med / TARGET_GBPS:.2f}x the "
              f"{TARGET_GBPS:.0f} GB/s target)")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(sources, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
