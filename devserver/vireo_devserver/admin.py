"""The admin endpoint (/_admin) through which tests steer the running server.

    GET    /_admin/health             {"ok": true}
    GET    /_admin/faults[?log=1]     current fault configuration with rule counters (and the
                                      log of random failures under "random_log")
    PUT    /_admin/faults             replace it (see faults.py for the format)
    POST   /_admin/faults             add rules (and change the other keys given)
    DELETE /_admin/faults             remove every fault
    GET    /_admin/requests[?path=S]  recorded requests (platform headers, token fingerprints)
    DELETE /_admin/requests           forget them
    GET    /_admin/settings           the settings below
    PUT    /_admin/settings           change any of: volume_tokens, exchange_tokens,
                                      working_token_lifetime_s, auth_required, url_ttl_s,
                                      user, environment_id, queue_paused, result_ttl_s
    POST   /_admin/revoke-working-tokens
"""

from __future__ import annotations

import json

from aiohttp import web


def _bad(message: str) -> web.Response:
    return web.json_response({"code": "invalid_argument", "message": message}, status=400)


class AdminRoutes:
    def __init__(self, server) -> None:
        self.s = server  # the DevServer

    def add_to(self, app: web.Application) -> None:
        r = app.router
        r.add_get("/_admin/health", self.health)
        r.add_get("/_admin/faults", self.get_faults)
        r.add_put("/_admin/faults", self.put_faults)
        r.add_post("/_admin/faults", self.post_faults)
        r.add_delete("/_admin/faults", self.delete_faults)
        r.add_get("/_admin/requests", self.get_requests)
        r.add_delete("/_admin/requests", self.delete_requests)
        r.add_get("/_admin/settings", self.get_settings)
        r.add_put("/_admin/settings", self.put_settings)
        r.add_post("/_admin/revoke-working-tokens", self.revoke)

    async def health(self, request: web.Request) -> web.Response:
        return web.json_response({"ok": True})

    async def _json(self, request: web.Request) -> dict:
        try:
            data = await request.json()
        except (json.JSONDecodeError, UnicodeDecodeError):
            raise web.HTTPBadRequest(text="body is not JSON") from None
        if not isinstance(data, dict):
            raise web.HTTPBadRequest(text="body must be a JSON object")
        return data

    async def get_faults(self, request: web.Request) -> web.Response:
        snapshot = self.s.faults.snapshot()
        if request.query.get("log") not in (None, "", "0"):
            snapshot["random_log"] = self.s.faults.random_log()
        return web.json_response(snapshot)

    async def _configure(self, request: web.Request, replace: bool) -> web.Response:
        data = await self._json(request)
        try:
            self.s.faults.configure(data, replace=replace)
        except (ValueError, TypeError) as e:
            return _bad(str(e))
        return web.json_response(self.s.faults.snapshot())

    async def put_faults(self, request: web.Request) -> web.Response:
        return await self._configure(request, True)

    async def post_faults(self, request: web.Request) -> web.Response:
        return await self._configure(request, False)

    async def delete_faults(self, request: web.Request) -> web.Response:
        self.s.faults.clear()
        return web.json_response(self.s.faults.snapshot())

    async def get_requests(self, request: web.Request) -> web.Response:
        return web.json_response(self.s.request_log.entries(request.query.get("path")))

    async def delete_requests(self, request: web.Request) -> web.Response:
        self.s.request_log.clear()
        return web.json_response({"ok": True})

    def settings(self) -> dict:
        t = self.s.tokens
        return {
            "volume_tokens": list(t.volume_tokens),
            "exchange_tokens": list(t.exchange_tokens),
            "working_token_lifetime_s": t.working_token_lifetime_s,
            "auth_required": self.s.config.auth_required,
            "url_ttl_s": self.s.signer.ttl_s,
            "user": self.s.identity.user,
            "environment_id": self.s.identity.environment_id,
            "queue_paused": self.s.queue.paused,
            "result_ttl_s": self.s.queue.result_ttl_s,
        }

    async def get_settings(self, request: web.Request) -> web.Response:
        return web.json_response(self.settings())

    async def put_settings(self, request: web.Request) -> web.Response:
        data = await self._json(request)
        unknown = set(data) - set(self.settings())
        if unknown:
            return _bad(f"unknown settings: {sorted(unknown)}")
        s, t = self.s, self.s.tokens
        try:
            if "volume_tokens" in data:
                t.volume_tokens = [str(x) for x in data["volume_tokens"]]
            if "exchange_tokens" in data:
                t.exchange_tokens = [str(x) for x in data["exchange_tokens"]]
            if "working_token_lifetime_s" in data:
                t.working_token_lifetime_s = float(data["working_token_lifetime_s"])
            if "auth_required" in data:
                s.config.auth_required = bool(data["auth_required"])
            if "url_ttl_s" in data:
                s.signer.ttl_s = float(data["url_ttl_s"])
            if "user" in data:
                s.identity.user = str(data["user"])
            if "environment_id" in data:
                s.identity.environment_id = str(data["environment_id"])
            if "queue_paused" in data:
                s.queue.set_paused(bool(data["queue_paused"]))
            if "result_ttl_s" in data:
                s.queue.result_ttl_s = float(data["result_ttl_s"])
        except (TypeError, ValueError) as e:
            return _bad(str(e))
        return web.json_response(self.settings())

    async def revoke(self, request: web.Request) -> web.Response:
        self.s.tokens.revoke_working_tokens()
        return web.json_response({"ok": True})
