"""Fault injection for tests and soak runs.

A fault configuration holds scripted rules, a random failure rate and an added latency:

    {"rules": [{"route": "PUT /objects/*", "status": 503, "retry_after": "1", "times": 2}],
     "failure_rate": 0.05, "failure_status": 503, "failure_routes": ["*"],
     "latency_ms": 20, "seed": 7}

A rule's `route` is a glob matched against "METHOD /path" when it contains a space, against the
path when it starts with "/", and otherwise against the last path segment (so "CommitVersion",
"who-am-i" or, for gRPC, "PollRemoteCall" name one method). The first matching rule that still
has uses left applies. Rule fields:

    times        uses before the rule is spent (default 1; null = unlimited)
    skip         matching requests to let through before the rule starts applying (default 0)
    delay_ms     wait before answering (alone: only slows the request down)
    status, retry_after, body, body_base64, json, content_type, headers
                 an HTTP answer given instead of the real one (body_base64 carries binary
                 bodies, e.g. a scripted protobuf answer with content_type application/proto)
    reset        cut the connection mid-body: an upload after `reset_after_bytes` of its body
                 (default: half), a download after that many bytes of its answer (default: half)
    grpc_code, message
                 a gRPC status given instead of the real answer (gRPC methods only)

The random failure answers `failure_status` (with no Retry-After) to HTTP requests whose route
matches one of `failure_routes`.

`random_faults` gives soak runs a seeded random mix of failures, each route group at its own rate:

    {"random_faults": [
        {"routes": ["* /objects/*"], "rate": 0.1,
         "mix": [{"weight": 4, "status": 503},
                 {"weight": 2, "status": 429, "retry_after": "0"},
                 {"weight": 2, "status": 403},
                 {"weight": 2, "reset": true}]},
        {"routes": ["/vireo.volume.v2.VolumeService/*"], "rate": 0.05, "mix": [{"status": 503}]}],
     "seed": 7}

The first group one of whose `routes` matches an HTTP request draws for it (gRPC methods are left
alone); on a hit it picks a `mix` entry by `weight` (default 1), which acts like an unlimited
scripted rule: `status` (with a {"code", "message"} JSON body unless `body`/`json` is given),
`retry_after`, `headers`, `delay_ms`, or `reset` with `reset_after_bytes`. Groups come after the
scripted rules and before `failure_rate`. The snapshot counts, per group, the requests it `seen`
and the failures it `applied`, and per mix entry its `applied`; the last 100,000 random failures
are kept in order (time, method, path, status or reset) and read with GET /_admin/faults?log=1.

The admin endpoint (/_admin/faults) replaces, extends, reads and clears the configuration while
the server runs. Random groups are replaced whole when a configuration names `random_faults`, and
kept otherwise by POST.
"""

from __future__ import annotations

import asyncio
import base64
import collections
import fnmatch
import json
import random
import threading
import time
from dataclasses import dataclass, field
from typing import Any

from aiohttp import web

_RULE_FIELDS = {"route", "times", "skip", "delay_ms", "status", "retry_after", "body",
                "body_base64", "json",
                "content_type", "headers", "reset", "reset_after_bytes", "grpc_code", "message"}


_CODE_OF_STATUS = {400: "invalid_argument", 401: "unauthenticated", 403: "permission_denied",
                   404: "not_found", 409: "aborted", 412: "failed_precondition",
                   429: "resource_exhausted", 500: "internal", 501: "unimplemented",
                   503: "unavailable", 504: "deadline_exceeded"}


def _milliseconds(value: Any, name: str) -> float:
    ms = float(value)
    if not 0.0 <= ms < float("inf"):
        raise ValueError(f"'{name}' must be a finite number of milliseconds, at least 0")
    return ms


def route_matches(pattern: str, method: str, path: str) -> bool:
    if " " in pattern:
        return fnmatch.fnmatchcase(f"{method} {path}", pattern)
    if pattern.startswith("/"):
        return fnmatch.fnmatchcase(path, pattern)
    return fnmatch.fnmatchcase(path.rstrip("/").rsplit("/", 1)[-1], pattern)


