#!/usr/bin/env python3
"""Uploads through VolumeNativeClient against the local platform, side by side with baselines.

Starts the local platform (devserver) in a child process and writes, locally, a tree of small files
(default 2,000; `--files 10000` for the issue's figure) of 1-16 KiB random content and one large
file (default 256 MiB; `--large-mib 1024`). Then, each measurement in a fresh child process so that
its CPU time and peak RSS are its own, every run into a fresh volume:

  upload (small files)  `VolumeNativeClient.upload(volume, directory)` with file_concurrency F
                        (default 4), against a plain Python client speaking the same pack protocol
                        with the same concurrency: F threads reading and hashing (the `blake3`
                        package), "VDP1" data packs of at most 4 MiB, RequestUploadURLs, F threads
                        PUTting the packs (http.client), one CommitVersion; targets: >= 3x faster
                        wall time, <= 0.3x the client CPU (user + system seconds of the
                        process during the upload)
  upload (large file)   the large file with chunk_concurrency C (default 16), against curl PUTting
                        the same 4 MiB chunks to the same store's signed URLs with the same
                        parallelism (`curl --parallel --parallel-max C`); target >= 0.8x curl's
                        throughput; the native client's peak RSS is printed (it must follow C, not
                        the file size)

Each run changes the first bytes of every file and chunk so no content is already stored. Every
figure is the median of `--runs` rounds (default 5: a shared machine's noise moves single rounds
by more than the margins to the targets). Prints the median seconds, MB/s (10^6 bytes per
second), client CPU seconds, the platform's CPU seconds meanwhile and peak RSS of every side, and
the ratios.

Usage: bench_upload.py [--files N] [--large-mib N] [--file-concurrency F] [--chunk-concurrency C]
                       [--runs N]
Needs PYTHONPATH to hold the built extension (e.g. build/<dir>/site).
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid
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
MAX_PACK = 4 << 20
PACK_KIND = 2
CHUNK_KIND = 1


def cpu_seconds() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime


def usage(cpu_before: float) -> dict:
    """CPU spent since `cpu_before` (imports and start-up excluded) and the process's peak RSS."""
    return {"cpu": cpu_seconds() - cpu_before, "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


# --- the plain pack uploader -----------------------------------------------------------------------

def cbor_head(major: int, n: int) -> bytes:
    if n < 24:
        return bytes([major << 5 | n])
    for extra, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * width):
            return bytes([major << 5 | extra]) + n.to_bytes(width, "big")
    raise ValueError(n)


def cbor_text(text: str) -> bytes:
    return cbor_head(3, len(text)) + text.encode()


def seal_pack(members: list[tuple[bytes, bytes]]) -> tuple[bytes, dict[bytes, int]]:
    """A "VDP1" data pack of (hash, bytes) members; returns the object and each member's offset."""
    body_offsets, offset = {}, 0
    for digest, data in members:
        body_offsets[digest] = offset
        offset += len(data)
    entries = sorted(members, key=lambda m: m[0])
    header = bytearray(cbor_head(5, 2) + cbor_text("entries") + cbor_head(4, len(entries)))
    for digest, data in entries:
        header += cbor_head(5, 3) + cbor_text("hash") + cbor_head(2, 32) + digest
        header += cbor_text("length") + cbor_head(0, len(data))
        header += cbor_text("offset") + cbor_head(0, body_offsets[digest])
    header += cbor_text("total_body_len") + cbor_head(0, offset)
    prefix = b"VDP1" + len(header).to_bytes(4, "little") + header
    return prefix + b"".join(data for _, data in members), {d: len(prefix) + o for d, o in body_offsets.items()}


