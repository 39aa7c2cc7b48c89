"""Bearer-token checks of the HTTP services and the who-am-i endpoint."""

from __future__ import annotations

from dataclasses import dataclass

from aiohttp import web

from .errors import ConnectError, error_response
from .request_log import RequestLog
from .tokens import TokenAuthority, bearer_token


@dataclass
class Identity:
    user: str
    environment_id: str


class VolumeAuth:
    def __init__(self, tokens: TokenAuthority, identity: Identity, log: RequestLog) -> None:
        self.tokens = tokens
        self.identity = identity
        self.log = log

    def record(self, request: web.Request) -> None:
        self.log.add("http", request.method, request.path, request.headers.items())

    def check(self, request: web.Request) -> None:
        """Raises `unauthenticated` unless the request carries an accepted bearer token."""
        value = request.headers.get("authorization")
        token = bearer_token(value)
        if token is None:
            raise ConnectError("unauthenticated", "missing bearer token" if value is None
                               else "authorization is not a bearer token")
        if not self.tokens.is_volume_token(token):
            raise ConnectError("unauthenticated", "invalid or expired bearer token")

    async def who_am_i(self, request: web.Request) -> web.Response:
        self.record(request)
        try:
            self.check(request)
        except ConnectError as e:
            return error_response(e.code, e.message)
        return web.json_response({"user": self.identity.user,
                                  "environment_id": self.identity.environment_id})
