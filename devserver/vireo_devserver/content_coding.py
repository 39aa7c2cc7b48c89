"""Content codings of Connect unary calls: the request's Content-Encoding and the answer's.

    body = decode_request_body(raw, request.headers.get("content-encoding"), limit)
    coding = choose_response_coding(request.headers.get("accept-encoding"))
    body = encode_response_body(body, coding)       # coding is "gzip" or None

The HTTP server hands the Connect layer the body exactly as it was sent: undoing the coding here,
once, is what lets a gzipped call through and answers an unknown coding with the protocol's own
`unimplemented` error. gzip is the one coding besides identity; its output is bounded by the same
limit as an uncompressed body, so a small compressed body cannot expand without end.
"""

from __future__ import annotations

import gzip
import zlib

from .errors import ConnectError

SUPPORTED = ("gzip",)  # identity is always accepted and never listed
ACCEPT_ENCODING = ", ".join(SUPPORTED)

# Answers shorter than this go out uncompressed: gzip would only make them longer.
COMPRESS_MIN_BYTES = 1024


def decode_request_body(body: bytes, content_encoding: str | None, limit: int) -> bytes:
    coding = (content_encoding or "identity").strip().lower()
    if coding in ("", "identity"):
        return body
    if coding != "gzip":
        raise ConnectError("unimplemented", f"unsupported content encoding {coding!r}; "
                           f"supported encodings are {ACCEPT_ENCODING}")
    return _gunzip(body, limit)


def _gunzip(body: bytes, limit: int) -> bytes:
    if not body:  # the empty message, which a sender may leave uncompressed
        return body
    out = bytearray()
    rest = body
    while True:  # a gzip stream may hold several members, one after the other
        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        try:
            out += inflater.decompress(rest, limit + 1 - len(out))
        except zlib.error:
            raise ConnectError("invalid_argument", "request body is not valid gzip") from None
        if len(out) > limit:
            raise ConnectError("resource_exhausted", "request body is too large")
        if not inflater.eof:
            raise ConnectError("invalid_argument", "request body is not valid gzip")
        rest = inflater.unused_data
        if not rest:
            return bytes(out)


def choose_response_coding(accept_encoding: str | None) -> str | None:
    """"gzip" when the caller lists it as acceptable (a q of zero refuses it), else None."""
    for item in (accept_encoding or "").split(","):
        name, _, params = item.partition(";")
        if name.strip().lower() not in SUPPORTED:
            continue
        refused = False
        for param in params.split(";"):
            key, _, value = param.partition("=")
            if key.strip().lower() == "q":
                try:
                    refused = float(value) <= 0.0
                except ValueError:
                    refused = True
        if not refused:
            return name.strip().lower()
    return None


def encode_response_body(body: bytes, coding: str | None) -> tuple[bytes, str | None]:
    """The body to send and its Content-Encoding (None: sent as is)."""
    if coding is None or len(body) < COMPRESS_MIN_BYTES:
        return body, None
    return gzip.compress(body, compresslevel=6, mtime=0), coding