def child_plain_small(cfg: dict) -> dict:
    api = VolumeApi(cfg["endpoint"], token="bench")
    pb = api.pb
    root = Path(cfg["root"])
    local = threading.local()
    cpu_before, started = cpu_seconds(), time.perf_counter()
    paths = sorted(p for p in root.rglob("*") if p.is_file())

    def read(path: Path):
        data = path.read_bytes()
        return path.relative_to(root).as_posix(), data, blake3.blake3(data).digest(), os.stat(path).st_mode & 0o7777

    workers = cfg["file_concurrency"]
    with ThreadPoolExecutor(workers) as pool:
        files = list(pool.map(read, paths))
        # Packs of at most MAX_PACK bytes (header included, estimated high per member).
        packs, current, current_size, seen = [], [], 64, set()
        for _, data, digest, _ in files:
            if digest in seen:
                continue
            seen.add(digest)
            if current and current_size + len(data) + 80 > MAX_PACK:
                packs.append(current)
                current, current_size = [], 64
            current.append((digest, data))
            current_size += len(data) + 80
        if current:
            packs.append(current)
        sealed = [seal_pack(members) for members in packs]
        ids = [blake3.blake3(obj).hexdigest() for obj, _ in sealed]
        req = pb.RequestUploadUrLsRequest(volume=api.ref(cfg["volume"]))
        for (obj, _), pack_id in zip(sealed, ids):
            req.objects.add(object_key=f"{pack_id[:2]}/{pack_id}", hash=pack_id, content_size=len(obj), kind=PACK_KIND)
        urls = list(api.call("RequestUploadURLs", req).urls)

        def put(item) -> None:
            (obj, _), url = item
            if url.already_exists:
                return
            parts = urllib.parse.urlsplit(url.signed_upload_uri)
            conn = local.__dict__.get("conn")
            if conn is None:
                conn = local.conn = http.client.HTTPConnection(parts.netloc, timeout=60)
            conn.request("PUT", f"{parts.path}?{parts.query}", obj, {"content-type": "application/octet-stream"})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 200:
                raise RuntimeError(f"PUT answered {answer.status}")

        list(pool.map(put, zip(sealed, urls)))
    where = {}
    for (_, offsets), pack_id in zip(sealed, ids):
        for digest, offset in offsets.items():
            where[digest] = (pack_id, offset)
    intent = pb.CommitIntent(volume=api.ref(cfg["volume"]), commit_id=str(uuid.uuid4()), ref="main")
    intent.path_deltas.SetInParent()
    for path, data, digest, mode in files:
        pack_id, offset = where[digest]
        delta = intent.path_deltas.upserts.add(path=path, mode=1)
        packed = delta.node.regular.content.packed
        packed.hash = digest.hex()
        packed.size = len(data)
        packed.pack.object_key = f"{pack_id[:2]}/{pack_id}"
        packed.pack.pack_id = pack_id
        packed.pack.offset = offset
        packed.pack.size = len(data)
        delta.node.metadata.mode = mode
    for (obj, _), pack_id in zip(sealed, ids):
        intent.uploaded_object_references.add(object_key=f"{pack_id[:2]}/{pack_id}", hash=pack_id,
                                              content_size=len(obj), kind=PACK_KIND)
    status = api.call("CommitVersion", pb.CommitVersionRequest(intent=intent)).status
    if status.result != 2:
        raise RuntimeError(f"commit answered {status}")
    return {"seconds": time.perf_counter() - started, **usage(cpu_before)}


# --- the other measured sides, each run as `bench_upload.py --child <side> <json>` -----------------

def child_native(kind: str, cfg: dict) -> dict:
    import _volume_native as vn

    client = vn.VolumeNativeClient(cfg["endpoint"], "bench")
    config = {"file_concurrency": cfg["file_concurrency"], "chunk_concurrency": cfg["chunk_concurrency"]}
    source = cfg["root"] if kind == "native_small" else [("big.bin", Path(cfg["large"]))]
    cpu_before, started = cpu_seconds(), time.perf_counter()
    statuses = client.upload(cfg["volume"], source, config=config)
    seconds = time.perf_counter() - started
    result = {"seconds": seconds, **usage(cpu_before)}
    if len(statuses) != 1 or statuses[0]["result"] != "committed":
        raise RuntimeError(f"upload answered {statuses}")
    return result


def child_curl(cfg: dict) -> dict:
    """curl PUTs the chunk files to the signed URLs the parent requested."""
    started = time.perf_counter()
    subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", str(cfg["chunk_concurrency"]),
                    "-H", "content-type: application/octet-stream", "-o", "/dev/null", "-K", cfg["curl_config"]],
                   check=True)
    seconds = time.perf_counter() - started
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"seconds": seconds, "cpu": children.ru_utime + children.ru_stime, "rss_mib": children.ru_maxrss / 1024}


def process_cpu_seconds(pid: int) -> float:
    """User + system seconds a running process has used (Linux /proc)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_child(side: str, cfg: dict, server_pid: int) -> dict:
    """One measured side in a fresh process; adds the CPU the platform spent meanwhile."""
    server_before = process_cpu_seconds(server_pid)
    done = subprocess.run([sys.executable, __file__, "--child", side, json.dumps(cfg)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{side} failed:\n{done.stderr}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["server_cpu"] = process_cpu_seconds(server_pid) - server_before
    return result


# --- setup -----------------------------------------------------------------------------------------

def write_tree(root: Path, count: int) -> int:
    rng = random.Random(11)
    total = 0
    for i in range(count):
        path = root / f"d{i % 50:02d}" / f"f{i:05d}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        size = rng.randint(1024, 16 * 1024)
        path.write_bytes(os.urandom(size))
        total += size
    return total


def mark_tree(root: Path, tag: bytes) -> None:
    """Makes every file's content new for this run (its first 8 bytes)."""
    for path in root.rglob("*.bin"):
        fd = os.open(path, os.O_WRONLY)
        try:
            os.pwrite(fd, tag, 0)
        finally:
            os.close(fd)


def mark_large(path: Path, size: int, tag: bytes) -> None:
    fd = os.open(path, os.O_WRONLY)
    try:
        for offset in range(0, size, CHUNK):
            os.pwrite(fd, tag + offset.to_bytes(8, "little"), offset)
    finally:
        os.close(fd)


