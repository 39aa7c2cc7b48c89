#!/usr/bin/env python3
"""Throughput of the local platform's object store: PUT and GET of 64 MiB objects with curl.

Starts the devserver on a fresh data directory, creates a volume, then for each run uploads a
distinct 64 MiB object to a signed URL from RequestUploadURLs (`curl -T`), commits it as a
one-chunk file, and downloads it again from the signed URL that GetFile hands out
(`curl -o /dev/null`). Prints every run and the medians in GB/s (10^9 bytes per second), next to
the 1 GB/s the store must sustain so that it never limits the client benchmarks.

Side by side, the same curl transfers run against a peer that does no work at all (a bare
asyncio server that discards uploads and answers downloads from memory): the ratio shows how
close the store comes to what curl and loopback allow on this machine at this moment.

Usage: bench_devserver_store.py [--runs N] [--size-mib M] [--data-dir DIR] [--server-arg=OPT]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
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


class _PeerProtocol(asyncio.BufferedProtocol):
    """Discards request bodies; answers every GET with the same in-memory object."""

    def __init__(self, payload: bytes) -> None:
        self.payload = payload
        self.buf = bytearray(4 << 20)
        self.head = b""
        self.left = 0

    def connection_made(self, transport) -> None:
        self.transport = transport

    def get_buffer(self, sizehint: int):
        return self.buf

    def buffer_updated(self, n: int) -> None:
        if self.left:
            taken = min(n, self.left)
            self.left -= taken
            if not self.left:
                self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return
        self.head += bytes(self.buf[:n])
        end = self.head.find(b"\r\n\r\n")
        if end < 0:
            return
        lines = self.head[:end].decode("latin-1").split("\r\n")
        body = self.head[end + 4:]
        self.head = b""
        headers = {k.lower(): v.strip() for k, _, v in (x.partition(":") for x in lines[1:])}
        if lines[0].startswith("GET"):
            self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                                 % len(self.payload))
            self.transport.write(self.payload)
            return
        if headers.get("expect", "").lower() == "100-continue":
            self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        self.left = int(headers.get("content-length", "0")) - len(body)
        if self.left <= 0:
            self.left = 0
            self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def serve_peer(size: int, port_file: Path) -> None:
    async def run() -> None:
        loop = asyncio.get_running_loop()
        payload = os.urandom(size)
        server = await loop.create_server(lambda: _PeerProtocol(payload), "127.0.0.1", 0)
        port_file.write_text(str(server.sockets[0].getsockname()[1]))
        await server.serve_forever()

    asyncio.run(run())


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
    ap.add_argument("--peer", type=Path, help=argparse.SUPPRESS)  # internal: run the peer
    a = ap.parse_args()
    if a.peer:
        serve_peer(a.size_mib * 1024 * 1024, a.peer)
        return 0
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
    port_file = work / "peer-port"
    peer = subprocess.Popen([sys.executable, __file__, "--peer", str(port_file),
                             "--size-mib", str(a.size_mib)])
    server = launch(data_dir=data_dir, args=a.server_arg)
    try:
        while not port_file.exists() or not port_file.read_text():
            time.sleep(0.05)
        peer_url = f"http://127.0.0.1:{port_file.read_text()}/object"
        ep = server["volume_endpoint"]
        volume = "bench-" + uuid.uuid4().hex[:8]
        rpc(ep, "CreateVolume", pb.CreateVolumeRequest(name=volume), pb.CreateVolumeResponse)
        puts, gets, peer_puts, peer_gets = [], [], [], []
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
            _, peer_put = curl(["-T", str(path), peer_url])
            _, peer_get = curl([peer_url])
            path.unlink()
            if run:
                puts.append(put_speed / 1e9)
                gets.append(get_speed / 1e9)
                peer_puts.append(peer_put / 1e9)
                peer_gets.append(peer_get / 1e9)
        print(f"object store on loopback, {a.size_mib} MiB objects, {a.runs} runs (curl)")
        for name, ours, theirs in (("PUT", puts, peer_puts), ("GET", gets, peer_gets)):
            med, peer_med = statistics.median(ours), statistics.median(theirs)
            print(f"  {name} GB/s: " + " ".join(f"{x:.2f}" for x in ours)
                  + "   (no-op peer: " + " ".join(f"{x:.2f}" for x in theirs) + ")")
            print(f"  median {name} {med:.2f} GB/s = {med / TARGET_GBPS:.2f}x the "
                  f"{TARGET_GBPS:.0f} GB/s target; no-op peer {peer_med:.2f} GB/s, "
                  f"ratio {med / peer_med:.2f}")
    finally:
        peer.terminate()
        peer.wait()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(sources, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
