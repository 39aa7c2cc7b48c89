"""Signed object-store URLs.

A URL grants one method on one object key until its expiry. The signature is an HMAC-SHA256 over
the method, the key, the expiry and, for uploads, the content hash and size the uploader declared,
so the store can refuse bytes that do not match what the volume service agreed to. The key is
kept in the data directory, so URLs handed out before a restart still work after it.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import secrets
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote


@dataclass(frozen=True)
class Grant:
    """What a verified URL allows."""

    method: str
    key: str
    expires: int
    hash: str  # declared BLAKE3 hex for PUT, "" for GET
    size: int  # declared size for PUT, -1 for GET
    kind: int  # declared object kind for PUT, 0 for GET


class SignatureError(Exception):
    """The URL is not valid (bad, missing or expired signature); answered with 403."""


class UrlSigner:
    def __init__(self, secret: bytes, base_url: str, ttl_s: float, clock=time.time) -> None:
        self._secret = secret
        self.base_url = base_url.rstrip("/")
        self.ttl_s = ttl_s
        self._clock = clock

    @staticmethod
    def load_or_create_secret(path: Path) -> bytes:
        """Reads the signing secret, creating it (readable by the owner only) when missing."""
        try:
            data = path.read_bytes()
            if len(data) >= 32:
                return data
        except FileNotFoundError:
            pass
        data = secrets.token_bytes(32)
        tmp = path.with_suffix(".tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return data

    def _mac(self, method: str, key: str, expires: int, content_hash: str, size: int,
             kind: int) -> str:
        text = f"{method}\n{key}\n{expires}\n{content_hash}\n{size}\n{kind}".encode()
        return hmac.new(self._secret, text, hashlib.sha256).hexdigest()

    def expiry(self) -> int:
        return int(self._clock() + self.ttl_s)

    def sign(self, method: str, key: str, content_hash: str = "", size: int = -1, kind: int = 0,
             expires: int | None = None) -> tuple[str, int]:
        """Returns the signed URL and its expiry in Unix seconds."""
        if expires is None:
            expires = self.expiry()
        sig = self._mac(method, key, expires, content_hash, size, kind)
        query = f"method={method}&expires={expires}&sig={sig}"
        if method == "PUT":
            query += f"&hash={content_hash}&size={size}&kind={kind}"
        # Keys with "." or ".." segments (possible in commit ids) are quoted whole, so that no
        # client normalises those segments away.
        dotted = any(part in (".", "..") for part in key.split("/"))
        path = quote(key, safe="" if dotted else "/")
        return f"{self.base_url}/objects/{path}?{query}", expires

    def verify(self, method: str, key: str, query) -> Grant:
        """Checks a request's query parameters against its method and key."""
        try:
            expires = int(query.get("expires", ""))
            sig = query["sig"]
            signed_method = query.get("method", "")
            content_hash = query.get("hash", "") if signed_method == "PUT" else ""
            size = int(query.get("size", "-1")) if signed_method == "PUT" else -1
            kind = int(query.get("kind", "0")) if signed_method == "PUT" else 0
        except (KeyError, ValueError):
            raise SignatureError("missing or malformed signature parameters") from None
        # HEAD reads what GET reads.
        if signed_method != method and not (method == "HEAD" and signed_method == "GET"):
            raise SignatureError(f"URL is signed for {signed_method or 'nothing'}, not {method}")
        expected = self._mac(signed_method, key, expires, content_hash, size, kind)
        if not hmac.compare_digest(expected, sig):
            raise SignatureError("signature does not match")
        if self._clock() >= expires:
            raise SignatureError("signed URL has expired")
        return Grant(signed_method, key, expires, content_hash, size, kind)
