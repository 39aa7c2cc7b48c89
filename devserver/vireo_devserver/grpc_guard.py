"""What every gRPC method does first: record the call, apply injected faults, check the token."""

from __future__ import annotations

import asyncio

import grpc

from .faults import FaultInjector
from .request_log import RequestLog
from .tokens import TokenAuthority, bearer_token


class GrpcGuard:
    def __init__(self, log: RequestLog, faults: FaultInjector, tokens: TokenAuthority,
                 auth_required) -> None:
        self.log = log
        self.faults = faults
        self.tokens = tokens
        self._auth_required = auth_required  # callable: read at call time (admin may flip it)

    async def enter(self, context: grpc.aio.ServicerContext, path: str,
                    needs_working_token: bool) -> list[tuple[str, str]]:
        """Returns the call's metadata; aborts the call when a fault or the token says so."""
        metadata = [(k, v if isinstance(v, str) else v.decode(errors="replace"))
                    for k, v in (context.invocation_metadata() or ())]
        self.log.add("grpc", "POST", path, metadata)
        decision = self.faults.decide(True, "GRPC", path)
        if decision is not None:
            if decision.delay_s > 0:
                await asyncio.sleep(decision.delay_s)
            rule = decision.rule
            if rule is not None and rule.grpc_code is not None:
                code = next((c for c in grpc.StatusCode if c.value[0] == rule.grpc_code),
                            grpc.StatusCode.UNKNOWN)
                await context.abort(code, rule.message or "injected failure")
        if needs_working_token and self._auth_required():
            token = bearer_token(dict(metadata).get("authorization"))
            if token is None or not self.tokens.is_working_token(token):
                await context.abort(grpc.StatusCode.UNAUTHENTICATED,
                                    "invalid or expired working token")
        return metadata
