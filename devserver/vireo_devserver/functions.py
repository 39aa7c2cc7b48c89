"""Remote functions the platform can run, looked up by name.

A call names a function as "<name>" or "<name>:<argument>". A function is an async generator
`fn(input: bytes, argument: str, context: CallContext)` that yields result chunks; raising
`FunctionFailure` fails the call with that message (and, for direct calls, that gRPC status).

Built-ins:
    echo              one chunk: the input
    empty             no result chunks at all
    chunks[:N]        the input split into N nearly equal chunks (default 3)
    sleep[:MS]        waits MS milliseconds (default 100), then echoes
    stream[:N[:MS]]   like chunks, with MS milliseconds (default 50) before each chunk
    repeat[:N]        one chunk: the input repeated N times (default 2)
    fail[:MESSAGE]    fails with MESSAGE (default "function failed")
    status:CODE[:MESSAGE]
                      fails with gRPC status CODE (an integer) and MESSAGE
    expire            a queued call ends as expired
    metadata          one chunk: JSON of the call's x-* and authorization headers (tokens shown
                      only as fingerprints)
"""

from __future__ import annotations

import asyncio
import importlib
import json
from dataclasses import dataclass, field
from typing import AsyncIterator, Callable

import grpc

from .request_log import describe_authorization


class FunctionFailure(Exception):
    def __init__(self, message: str, code: grpc.StatusCode = grpc.StatusCode.INTERNAL) -> None:
        super().__init__(message)
        self.message = message
        self.code = code


class CallExpired(Exception):
    """Ends a queued call as expired."""


@dataclass
class CallContext:
    metadata: list[tuple[str, str]] = field(default_factory=list)


Function = Callable[[bytes, str, CallContext], AsyncIterator[bytes]]


def _int_arg(argument: str, default: int, name: str) -> int:
    if not argument:
        return default
    try:
        return int(argument)
    except ValueError:
        raise FunctionFailure(f"{name}: argument must be an integer",
                              grpc.StatusCode.INVALID_ARGUMENT) from None


def split_evenly(data: bytes, n: int) -> list[bytes]:
    n = max(1, n)
    base, extra = divmod(len(data), n)
    out, pos = [], 0
    for i in range(n):
        size = base + (1 if i < extra else 0)
        out.append(data[pos:pos + size])
        pos += size
    return out


async def echo(data: bytes, argument: str, ctx: CallContext):
    yield data


async def empty(data: bytes, argument: str, ctx: CallContext):
    return
    yield b""  # pragma: no cover - makes this an async generator


async def chunks(data: bytes, argument: str, ctx: CallContext):
    for piece in split_evenly(data, _int_arg(argument, 3, "chunks")):
        yield piece


async def sleep(data: bytes, argument: str, ctx: CallContext):
    await asyncio.sleep(_int_arg(argument, 100, "sleep") / 1000.0)
    yield data


async def stream(data: bytes, argument: str, ctx: CallContext):
    count, _, pause = argument.partition(":")
    delay = _int_arg(pause, 50, "stream") / 1000.0
    for piece in split_evenly(data, _int_arg(count, 3, "stream")):
        await asyncio.sleep(delay)
        yield piece


async def repeat(data: bytes, argument: str, ctx: CallContext):
    yield data * max(0, _int_arg(argument, 2, "repeat"))


async def fail(data: bytes, argument: str, ctx: CallContext):
    raise FunctionFailure(argument or "function failed")
    yield b""  # pragma: no cover - makes this an async generator


async def status(data: bytes, argument: str, ctx: CallContext):
    code_text, _, message = argument.partition(":")
    try:
        code = next(c for c in grpc.StatusCode if c.value[0] == int(code_text))
    except (ValueError, StopIteration):
        raise FunctionFailure(f"status: unknown gRPC code {code_text!r}",
                              grpc.StatusCode.INVALID_ARGUMENT) from None
    raise FunctionFailure(message or f"status {code.name}", code)
    yield b""  # pragma: no cover


async def expire(data: bytes, argument: str, ctx: CallContext):
    raise CallExpired()
    yield b""  # pragma: no cover


async def metadata(data: bytes, argument: str, ctx: CallContext):
    shown: dict[str, object] = {}
    for key, value in ctx.metadata:
        if key == "authorization":
            shown[key] = describe_authorization(value)
        elif key.startswith("x-"):
            shown[key] = value
    yield json.dumps(shown, sort_keys=True).encode()


BUILTINS: dict[str, Function] = {
    "echo": echo, "empty": empty, "chunks": chunks, "sleep": sleep, "stream": stream,
    "repeat": repeat, "fail": fail, "status": status, "expire": expire, "metadata": metadata,
}


class FunctionRegistry:
    def __init__(self, extra_module: str | None = None) -> None:
        self._functions: dict[str, Function] = dict(BUILTINS)
        if extra_module:
            module_name, _, attribute = extra_module.partition(":")
            extra = getattr(importlib.import_module(module_name), attribute or "FUNCTIONS")
            self._functions.update(extra)

    def register(self, name: str, fn: Function) -> None:
        self._functions[name] = fn

    def lookup(self, call_name: str) -> tuple[Function, str] | None:
        name, _, argument = call_name.partition(":")
        fn = self._functions.get(name)
        return (fn, argument) if fn is not None else None
