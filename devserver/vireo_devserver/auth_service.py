"""The auth service: trades an exchange token for a short-lived working token."""

from __future__ import annotations

import grpc

from .grpc_guard import GrpcGuard
from .tokens import bearer_token


class AuthServicer:
    def __init__(self, protos, guard: GrpcGuard, environment_id) -> None:
        self.protos = protos
        self.guard = guard
        self._environment_id = environment_id  # callable

    def add_to(self, server: grpc.aio.Server) -> None:
        outer = self
        auth_pb = self.protos.auth

        class Auth(self.protos.auth_grpc.AuthServiceServicer):
            async def GetInternalWorkingToken(self, request, context):
                metadata = await outer.guard.enter(
                    context, "/vireo.server.v1.AuthService/GetInternalWorkingToken", False)
                token = bearer_token(dict(metadata).get("authorization"))
                if token is None or not outer.guard.tokens.is_exchange_token(token):
                    await context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid exchange token")
                working, expires = outer.guard.tokens.issue_working_token()
                resp = auth_pb.GetInternalWorkingTokenResponse(access_token=working)
                resp.expires_at.seconds = int(expires)
                resp.expires_at.nanos = int((expires - int(expires)) * 1e9)
                env = outer._environment_id()
                resp.environment_id_to_name[env] = env
                return resp

        self.protos.auth_grpc.add_AuthServiceServicer_to_server(Auth(), server)
