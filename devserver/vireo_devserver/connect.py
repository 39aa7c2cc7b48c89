"""Connect unary calls over HTTP: POST /<service>/<method> with a protobuf (or JSON) body.

Every failure becomes a Connect error answer, {"code": ..., "message": ...} with the HTTP status of
its code; an unexpected exception is logged here and answered as `internal` without a stack trace.
Request bodies may be gzipped (Content-Encoding); answers are gzipped when the caller accepts it
(content_coding.py). The HTTP server must leave bodies as they arrived (`auto_decompress=False`):
the coding is undone here, once.
"""

from __future__ import annotations

import asyncio
import logging
from typing import Awaitable, Callable

from aiohttp import ClientPayloadError, web
from google.protobuf import json_format
from google.protobuf.message import DecodeError, Message

from .content_coding import (ACCEPT_ENCODING, choose_response_coding, decode_request_body,
                             encode_response_body)
from .errors import ConnectError, error_response

log = logging.getLogger("vireo_devserver.connect")

Handler = Callable[[Message, web.Request], Awaitable[Message]]
Authenticator = Callable[[web.Request], None]

PROTO_TYPES = ("application/proto", "application/x-protobuf", "application/protobuf")
JSON_TYPES = ("application/json",)


class ConnectService:
    def __init__(self, service: str, authenticate: Authenticator, record) -> None:
        self.service = service
        self._methods: dict[str, tuple[type[Message], Handler]] = {}
        self._authenticate = authenticate
        self._record = record  # record(request): notes the request's headers

    def method(self, name: str, request_type: type[Message], handler: Handler) -> None:
        self._methods[name] = (request_type, handler)

    def add_to(self, app: web.Application) -> None:
        # Clients may be configured with an endpoint that has a path (".../api"): any prefix
        # before the service name reaches the same methods.
        app.router.add_route("*", f"/{self.service}/{{method}}", self.handle)
        app.router.add_route("*", f"/{{prefix:.+}}/{self.service}/{{method}}", self.handle)

    async def handle(self, request: web.Request) -> web.StreamResponse:
        self._record(request)
        try:
            return await self._dispatch(request)
        except ConnectError as e:
            return error_response(e.code, e.message)
        except web.HTTPRequestEntityTooLarge:
            return error_response("resource_exhausted", "request body is too large")
        except (ConnectionError, ClientPayloadError):
            # The caller went away mid-request; the answer is dropped quietly.
            return web.Response(status=400)
        except Exception as e:  # a bug here must not reach the client as a stack trace
            log.exception("unexpected failure in %s", request.path)
            return error_response("internal", f"internal error: {type(e).__name__}")

    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        name = request.match_info["method"]
        entry = self._methods.get(name)
        if entry is None:
            return error_response("unimplemented", f"method {self.service}/{name} is not "
                                  "implemented", status=404)
        if request.method != "POST":
            return error_response("unimplemented", "Connect unary calls use POST", status=405,
                                  headers={"Allow": "POST"})
        content_type = request.content_type.lower()
        if content_type not in PROTO_TYPES + JSON_TYPES:
            return error_response("unimplemented", f"unsupported content type {content_type!r}",
                                  status=415,
                                  headers={"Accept-Post": "application/proto, application/json"})
        version = request.headers.get("connect-protocol-version")
        if version is not None and version != "1":
            raise ConnectError("invalid_argument",
                               f"unsupported connect-protocol-version {version!r}")
        self._authenticate(request)
        try:
            body = decode_request_body(await request.read(),
                                       request.headers.get("content-encoding"),
                                       request.client_max_size)
        except ConnectError as e:
            if e.code != "unimplemented":
                raise
            # An unknown coding is answered with the codings this server does take.
            return error_response(e.code, e.message, headers={"Accept-Encoding": ACCEPT_ENCODING})
        request_type, handler = entry
        try:
            if content_type in JSON_TYPES:
                # Like the binary form, which skips fields it does not know, JSON from a newer
                # schema is read as far as this one goes.
                message = json_format.Parse(body or b"{}", request_type(),
                                            ignore_unknown_fields=True)
            else:
                message = request_type.FromString(body)
        except (DecodeError, json_format.ParseError, UnicodeDecodeError) as e:
            raise ConnectError("invalid_argument",
                               f"request body is not a valid {request_type.DESCRIPTOR.name}: {e}"
                               ) from None
        timeout_ms = request.headers.get("connect-timeout-ms")
        if timeout_ms is not None:
            # A positive integer of at most 10 digits, as Connect defines the header.
            if not (timeout_ms.isascii() and timeout_ms.isdigit() and len(timeout_ms) <= 10):
                raise ConnectError("invalid_argument", "invalid connect-timeout-ms")
            timeout = int(timeout_ms) / 1000.0
        call = handler(message, request)
        if timeout_ms is not None:
            try:
                reply = await asyncio.wait_for(call, timeout)
            except asyncio.TimeoutError:
                raise ConnectError("deadline_exceeded", "the call's deadline passed") from None
        else:
            reply = await call
        if content_type in JSON_TYPES:
            body, reply_type = json_format.MessageToJson(reply).encode(), "application/json"
        else:
            body, reply_type = reply.SerializeToString(), "application/proto"
        body, coding = encode_response_body(
            body, choose_response_coding(request.headers.get("accept-encoding")))
        headers = {"Accept-Encoding": ACCEPT_ENCODING}
        if coding is not None:
            headers["Content-Encoding"] = coding
        return web.Response(body=body, content_type=reply_type, headers=headers)
