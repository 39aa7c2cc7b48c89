"""Connect unary calls over HTTP: POST /<service>/<method> with a protobuf (or JSON) body.

Every failure becomes a Connect error answer, {"code": ..., "message": ...} with the HTTP status of
its code; an unexpected exception is logged here and answered as `internal` without a stack trace.
"""

from __future__ import annotations

import asyncio
import gzip
import logging
from typing import Awaitable, Callable

from aiohttp import ClientPayloadError, web
from google.protobuf import json_format
from google.protobuf.message import DecodeError, Message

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
                                  status=415)
        version = request.headers.get("connect-protocol-version")
        if version is not None and version != "1":
            raise ConnectError("invalid_argument",
                               f"unsupported connect-protocol-version {version!r}")
        self._authenticate(request)
        body = await request.read()
        encoding = request.headers.get("content-encoding", "identity").lower()
        if encoding == "gzip":
            try:
                body = gzip.decompress(body)
            except (OSError, EOFError):
                raise ConnectError("invalid_argument", "request body is not valid gzip") from None
        elif encoding != "identity":
            raise ConnectError("unimplemented", f"unsupported content encoding {encoding!r}")
        request_type, handler = entry
        try:
            if content_type in JSON_TYPES:
                message = json_format.Parse(body or b"{}", request_type())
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
            return web.Response(body=json_format.MessageToJson(reply).encode(),
                                content_type="application/json")
        return web.Response(body=reply.SerializeToString(), content_type="application/proto")
