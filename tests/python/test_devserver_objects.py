"""The local platform's object store: signed URLs, verified uploads, ranged downloads."""

from __future__ import annotations

import concurrent.futures
import os
import socket
import time
from pathlib import Path
from urllib.parse import urlsplit

import blake3
import httpx
import pytest

from vireo_devserver.client import ConnectCallError, VolumeApi


def upload_url(api, vol, data: bytes, kind: int = 1) -> tuple[str, str]:
    h = blake3.blake3(data).hexdigest()
    key = f"{h[:2]}/{h}"
    item = api.upload_urls(vol, [(key, h, len(data), kind)])[0]
    assert not item.already_exists and item.expires_at.seconds > time.time()
    return key, item.signed_upload_uri


def is_stored(api, vol, data: bytes) -> bool:
    h = blake3.blake3(data).hexdigest()
    return api.upload_urls(vol, [(f"{h[:2]}/{h}", h, len(data), 1)])[0].already_exists


def tmp_is_empty(devserver) -> bool:
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if not os.listdir(Path(devserver["data_dir"]) / "tmp"):
            return True
        time.sleep(0.05)
    return False


def test_upload_then_already_exists_and_download_ranges(api, vol):
    data = os.urandom(3 * 1024 * 1024 + 17)
    key, url = upload_url(api, vol, data)
    assert httpx.put(url, content=data).status_code == 200
    assert is_stored(api, vol, data)
    api.commit(vol, [("f", api.pb.ContentRef(chunked=api.pb.ChunkedContentRef(
        hash=key.split("/")[1], size=len(data),
        chunks=[api.pb.ChunkRef(object_key=key, hash=key.split("/")[1], size=len(data))])))])
    get = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref(vol), path="f"))
    dl = get.chunked.chunks[0].signed_download_uri
    whole = httpx.get(dl)
    assert whole.status_code == 200 and whole.content == data
    n = len(data)
    for spec, lo, hi in [("1000-1999", 1000, 2000),  # short: read at once, sent with the head
                         ("65536-65536", 65536, 65537),  # one byte
                         ("100000-299999", 100000, 300000),  # medium: read on a worker
                         ("4097-2200000", 4097, 2200001),  # long and unaligned: streamed uncached
                         (f"3000000-{n + 50}", 3000000, n),  # clipped at the end
                         ("-100", n - 100, n)]:  # suffix
        part = httpx.get(dl, headers={"range": f"bytes={spec}"})
        assert part.status_code == 206 and part.content == data[lo:hi], spec
        assert part.headers["content-range"] == f"bytes {lo}-{hi - 1}/{n}"
    assert httpx.get(dl, headers={"range": f"bytes={n}-"}).status_code == 416
    head = httpx.head(dl)
    assert head.status_code == 200 and int(head.headers["content-length"]) == len(data)
    assert httpx.put(dl, content=b"x").status_code == 403  # a GET URL does not allow PUT


def test_uploads_need_a_content_length(api, vol):
    data = os.urandom(1024 * 1024)
    _, url = upload_url(api, vol, data)

    def pieces():
        for i in range(0, len(data), 1 << 18):
            yield data[i:i + (1 << 18)]

    resp = httpx.put(url, content=pieces())  # chunked transfer encoding
    assert resp.status_code == 411
    assert not is_stored(api, vol, data)
    assert httpx.put(url, content=data).status_code == 200


@pytest.mark.parametrize("tamper", ["sig", "hash", "size", "expires", "method", "drop-sig"])
def test_tampered_signatures_are_refused(api, vol, tamper):
    data = b"signed bytes"
    _, url = upload_url(api, vol, data)
    parts = urlsplit(url)
    query = dict(p.split("=", 1) for p in parts.query.split("&"))
    if tamper == "drop-sig":
        del query["sig"]
    elif tamper == "method":
        query["method"] = "GET"
    elif tamper == "hash":
        query["hash"] = "0" * 64
    elif tamper == "expires":
        query["expires"] = str(int(query["expires"]) + 1000)
    else:
        query[tamper] = query[tamper][:-1] + ("0" if query[tamper][-1] != "0" else "1")
    bad = parts._replace(query="&".join(f"{k}={v}" for k, v in query.items())).geturl()
    resp = httpx.put(bad, content=data)
    assert resp.status_code == 403 and resp.json()["code"] == "permission_denied"
    assert not is_stored(api, vol, data)