@dataclass
class FaultRule:
    route: str
    times: int | None = 1
    skip: int = 0
    delay_ms: float = 0.0
    status: int | None = None
    retry_after: str | None = None
    body: bytes = b""
    content_type: str = "application/json"
    headers: dict[str, str] = field(default_factory=dict)
    reset: bool = False
    reset_after_bytes: int | None = None
    grpc_code: int | None = None
    message: str = ""
    seen: int = 0  # matching requests so far
    applied: int = 0  # times the rule acted

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> "FaultRule":
        if not isinstance(data, dict) or not isinstance(data.get("route"), str):
            raise ValueError("a fault rule needs a string 'route'")
        unknown = set(data) - _RULE_FIELDS
        if unknown:
            raise ValueError(f"unknown fault rule fields: {sorted(unknown)}")
        body = data.get("body", b"")
        if "body_base64" in data:
            body = base64.b64decode(data["body_base64"])
        content_type = data.get("content_type")
        if "json" in data:
            body = json.dumps(data["json"])
            content_type = content_type or "application/json"
        if isinstance(body, str):
            body = body.encode()
        retry_after = data.get("retry_after")
        times = data.get("times", 1)
        status, grpc_code = data.get("status"), data.get("grpc_code")
        after = data.get("reset_after_bytes")
        headers = data.get("headers", {})
        if not isinstance(headers, dict):
            raise ValueError("'headers' must be an object of header names and values")
        headers = {str(k): str(v) for k, v in headers.items()}
        # A Content-Type among the headers is the answer's content type (never sent twice).
        for name in [k for k in headers if k.lower() == "content-type"]:
            content_type = headers.pop(name)
        rule = cls(
            route=data["route"],
            times=None if times is None else int(times),
            skip=int(data.get("skip", 0)),
            delay_ms=_milliseconds(data.get("delay_ms", 0.0), "delay_ms"),
            status=None if status is None else int(status),
            retry_after=None if retry_after is None else str(retry_after),
            body=body,
            content_type=content_type or "text/plain",
            headers=headers,
            reset=bool(data.get("reset", False)),
            reset_after_bytes=None if after is None else int(after),
            grpc_code=None if grpc_code is None else int(grpc_code),
            message=str(data.get("message", "")),
        )
        if rule.times is not None and rule.times < 0:
            raise ValueError("'times' must be at least 0 or null")
        if rule.status is not None and not 100 <= rule.status <= 599:
            raise ValueError("'status' must be an HTTP status code")
        return rule

    def to_json(self) -> dict[str, Any]:
        return {
            "route": self.route, "times": self.times, "skip": self.skip,
            "delay_ms": self.delay_ms, "status": self.status, "retry_after": self.retry_after,
            "body": self.body.decode(errors="replace"), "content_type": self.content_type,
            "headers": self.headers, "reset": self.reset,
            "reset_after_bytes": self.reset_after_bytes, "grpc_code": self.grpc_code,
            "message": self.message, "seen": self.seen, "applied": self.applied,
        }

    @property
    def for_grpc(self) -> bool:
        return self.grpc_code is not None or (self.status is None and not self.reset)

    @property
    def for_http(self) -> bool:
        return self.grpc_code is None

    @property
    def spent(self) -> bool:
        return self.times is not None and self.applied >= self.times


_MIX_FIELDS = {"weight", "status", "retry_after", "body", "body_base64", "json", "content_type",
               "headers", "delay_ms", "reset", "reset_after_bytes"}


