#!/usr/bin/env python3
"""Catalogue round trips through VolumeNativeClient, side by side with a plain Python client.

Starts the local platform (devserver) in a child process, creates a volume holding 1,000 files,
then times two calls from 1 and from 8 threads:

  get_volume     one small GetVolume round trip
  list_files     one ListFiles page of 1,000 entries

each through the native client and through a plain Python client of the same calls: httpx (one
pooled client) with the protobuf messages of the same schema, turning the answers into the same
dictionaries the native client returns. Both sides run in this process, alternating rounds, so
"client CPU" is this process's CPU time (all its threads, the native workers included; the server
runs in its own process). Prints per-call wall time and client CPU for both, and the ratios
native / Python. Target: native client CPU per call at most 0.5x the Python client's.

Usage: bench_volume_catalogue.py [--rounds N] [--calls-get N] [--calls-list N]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))
sys.path.insert(0, subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_py_protos.py")], check=True,
                                  capture_output=True, text=True).stdout.strip())

import blake3  # noqa: E402
import httpx  # noqa: E402

import _volume_native as vn  # noqa: E402
from vireo.volume.v2 import volume_pb2 as pb  # noqa: E402
from vireo_devserver.client import VolumeApi  # noqa: E402
from vireo_devserver.launcher import launch  # noqa: E402

TOKEN = "bench-token"
FILES = 1000
TARGET_CPU_RATIO = 0.5


# ---- the plain Python client ------------------------------------------------------------------

def ms(stamp) -> int:
    return stamp.seconds * 1000 + int(stamp.nanos / 1_000_000)


def volume_dict(v) -> dict:
    d = {"volume_id": v.volume_id, "name": v.name}
    if v.HasField("created_at"):
        d["created_at_ms"] = ms(v.created_at)
    d.update(access_mode=v.access_mode, ref=v.ref, object_store_uri=v.object_store_uri)
    return d


def version_dict(v) -> dict:
    d = {"version_id": v.version_id, "sequence_number": v.sequence_number}
    if v.HasField("parent_id"):
        d["parent_id"] = v.parent_id
    if v.HasField("created_at"):
        d["created_at_ms"] = ms(v.created_at)
    d.update(ref=v.ref, primary_pack_id=v.primary_pack_id, commit_id=v.commit_id)
    return d


def file_dict(f) -> dict:
    d = {"path": f.path, "size": f.size, "kind": f.kind, "hash": f.hash, "uid": f.uid, "gid": f.gid,
         "nlink": f.nlink}
    if f.HasField("mode"):
        d["mode"] = f.mode
    if f.HasField("updated_at"):
        d["updated_at_ms"] = ms(f.updated_at)
    return d


class PythonVolumeClient:
    """What an SDK without the extension would do: httpx + protobuf + dicts."""

    def __init__(self, endpoint: str, token: str) -> None:
        self.base = endpoint.rstrip("/") + "/vireo.volume.v2.VolumeService/"
        # Answers uncompressed, as the native client (which asks for no coding) gets them.
        self.http = httpx.Client(headers={"authorization": f"Bearer {token}", "x-vireo-server": "go-api",
                                          "content-type": "application/proto", "connect-protocol-version": "1",
                                          "accept-encoding": "identity"},
                                 limits=httpx.Limits(max_connections=16, max_keepalive_connections=16))

    def _call(self, method: str, request, response_type):
        answer = self.http.post(self.base + method, content=request.SerializeToString())
        if answer.status_code != 200:
            raise RuntimeError(f"{method}: HTTP {answer.status_code} {answer.text}")
        return response_type.FromString(answer.content)

    def get_volume(self, name: str) -> dict:
        r = self._call("GetVolume", pb.GetVolumeRequest(volume=pb.VolumeRef(name=name)), pb.GetVolumeResponse)
        d = {}
        if r.HasField("volume"):
            d["volume"] = volume_dict(r.volume)
        if r.HasField("version"):
            d["version"] = version_dict(r.version)
        return d

    def list_files(self, volume: str, limit: int) -> dict:
        r = self._call("ListFiles", pb.ListFilesRequest(volume=pb.VolumeRef(name=volume), limit=limit),
                       pb.ListFilesResponse)
        d = {"files": [file_dict(f) for f in r.files], "next_cursor": r.next_cursor}
        if r.HasField("version"):
            d["version"] = version_dict(r.version)
        return d


# ---- timing -----------------------------------------------------------------------------------

def timed(call, calls: int, threads: int) -> tuple[float, float]:
    """(wall seconds, process CPU seconds) for `calls` calls spread over `threads` threads."""
    if threads == 1:
        wall0, cpu0 = time.perf_counter(), time.process_time()
        for _ in range(calls):
            call()
        return time.perf_counter() - wall0, time.process_time() - cpu0
    per_thread = calls // threads
    start = threading.Barrier(threads + 1)

    def worker():
        start.wait()
        for _ in range(per_thread):
            call()

    with ThreadPoolExecutor(threads) as pool:
        futures = [pool.submit(worker) for _ in range(threads)]
        start.wait()
        wall0, cpu0 = time.perf_counter(), time.process_time()
        for f in futures:
            f.result()
        return time.perf_counter() - wall0, time.process_time() - cpu0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls-get", type=int, default=400)
    parser.add_argument("--calls-list", type=int, default=40)
    args = parser.parse_args()

    with launch(args=["--volume-token", TOKEN]) as server:
        endpoint = server["volume_endpoint"]
        api = VolumeApi(endpoint, token=TOKEN)
        volume = f"bench-{uuid.uuid4().hex[:8]}"
        api.create_volume(volume)
        upserts = []
        for i in range(FILES):
            data = f"file {i}".encode()
            content = pb.ContentRef(inline=pb.InlineFileContent(data=data, hash=blake3.blake3(data).hexdigest(),
                                                                size=len(data)))
            upserts.append((f"f{i:04}.txt", content))
        api.commit(volume, upserts=upserts, mode=0o644)

        native = vn.VolumeNativeClient(endpoint, TOKEN)
        python = PythonVolumeClient(endpoint, TOKEN)
        # Same answers from both (and warm connections) before timing.
        assert native.get_volume(volume) == python.get_volume(volume)
        assert native.list_files(volume, limit=FILES) == python.list_files(volume, FILES)
        assert len(native.list_files(volume, limit=FILES)["files"]) == FILES

        workloads = [
            ("get_volume", args.calls_get, lambda: native.get_volume(volume), lambda: python.get_volume(volume)),
            (f"list_files({FILES})", args.calls_list, lambda: native.list_files(volume, limit=FILES),
             lambda: python.list_files(volume, FILES)),
        ]
        print(f"{'call':<18}{'threads':>8}{'native wall':>13}{'python wall':>13}{'wall ratio':>11}"
              f"{'native cpu':>12}{'python cpu':>12}{'cpu ratio':>11}   (per call, us)")
        worst = 0.0
        for label, calls, native_call, python_call in workloads:
            for threads in (1, 8):
                samples = {"native": [], "python": []}
                for _ in range(args.rounds):
                    for side, call in (("native", native_call), ("python", python_call)):
                        wall, cpu = timed(call, calls, threads)
                        n = (calls // threads) * threads
                        samples[side].append((wall / n * 1e6, cpu / n * 1e6))
                nw = statistics.median(w for w, _ in samples["native"])
                pw = statistics.median(w for w, _ in samples["python"])
                nc = statistics.median(c for _, c in samples["native"])
                pc = statistics.median(c for _, c in samples["python"])
                worst = max(worst, nc / pc)
                print(f"{label:<18}{threads:>8}{nw:>13.1f}{pw:>13.1f}{nw / pw:>11.2f}"
                      f"{nc:>12.1f}{pc:>12.1f}{nc / pc:>11.2f}")
        verdict = "meets" if worst <= TARGET_CPU_RATIO else "misses"
        print(f"worst client-CPU ratio native/python: {worst:.2f} ({verdict} the {TARGET_CPU_RATIO}x target)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