def curl_config(api: VolumeApi, volume: str, large: Path, size: int, out: Path) -> str:
    """Cuts the large file into chunk files and requests their signed upload URLs (untimed)."""
    out.mkdir(parents=True, exist_ok=True)
    objects, files = [], []
    with open(large, "rb") as f:
        for offset in range(0, size, CHUNK):
            piece = f.read(CHUNK)
            digest = blake3.blake3(piece).hexdigest()
            target = out / f"c{offset}"
            target.write_bytes(piece)
            objects.append((f"{digest[:2]}/{digest}", digest, len(piece), CHUNK_KIND))
            files.append(target)
    urls = api.upload_urls(volume, objects)
    config = out / "curl.cfg"
    with open(config, "w") as f:
        for target, url in zip(files, urls):
            assert not url.already_exists
            f.write(f'upload-file = "{target}"\nurl = "{url.signed_upload_uri}"\n')
    return str(config)


def report(name: str, runs: list[dict], size: int) -> dict:
    seconds = statistics.median(r["seconds"] for r in runs)
    cpu = statistics.median(r["cpu"] for r in runs)
    server_cpu = statistics.median(r["server_cpu"] for r in runs)
    rss = max(r["rss_mib"] for r in runs)
    mbps = size / seconds / 1e6
    print(f"  {name:<34} {seconds:8.3f} s  {mbps:8.1f} MB/s  CPU {cpu:7.3f} s  platform CPU {server_cpu:7.3f} s  "
          f"peak RSS {rss:7.1f} MiB", flush=True)
    return {"seconds": seconds, "mbps": mbps, "cpu": cpu, "rss": rss}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=2_000)
    ap.add_argument("--large-mib", type=int, default=256)
    ap.add_argument("--file-concurrency", type=int, default=4)
    ap.add_argument("--chunk-concurrency", type=int, default=16)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        side, cfg = a.child[0], json.loads(a.child[1])
        result = child_curl(cfg) if side == "curl" else child_plain_small(cfg) if side == "plain_small" else \
            child_native(side, cfg)
        print(json.dumps(result))
        return 0

    work = Path(tempfile.mkdtemp(prefix="bench-upload-"))
    server = launch(data_dir=work / "data")
    try:
        api = VolumeApi(server["volume_endpoint"], token="bench")
        root, large, size = work / "tree", work / "big.bin", a.large_mib << 20
        print(f"writing {a.files} small files and a {a.large_mib} MiB file ...", flush=True)
        tree_bytes = write_tree(root, a.files) if a.files else 0
        with open(large, "wb") as f:
            for offset in range(0, size, CHUNK):
                f.write(os.urandom(min(CHUNK, size - offset)))
        base = {"endpoint": server["volume_endpoint"], "root": str(root), "large": str(large),
                "file_concurrency": a.file_concurrency, "chunk_concurrency": a.chunk_concurrency}
        names = (("native_small", "plain_small") if a.files else ()) + ("native_large", "curl")
        sides: dict[str, list[dict]] = {k: [] for k in names}
        for run in range(a.runs):
            for side in sides:
                tag = os.urandom(8)
                volume = f"bench-{side.replace('_', '-')}-{os.urandom(4).hex()}"
                api.create_volume(volume)
                cfg = dict(base, volume=volume)
                if side.endswith("_small"):
                    mark_tree(root, tag)
                else:
                    mark_large(large, size, tag)
                if side == "curl":
                    cfg["curl_config"] = curl_config(api, volume, large, size, work / "chunks")
                sides[side].append(run_child(side, cfg, server.process.pid))
                shutil.rmtree(work / "chunks", ignore_errors=True)
        print(f"medians of {a.runs} runs; file_concurrency {a.file_concurrency}, "
              f"chunk_concurrency {a.chunk_concurrency}:")
        if a.files:
            print(f"{a.files} small files, 1-16 KiB ({tree_bytes / 1e6:.1f} MB):")
            native = report("upload (native)", sides["native_small"], tree_bytes)
            plain = report("plain Python client (pack protocol)", sides["plain_small"], tree_bytes)
        print(f"one {a.large_mib} MiB file:")
        native_large = report("upload (native)", sides["native_large"], size)
        curl = report("curl --parallel (same chunks)", sides["curl"], size)
        if a.files:
            print(f"  small files: wall time speed-up over the plain client {plain['seconds'] / native['seconds']:.2f}x "
                  f"(target >= 3x); client CPU {native['cpu'] / plain['cpu']:.2f}x of the plain client's "
                  f"(target <= 0.3x)")
        print(f"  large file: throughput {native_large['mbps'] / curl['mbps']:.2f}x curl's (target >= 0.8x); "
              f"native peak RSS {native_large['rss']:.1f} MiB for a {a.large_mib} MiB file")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