def test_expired_urls_are_refused(api, vol, devserver):
    data = b"expires"
    h = blake3.blake3(data).hexdigest()
    devserver.settings(url_ttl_s=0)
    try:
        url = api.upload_urls(vol, [(f"{h[:2]}/{h}", h, len(data), 1)])[0].signed_upload_uri
    finally:
        devserver.settings(url_ttl_s=3600)
    resp = httpx.put(url, content=data)
    assert resp.status_code == 403 and "expired" in resp.json()["message"]


@pytest.mark.parametrize("body_of", [
    lambda d: d[:-1] + bytes([d[-1] ^ 1]),  # same size, other bytes
    lambda d: d + b"!",  # longer
    lambda d: d[:-1],  # shorter
])
def test_mismatching_uploads_are_refused_and_leave_nothing(api, vol, devserver, body_of):
    data = os.urandom(5 * 1024 * 1024 + 3)
    _, url = upload_url(api, vol, data)
    resp = httpx.put(url, content=body_of(data))
    assert resp.status_code == 400 and resp.json()["code"] == "invalid_argument"
    assert not is_stored(api, vol, data)
    assert tmp_is_empty(devserver)


def test_upload_cut_off_mid_body_is_not_stored(api, vol, devserver):
    data = os.urandom(2 * 1024 * 1024)
    _, url = upload_url(api, vol, data)
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port)) as s:
        s.sendall(f"PUT {parts.path}?{parts.query} HTTP/1.1\r\nHost: x\r\n"
                  f"Content-Length: {len(data)}\r\n\r\n".encode() + data[:len(data) // 2])
        time.sleep(0.2)
    assert tmp_is_empty(devserver)
    assert not is_stored(api, vol, data)


@pytest.mark.parametrize("key, hash_of, size, kind", [
    ("../escape", "good", 4, 1),
    ("..", "good", 4, 3),
    ("bad\nid", "good", 4, 3),
    ("ab/notthehash", "good", 4, 1),  # chunk keys must be the content address
    (None, "zz", 4, 1),  # not a hash
    (None, "good", 64 * 1024 * 1024 + 1, 2),  # too large
])
def test_upload_url_requests_are_validated(api, vol, key, hash_of, size, kind):
    h = blake3.blake3(b"data").hexdigest() if hash_of == "good" else hash_of
    with pytest.raises(ConnectCallError) as e:
        api.upload_urls(vol, [(key or f"{h[:2]}/{h}", h, size, kind)])
    assert (e.value.status, e.value.code) == (400, "invalid_argument")


def read_response(sock: socket.socket, buf: bytearray) -> tuple[int, dict, bytes]:
    """Reads one HTTP/1.1 response (Content-Length framed) from a raw socket."""
    while b"\r\n\r\n" not in buf:
        piece = sock.recv(65536)
        if not piece:
            raise ConnectionError("closed before a response head")
        buf += piece
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        piece = sock.recv(65536)
        if not piece:
            raise ConnectionError("closed inside a response body")
        rest += piece
    buf[:] = rest[length:]
    return status, headers, rest[:length]


def test_keep_alive_expect_continue_and_bad_requests(api, vol):
    data = os.urandom(200_000)
    _, url = upload_url(api, vol, data)
    parts = urlsplit(url)
    target = f"{parts.path}?{parts.query}"
    with socket.create_connection((parts.hostname, parts.port)) as s:
        buf = bytearray()
        s.sendall(f"PUT {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(data)}\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())
        assert read_response(s, buf)[0] == 100
        s.sendall(data)
        assert read_response(s, buf)[0] == 200
        # The same connection serves the next requests, here two sent back to back.
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n"
                  f"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        status, _, body = read_response(s, buf)
        assert status == 403 and b"signed for PUT" in body
        assert read_response(s, buf)[0] == 404
    with socket.create_connection((parts.hostname, parts.port)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)  # a half-closed peer still gets its answer
        assert read_response(s, bytearray())[0] == 403
    for head in (b"NONSENSE", f"PUT {target} HTTP/1.1\r\nContent-Length: \xb2".encode("latin-1"),
                 b"GET //[x/objects/a HTTP/1.1"):
        with socket.create_connection((parts.hostname, parts.port)) as s:
            s.sendall(head + b"\r\n\r\n")
            buf = bytearray()
            assert read_response(s, buf)[0] == 400, head
            assert s.recv(10) == b""  # closed after a malformed request
    assert is_stored(api, vol, data)


def test_many_transfers_share_a_small_buffer_pool(devserver_factory):
    server = devserver_factory(args=["--object-buffers", "2"])
    api = VolumeApi(server["volume_endpoint"])
    api.create_volume("busy")
    blobs = [os.urandom(5 * 1024 * 1024 + i) for i in range(8)]  # two buffers each
    # Half of them packs, which arrive in smaller pieces: six each, three buffers at a time.
    urls = [upload_url(api, "busy", b, kind=1 + i % 2)[1] for i, b in enumerate(blobs)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        statuses = list(pool.map(lambda p: httpx.put(p[0], content=p[1], timeout=60).status_code,
                                 zip(urls, blobs, strict=True)))
    assert statuses == [200] * 8
    api.commit("busy", [(f"f{i}", api.chunked_file("busy", b)) for i, b in enumerate(blobs)])
    got = api.call("GetFile", api.pb.GetFileRequest(volume=api.ref("busy"), path="f0"))
    url = got.chunked.chunks[0].signed_download_uri
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        bodies = list(pool.map(lambda _: httpx.get(url, timeout=60).content, range(6)))
    assert all(b == blobs[0] for b in bodies)


@pytest.mark.parametrize("direct_io", ["auto", "off"])
def test_odd_sizes_round_trip_with_and_without_direct_io(devserver_factory, direct_io):
    server = devserver_factory(args=["--direct-io", direct_io])
    api = VolumeApi(server["volume_endpoint"])
    api.create_volume("sizes")
    sizes = [0, 1, 4095, 4097, 1024 * 1024 + 1, 4 * 1024 * 1024, 4 * 1024 * 1024 + 1, 9 * 1024 * 1024 - 7]
    blobs = {f"f{n}": os.urandom(n) for n in sizes}
    files = [(name, api.chunked_file("sizes", data)) for name, data in blobs.items()]
    # The same sizes as packs (one member spanning the whole pack), which land another way.
    for n in sizes[1:]:
        data = os.urandom(n)
        key = api.put_object("sizes", data, kind=2)
        content = api.pb.ContentRef()
        content.packed.hash, content.packed.size = key.split("/")[1], n
        content.packed.pack.object_key, content.packed.pack.pack_id = key, key.split("/")[1]
        content.packed.pack.offset, content.packed.pack.size = 0, n
        blobs[f"p{n}"] = data
        files.append((f"p{n}", content))
    api.commit("sizes", files)
    for name, data in blobs.items():
        assert api.read_file("sizes", name) == data, name


def test_objects_read_back_by_commits_land_in_the_page_cache_and_chunks_bypass_it(tmp_path):
    import asyncio
    import mmap

    from vireo_devserver.object_store import BUFFER_BYTES, ObjectStore

    store = ObjectStore(tmp_path)
    try:
        async def land(data: bytes, read_back_soon: bool) -> bool:
            landing = store.begin(len(data), blake3.blake3(data).hexdigest(), read_back_soon=read_back_soon)
            direct = landing._direct
            buf = mmap.mmap(-1, BUFFER_BYTES)
            buf[:len(data)] = data
            landing.submit(buf, len(data))
            await landing.finish()
            return direct

        chunk, pack = os.urandom(5000), os.urandom(7000)
        chunk_direct = asyncio.run(land(chunk, read_back_soon=False))
        if not chunk_direct:
            pytest.skip("this file system refuses O_DIRECT")
        assert asyncio.run(land(pack, read_back_soon=True)) is False
        for data in (chunk, pack):
            assert store.read_range(blake3.blake3(data).hexdigest(), 0, len(data)) == data
    finally:
        store.close()