@dataclass
class RandomFaultGroup:
    routes: list[str]
    rate: float
    weights: list[float]
    mix: list[FaultRule]  # unlimited rules; their `applied` counts the picks
    seen: int = 0
    applied: int = 0

    @classmethod
    def from_json(cls, data: Any) -> "RandomFaultGroup":
        if not isinstance(data, dict):
            raise ValueError("a random fault group must be an object")
        unknown = set(data) - {"routes", "rate", "mix"}
        if unknown:
            raise ValueError(f"unknown random fault group fields: {sorted(unknown)}")
        routes = data.get("routes", ["*"])
        if not isinstance(routes, list) or not all(isinstance(r, str) for r in routes):
            raise ValueError("'routes' must be a list of route patterns")
        rate = float(data.get("rate", 0.0))
        if not 0.0 <= rate <= 1.0:
            raise ValueError("a random fault group's 'rate' must be between 0 and 1")
        mix = data.get("mix")
        if not isinstance(mix, list) or not mix:
            raise ValueError("a random fault group needs a non-empty 'mix' list")
        weights, rules = [], []
        for entry in mix:
            if not isinstance(entry, dict):
                raise ValueError("a 'mix' entry must be an object")
            unknown = set(entry) - _MIX_FIELDS
            if unknown:
                raise ValueError(f"unknown mix entry fields: {sorted(unknown)}")
            weight = float(entry.get("weight", 1.0))
            if not 0.0 < weight < float("inf"):
                raise ValueError("a mix entry's 'weight' must be a positive number")
            fields = {k: v for k, v in entry.items() if k != "weight"}
            if not fields.get("reset") and fields.get("status") is None:
                raise ValueError("a mix entry needs a 'status' or 'reset'")
            status = fields.get("status")
            if (status is not None and not any(k in fields for k in ("body", "body_base64", "json"))
                    and isinstance(status, int) and 100 <= status <= 599):
                fields["json"] = {"code": _CODE_OF_STATUS.get(status, "unknown"),
                                  "message": "injected failure"}
            rule = FaultRule.from_json({"route": "|".join(routes), **fields, "times": None})
            weights.append(weight)
            rules.append(rule)
        return cls(routes=list(routes), rate=rate, weights=weights, mix=rules)

    def to_json(self) -> dict[str, Any]:
        mix = []
        for weight, rule in zip(self.weights, self.mix):
            entry = {"weight": weight, "status": rule.status, "retry_after": rule.retry_after,
                     "reset": rule.reset, "reset_after_bytes": rule.reset_after_bytes,
                     "delay_ms": rule.delay_ms, "applied": rule.applied}
            mix.append(entry)
        return {"routes": self.routes, "rate": self.rate, "mix": mix, "seen": self.seen,
                "applied": self.applied}


@dataclass
class FaultDecision:
    delay_s: float
    rule: FaultRule | None = None  # the scripted rule to act on
    random_status: int | None = None  # a random failure's status


