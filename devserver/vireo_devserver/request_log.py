"""A bounded record of the credentials and platform headers each request carried.

Tests read it through /_admin/requests to check what a client sent. Bearer tokens are never
stored: only their scheme and the first 16 hex digits of their SHA-256 appear.
"""

from __future__ import annotations

import collections
import hashlib
import threading
import time
from typing import Iterable


def token_fingerprint(token: str) -> str:
    return hashlib.sha256(token.encode()).hexdigest()[:16]


def describe_authorization(value: str | None) -> dict | None:
    if value is None:
        return None
    scheme, _, token = value.partition(" ")
    return {"scheme": scheme, "token_sha256": token_fingerprint(token.strip())}


class RequestLog:
    def __init__(self, capacity: int = 2000) -> None:
        self._entries: collections.deque[dict] = collections.deque(maxlen=capacity)
        self._lock = threading.Lock()

    def add(self, protocol: str, method: str, path: str,
            headers: Iterable[tuple[str, str]]) -> None:
        platform: dict[str, str] = {}
        authorization = None
        for name, value in headers:
            lname = name.lower()
            if lname.startswith("x-vireo-") and lname not in platform:
                platform[lname] = value
            elif lname == "authorization" and authorization is None:
                authorization = value
        entry = {
            "time_ms": int(time.time() * 1000),
            "protocol": protocol,
            "method": method,
            "path": path,
            "headers": platform,
            "authorization": describe_authorization(authorization),
        }
        with self._lock:
            self._entries.append(entry)

    def entries(self, path_contains: str | None = None) -> list[dict]:
        with self._lock:
            items = list(self._entries)
        if path_contains:
            items = [e for e in items if path_contains in e["path"]]
        return items

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
