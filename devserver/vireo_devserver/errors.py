"""Connect errors: the one error type of the HTTP services, and its JSON answer."""

from __future__ import annotations

import json

from aiohttp import web

# HTTP status of each Connect code. failed_precondition answers 412 so that a client which falls
# back to the status (when it cannot read the body) still lands on the same code.
HTTP_STATUS = {
    "canceled": 499,
    "unknown": 500,
    "invalid_argument": 400,
    "deadline_exceeded": 504,
    "not_found": 404,
    "already_exists": 409,
    "permission_denied": 403,
    "resource_exhausted": 429,
    "failed_precondition": 412,
    "aborted": 409,
    "out_of_range": 400,
    "unimplemented": 501,
    "internal": 500,
    "unavailable": 503,
    "data_loss": 500,
    "unauthenticated": 401,
}


class ConnectError(Exception):
    def __init__(self, code: str, message: str) -> None:
        assert code in HTTP_STATUS, code
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message

    @property
    def http_status(self) -> int:
        return HTTP_STATUS[self.code]


def error_response(code: str, message: str, status: int | None = None,
                   headers: dict | None = None) -> web.Response:
    # Text beyond ASCII travels as UTF-8, not as \u escapes: clients that read the message
    # without a JSON parser refuse escaped surrogate pairs, and would lose any message naming
    # something outside the Basic Multilingual Plane.
    body = json.dumps({"code": code, "message": message}, ensure_ascii=False).encode()
    return web.Response(status=status or HTTP_STATUS[code], body=body,
                        content_type="application/json", headers=headers)


def invalid(message: str) -> ConnectError:
    return ConnectError("invalid_argument", message)


def not_found(message: str) -> ConnectError:
    return ConnectError("not_found", message)


def precondition(message: str) -> ConnectError:
    return ConnectError("failed_precondition", message)