class FaultInjector:
    """Thread-safe: decisions are taken from the event loop, changes come from admin calls."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._rules: list[FaultRule] = []
        self.failure_rate = 0.0
        self.failure_status = 503
        self.failure_routes: list[str] = ["*"]
        self.latency_ms = 0.0
        self._random_groups: list[RandomFaultGroup] = []
        self._random_log: collections.deque[dict[str, Any]] = collections.deque(maxlen=100_000)
        self._random = random.Random()

    def configure(self, config: dict[str, Any], replace: bool = True) -> None:
        """Applies a configuration whole, or raises ValueError/TypeError and changes nothing."""
        rules = config.get("rules", [])
        if not isinstance(rules, list):
            raise ValueError("'rules' must be a list")
        rules = [FaultRule.from_json(r) for r in rules]
        rate = float(config.get("failure_rate", 0.0 if replace else self.failure_rate))
        if not 0.0 <= rate <= 1.0:
            raise ValueError("failure_rate must be between 0 and 1")
        status = int(config.get("failure_status", 503 if replace else self.failure_status))
        if not 100 <= status <= 599:
            raise ValueError("'failure_status' must be an HTTP status code")
        routes = config.get("failure_routes", ["*"] if replace else self.failure_routes)
        if not isinstance(routes, list) or not all(isinstance(r, str) for r in routes):
            raise ValueError("'failure_routes' must be a list of route patterns")
        latency = _milliseconds(config.get("latency_ms", 0.0 if replace else self.latency_ms),
                                "latency_ms")
        groups = config.get("random_faults")
        if groups is not None:
            if not isinstance(groups, list):
                raise ValueError("'random_faults' must be a list of random fault groups")
            groups = [RandomFaultGroup.from_json(g) for g in groups]
        seed = config.get("seed")
        if seed is not None and (isinstance(seed, bool) or
                                 not isinstance(seed, (int, float, str))):
            raise ValueError("'seed' must be a number or a string")
        with self._lock:
            if replace:
                self._rules = rules
            else:
                self._rules.extend(rules)
            self.failure_rate = rate
            self.failure_status = status
            self.failure_routes = list(routes)
            self.latency_ms = latency
            if groups is not None:
                self._random_groups = groups
                self._random_log.clear()
            elif replace:
                self._random_groups = []
                self._random_log.clear()
            if "seed" in config:
                self._random.seed(seed)

    def clear(self) -> None:
        self.configure({})

    def random_log(self) -> list[dict[str, Any]]:
        with self._lock:
            return list(self._random_log)

    def snapshot(self) -> dict[str, Any]:
        with self._lock:
            return {
                "rules": [r.to_json() for r in self._rules],
                "failure_rate": self.failure_rate,
                "failure_status": self.failure_status,
                "failure_routes": self.failure_routes,
                "latency_ms": self.latency_ms,
                "random_faults": [g.to_json() for g in self._random_groups],
            }

    def decide(self, grpc: bool, method: str, path: str) -> FaultDecision | None:
        with self._lock:
            if (not self._rules and self.failure_rate == 0.0 and self.latency_ms == 0.0
                    and not self._random_groups):
                return None
            decision = FaultDecision(delay_s=self.latency_ms / 1000.0)
            for rule in self._rules:
                if rule.spent or not (rule.for_grpc if grpc else rule.for_http):
                    continue
                if not route_matches(rule.route, method, path):
                    continue
                rule.seen += 1
                if rule.seen <= rule.skip:
                    continue
                rule.applied += 1
                decision.delay_s += rule.delay_ms / 1000.0
                decision.rule = rule
                return decision
            if not grpc:
                for group in self._random_groups:
                    if not any(route_matches(p, method, path) for p in group.routes):
                        continue
                    group.seen += 1
                    if self._random.random() < group.rate:
                        rule = self._random.choices(group.mix, weights=group.weights)[0]
                        group.applied += 1
                        rule.seen += 1
                        rule.applied += 1
                        decision.delay_s += rule.delay_ms / 1000.0
                        decision.rule = rule
                        self._random_log.append({
                            "time_ms": int(time.time() * 1000), "method": method, "path": path,
                            "status": None if rule.reset else rule.status, "reset": rule.reset})
                        return decision
                    break
            if (not grpc and self.failure_rate > 0.0
                    and any(route_matches(p, method, path) for p in self.failure_routes)
                    and self._random.random() < self.failure_rate):
                decision.random_status = self.failure_status
            return decision


def scripted_response(rule: FaultRule) -> web.Response:
    headers = dict(rule.headers)
    if rule.retry_after is not None:
        headers["Retry-After"] = rule.retry_after
    return web.Response(status=rule.status or 500, body=rule.body, headers=headers,
                        content_type=rule.content_type)


async def _cut_upload(request: web.Request, after: int | None) -> web.StreamResponse:
    """Reads part of the request body, then drops the connection.

    The returned answer goes nowhere: aiohttp drops it quietly on the closed connection.
    """
    limit = after if after is not None else (request.content_length or 0) // 2
    seen = 0
    while seen < limit:
        piece = await request.content.readany()
        if not piece:
            break
        seen += len(piece)
    if request.transport is not None:
        request.transport.abort()
    return web.Response(status=500)


async def _cut_answer(request: web.Request, response: web.StreamResponse,
                      after: int | None) -> web.StreamResponse:
    """Sends the head and part of a complete answer, then drops the connection."""
    if not isinstance(response, web.Response) or response.body is None:
        return response
    body = bytes(response.body)
    limit = min(len(body), after if after is not None else len(body) // 2)
    cut = web.StreamResponse(status=response.status, headers=response.headers)
    cut.content_length = len(body)
    await cut.prepare(request)
    await cut.write(body[:limit])
    if request.transport is not None:
        request.transport.abort()
    return cut


def http_middleware(injector: FaultInjector, exempt_prefix: str = "/_admin"):
    @web.middleware
    async def fault_middleware(request: web.Request, handler):
        if request.path.startswith(exempt_prefix):
            return await handler(request)
        decision = injector.decide(False, request.method, request.path)
        if decision is None:
            return await handler(request)
        if decision.delay_s > 0:
            await asyncio.sleep(decision.delay_s)
        rule = decision.rule
        if rule is not None and rule.reset:
            if request.method in ("PUT", "POST") and request.body_exists:
                return await _cut_upload(request, rule.reset_after_bytes)
            # Handlers that stream files honour the cut themselves.
            request["fault_reset_after"] = rule.reset_after_bytes
            response = await handler(request)
            if request.get("fault_reset_done"):
                return response
            return await _cut_answer(request, response, rule.reset_after_bytes)
        if rule is not None and rule.status is not None:
            return scripted_response(rule)
        if decision.random_status is not None:
            code = _CODE_OF_STATUS.get(decision.random_status, "unknown")
            return web.Response(status=decision.random_status, content_type="application/json",
                                text=json.dumps({"code": code, "message": "injected failure"}))
        return await handler(request)

    return fault_middleware
