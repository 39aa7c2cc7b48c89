#!/usr/bin/env python3
"""Downloads through VolumeNativeClient against the local platform, side by side with baselines.

Starts the local platform (devserver) in a child process and stores, through its plain Connect
client, one chunked file (default 1 GiB in 4 MiB chunks) and a tree of small packed files
(default 10,000). Then, each measurement in a fresh child process so that its peak RSS is its own:

  download_to_file    the chunked file to disk with chunk_concurrency C (default 32), against curl
                      fetching the same signed chunk URLs with the same parallelism
                      (`curl --parallel --parallel-max C`, one output file per chunk); target >= 0.8x
                      curl's throughput, and a peak RSS that follows C, not the file size
  download_bytes      the same file into memory; its peak RSS shows the copies (target: at most one
                      copy of the content beyond the result object)
  download_to_directory  the small-file tree, against a plain Python client doing the same lookups
                      and ranged pack reads (4 threads, http.client, blake3 package); target >= 3x

Prints seconds, MB/s (10^6 bytes per second) and peak RSS for every side, and the ratios.

Usage: bench_downloads.py [--size-mib N] [--files N] [--chunk-concurrency C] [--runs N]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "devserver"))
sys.path.insert(0, subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_py_protos.py")], check=True,
                                  capture_output=True, text=True).stdout.strip())

import blake3  # noqa: E402

from vireo_devserver.client import VolumeApi  # noqa: E402
from vireo_devserver.launcher import launch  # noqa: E402

CHUNK = 4 << 20
MEMBER = 2048


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# --- the measured sides, each run as `bench_downloads.py --child <side> <json>` -------------------

def child_native(kind: str, cfg: dict) -> dict:
    import _volume_native as vn

    client = vn.VolumeNativeClient(cfg["endpoint"], "bench")
    config = {"chunk_concurrency": cfg["chunk_concurrency"]}
    started = time.perf_counter()
    if kind == "to_file":
        client.download_to_file(cfg["volume"], "big.bin", cfg["out"], config=config)
        size = os.path.getsize(cfg["out"])
    elif kind == "bytes":
        size = len(client.download_bytes(cfg["volume"], "big.bin", config=config))
    else:
        client.download_to_directory(cfg["tree_volume"], cfg["out"], config=config)
        size = cfg["tree_bytes"]
    return {"seconds": time.perf_counter() - started, "bytes": size, "rss_mib": peak_rss_mib()}


def child_curl(cfg: dict) -> dict:
    api = VolumeApi(cfg["endpoint"], token="bench")
    answer = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref(cfg["volume"]), path="big.bin"))
    out = Path(cfg["out"])
    out.mkdir(parents=True, exist_ok=True)
    config = out / "curl.cfg"
    with open(config, "w") as f:
        for chunk in answer.chunked.chunks:
            f.write(f'url = "{chunk.signed_download_uri}"\noutput = "{out}/c{chunk.offset}"\n')
    started = time.perf_counter()
    subprocess.run(["curl", "-sS", "--fail", "--parallel", "--parallel-max", str(cfg["chunk_concurrency"]),
                    "-K", str(config)], check=True)
    seconds = time.perf_counter() - started
    size = sum(chunk.size for chunk in answer.chunked.chunks)
    # curl's own peak (this wrapper only reads one GetFile answer).
    return {"seconds": seconds, "bytes": size,
            "rss_mib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024}


def child_python_tree(cfg: dict) -> dict:
    """A plain client: ListFiles pages, then 4 threads of GetFile + ranged pack GET + BLAKE3 + write."""
    api = VolumeApi(cfg["endpoint"], token="bench")
    pb = api.pb
    endpoint = urllib.parse.urlsplit(cfg["endpoint"])
    out = Path(cfg["out"])
    started = time.perf_counter()
    files = [f for f in api.list_all(cfg["tree_volume"]) if f.kind == 1]
    import threading
    local = threading.local()

    def connection(netloc: str) -> http.client.HTTPConnection:
        pool = local.__dict__.setdefault("pool", {})
        if netloc not in pool:
            pool[netloc] = http.client.HTTPConnection(netloc, timeout=60)
        return pool[netloc]

    def one(info) -> int:
        conn = connection(endpoint.netloc)
        body = pb.GetFileRequest(volume=pb.VolumeRef(name=cfg["tree_volume"]), path=info.path).SerializeToString()
        conn.request("POST", f"{endpoint.path}/vireo.volume.v2.VolumeService/GetFile", body,
                     {"content-type": "application/proto", "connect-protocol-version": "1",
                      "authorization": "Bearer bench"})
        answer = pb.GetFileResponse.FromString(conn.getresponse().read())
        pack = answer.packed.pack
        url = urllib.parse.urlsplit(pack.signed_download_uri)
        store = connection(url.netloc)
        store.request("GET", f"{url.path}?{url.query}",
                      headers={"range": f"bytes={pack.offset}-{pack.offset + pack.size - 1}"})
        data = store.getresponse().read()
        if len(data) != pack.size or blake3.blake3(data).hexdigest() != answer.file.hash:
            raise RuntimeError(f"bad member {info.path}")
        target = out / info.path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return len(data)

    with ThreadPoolExecutor(4) as pool:
        size = sum(pool.map(one, files))
    return {"seconds": time.perf_counter() - started, "bytes": size, "rss_mib": peak_rss_mib()}


def run_child(side: str, cfg: dict) -> dict:
    done = subprocess.run([sys.executable, __file__, "--child", side, json.dumps(cfg)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{side} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- setup -----------------------------------------------------------------------------------------

def store_big_file(api: VolumeApi, volume: str, size: int) -> None:
    block = os.urandom(CHUNK)
    content = api.pb.ContentRef()
    content.chunked.size = size
    hasher = blake3.blake3()
    for offset in range(0, size, CHUNK):
        piece = (offset.to_bytes(8, "little") + block[8:])[: min(CHUNK, size - offset)]
        hasher.update(piece)
        key = api.put_object(volume, piece)
        content.chunked.chunks.add(object_key=key, hash=key.split("/")[1], size=len(piece), offset=offset)
    content.chunked.hash = hasher.hexdigest()
    status = api.commit(volume, [("big.bin", content)])
    assert status.result == 2, status


def store_tree(api: VolumeApi, volume: str, count: int) -> int:
    per_pack = 2000
    total = 0
    for first in range(0, count, per_pack):
        members = [os.urandom(MEMBER - (i % 64)) for i in range(first, min(count, first + per_pack))]
        pack = b"".join(members)
        pack_key = api.put_object(volume, pack, kind=2)
        pack_hash = pack_key.split("/")[1]
        upserts, offset = [], 0
        for i, data in enumerate(members, start=first):
            content = api.pb.ContentRef()
            content.packed.hash = blake3.blake3(data).hexdigest()
            content.packed.size = len(data)
            content.packed.pack.object_key = pack_key
            content.packed.pack.pack_id = pack_hash
            content.packed.pack.offset = offset
            content.packed.pack.size = len(data)
            upserts.append((f"tree/d{i % 100:02d}/f{i:05d}.bin", content))
            offset += len(data)
            total += len(data)
        status = api.commit(volume, upserts, object_refs=[(pack_key, pack_hash, len(pack), 2)])
        assert status.result == 2, status
    return total


def report(name: str, runs: list[dict]) -> dict:
    seconds = statistics.median(r["seconds"] for r in runs)
    rss = max(r["rss_mib"] for r in runs)
    mbps = runs[0]["bytes"] / seconds / 1e6
    print(f"  {name:<34} {seconds:8.3f} s  {mbps:9.1f} MB/s  peak RSS {rss:8.1f} MiB", flush=True)
    return {"seconds": seconds, "mbps": mbps, "rss": rss}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=10_000)
    ap.add_argument("--chunk-concurrency", type=int, default=32)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        side, cfg = a.child[0], json.loads(a.child[1])
        result = child_curl(cfg) if side == "curl" else child_python_tree(cfg) if side == "python_tree" else \
            child_native(side, cfg)
        print(json.dumps(result))
        return 0

    work = Path(tempfile.mkdtemp(prefix="bench-downloads-"))
    server = launch(data_dir=work / "data")
    try:
        api = VolumeApi(server["volume_endpoint"], token="bench")
        volume = "bench-" + os.urandom(4).hex()
        api.create_volume(volume)
        print(f"storing a {a.size_mib} MiB chunked file and {a.files} small files ...", flush=True)
        store_big_file(api, volume, a.size_mib << 20)
        tree_volume = volume + "-tree"
        api.create_volume(tree_volume)
        tree_bytes = store_tree(api, tree_volume, a.files)
        base = {"endpoint": server["volume_endpoint"], "volume": volume, "tree_volume": tree_volume,
                "chunk_concurrency": a.chunk_concurrency, "tree_bytes": tree_bytes}
        names = ("to_file", "curl", "bytes") + (("to_directory", "python_tree") if a.files else ())
        sides: dict[str, list[dict]] = {k: [] for k in names}
        for run in range(a.runs):
            for side in sides:
                out = work / f"out-{side}-{run}"
                target = out / "big.bin" if side == "to_file" else out
                cfg = dict(base, out=str(target))
                sides[side].append(run_child(side, cfg))
                shutil.rmtree(out, ignore_errors=True)
        print(f"{a.size_mib} MiB file, chunk_concurrency {a.chunk_concurrency}; {a.files} files "
              f"({tree_bytes / 1e6:.1f} MB); medians of {a.runs} runs:")
        native_file = report("download_to_file", sides["to_file"])
        curl = report("curl --parallel (same chunk URLs)", sides["curl"])
        in_memory = report("download_bytes", sides["bytes"])
        if a.files:
            tree = report("download_to_directory", sides["to_directory"])
            plain = report("plain Python client, 4 threads", sides["python_tree"])
        print(f"  download_to_file / curl throughput: {native_file['mbps'] / curl['mbps']:.2f}x (target >= 0.8x)")
        print(f"  download_bytes peak RSS / content: {in_memory['rss'] / a.size_mib:.2f} (<= 2 + runtime: one copy "
              f"beyond the result)")
        if a.files:
            print(f"  download_to_directory speed-up over the plain client: {plain['seconds'] / tree['seconds']:.2f}x "
                  f"(target >= 3x)")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
