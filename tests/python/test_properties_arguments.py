"""Generated hostile arguments for every public callable and constructor of both extension modules.

Each test runs one hypothesis property over a group of callables in a child interpreter (this
module imported there), so a crash or a hang fails that group's test with the call that caused it
instead of ending the suite. The arguments are wrong types, extreme ints, NUL bytes and lone
surrogates inside strings, subclasses of the built-in containers that override their protocols,
and objects whose conversion hooks (`__index__`, `__float__`, `__fspath__`, `__iter__`, `__len__`,
`__getitem__`, `__eq__`, `__call__`, `__bool__`, `__str__`) raise, or clear, grow or replace the
container they are being converted from (or close the client, or call it again). Every call must
return or raise one of the exception types the callable documents: TypeError, ValueError,
OverflowError, the module's RuntimeError family where it documents one, or the generated objects'
own exception propagating out of their hook. A SystemError anywhere in the chain, an exception
reported as unraisable, a call that outlives its watchdog or a dead child fails the group.

The groups: the RemoteCallClient constructor; its methods; the module functions (notebook analysis,
the service-auth environment, logging configuration followed by a call whose records it forwards);
the VolumeNativeClient constructor (followed by a call that makes it run the generated token
refresher), StagedFiles and PreparedFiles; the volume catalogue methods; the volume content methods;
and every callable that converts a container, with only mutating containers, so that path is
exercised densely rather than by chance.

Hypothesis generates recipes (plain data, readable in a failure report), and each call builds
fresh objects from them, so no reference held by hypothesis keeps a mutated container's items
alive: a conversion that read an item it did not own would read freed memory. The hooks act only
while the call runs, not while their containers are being built.

Network: remote calls go to a scripted loopback peer that answers at once, and the volume client
to a loopback HTTP peer that refuses every request with a Connect "not_found" at once (a closed
port would cost seconds of transport retries per call). Only IP-literal endpoints are ever
connected to, so nothing waits on name resolution.
"""

from __future__ import annotations

import collections
import dataclasses
import decimal
import faulthandler
import fractions
import gc
import io
import json
import logging
import math
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable

import pytest

from child_python import child_env

# --- what the tests run -------------------------------------------------------------------------

# Examples per group, and the per-call watchdog of the child (seconds). Each child ends in a few
# seconds on a 2-core machine; the watchdog only matters when a call hangs.
EXAMPLES = {
    "container_mutation": 400,
    "remote_constructor": 250,
    "remote_methods": 400,
    "module_functions": 250,
    "volume_objects": 250,
    "volume_catalogue": 400,
    "volume_content": 600,
}
WATCHDOG_SECONDS = 20
CHILD_TIMEOUT = 150



class _RefusingHandler(BaseHTTPRequestHandler):
    """Answers every request with a Connect error and closes the connection."""

    def _refuse(self) -> None:
        # The token "expired" is refused as unauthenticated, so the client calls its refresher.
        expired = self.headers.get("Authorization") == "Bearer expired"
        code, status = ("unauthenticated", 401) if expired else ("not_found", 404)
        body = b'{"code":"%s","message":"refused by the test peer"}' % code.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the call was cancelled (its timeout, or close()) and the client hung up
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = _refuse

    def log_message(self, *args) -> None:
        pass


@pytest.fixture(scope="module")
def endpoints():
    """The remote call peer and the refusing volume peer, as the child's endpoints."""
    # Imported here: the child imports this module and needs no gRPC peer of its own.
    from remote_call_peer import RemoteCallPeer

    remote = RemoteCallPeer()
    remote.start()
    volume = ThreadingHTTPServer(("127.0.0.1", 0), _RefusingHandler)
    serving = threading.Thread(target=volume.serve_forever, daemon=True)
    serving.start()
    yield {"remote": remote.endpoint, "volume": f"http://127.0.0.1:{volume.server_address[1]}"}
    volume.shutdown()
    serving.join()
    volume.server_close()
    remote.stop()


def run_group(group: str, tmp_path: Path, endpoints: dict[str, str]) -> dict:
    """Runs `group` in a child interpreter (cwd `tmp_path`) and returns its summary, failing the
    test with the child's report (and the call it was in) when it did not end cleanly."""
    code = (f"import {__name__} as properties\n"
            f"properties.child_main({group!r}, {EXAMPLES[group]!r}, {endpoints!r})\n")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_TIMEOUT,
                              env=child_env(), cwd=tmp_path)
    except subprocess.TimeoutExpired as expired:
        err = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else (expired.stderr or "")
        pytest.fail(f"{group}: the child hung; last calls:\n{last_calls(err)}")
    if done.returncode != 0:
        pytest.fail(f"{group}: the child exited with {done.returncode}; last calls:\n{last_calls(done.stderr)}\n"
                    f"--- stdout\n{done.stdout[-6000:]}\n--- stderr\n{done.stderr[-6000:]}")
    summary = json.loads(done.stdout.strip().splitlines()[-1])
    assert summary["group"] == group
    return summary


def last_calls(stderr: str, count: int = 2) -> str:
    return "\n".join(line for line in stderr.splitlines() if line.startswith("CALL "))[-count * 2500:] or "(none)"


def assert_covered(summary: dict, labels: list[str], reached: str = "returned") -> None:
    """Every callable of the group was called, and the group saw both refusals and calls that got
    past their arguments (`reached`: returned, or failed at the service)."""
    outcomes = summary["outcomes"]
    missing = [label for label in labels if label not in outcomes]
    assert not missing, f"never called: {missing}"
    seen = collections.Counter()
    for per_label in outcomes.values():
        seen.update(per_label)
    assert seen["TypeError"] > 0, seen
    assert seen[reached] > 0, seen


def assert_hooks_acted(summary: dict, actions: tuple[str, ...]) -> None:
    """The generated hooks ran each of `actions` while calls converted them (cleared, grew or
    replaced their containers, closed or re-entered the client)."""
    ran = summary["hook_actions"]
    missing = [action for action in actions if not ran.get(action)]
    assert not missing, f"never ran: {missing} ({ran})"


def test_remote_call_client_constructor(tmp_path, endpoints):
    summary = run_group("remote_constructor", tmp_path, endpoints)
    assert_covered(summary, ["RemoteCallClient"])
    assert summary["outcomes"]["RemoteCallClient"].get("returned", 0) > 0
    assert_hooks_acted(summary, ("clear", "grow", "replace"))


def test_remote_call_client_methods(tmp_path, endpoints):
    summary = run_group("remote_methods", tmp_path, endpoints)
    assert_covered(summary, list(REMOTE_METHOD_PARAMS))


def test_module_functions(tmp_path, endpoints):
    summary = run_group("module_functions", tmp_path, endpoints)
    assert_covered(summary, ["notebook_source_dependencies", "configure_volume_client_logging",
                             "resolve_service_auth_context"])


def test_volume_client_and_handles(tmp_path, endpoints):
    summary = run_group("volume_objects", tmp_path, endpoints)
    assert_covered(summary, ["VolumeNativeClient", "StagedFiles", "StagedFiles.extend", "PreparedFiles"])


def test_volume_catalogue_methods(tmp_path, endpoints):
    summary = run_group("volume_catalogue", tmp_path, endpoints)
    assert_covered(summary, list(VOLUME_CATALOGUE_PARAMS), reached="VolumeRpcError")


def test_volume_content_methods(tmp_path, endpoints):
    summary = run_group("volume_content", tmp_path, endpoints)
    assert_covered(summary, list(VOLUME_CONTENT_PARAMS), reached="VolumeRpcError")
    assert_hooks_acted(summary, ("clear", "grow", "replace"))


def test_containers_mutated_under_their_conversion(tmp_path, endpoints):
    summary = run_group("container_mutation", tmp_path, endpoints)
    assert_covered(summary, list(MUTATION_PARAMS))
    assert_hooks_acted(summary, ("clear", "grow", "replace", "shrink", "close", "reenter"))


# --- recipes ------------------------------------------------------------------------------------
# Everything below runs in the child.


class Hostile(Exception):
    """What the generated objects' own hooks raise; it may propagate, or become a TypeError."""


@dataclasses.dataclass(frozen=True)
class R:
    """A recipe for an object built fresh for each call. Values that are not recipes are used
    as they are (they are immutable)."""

    kind: str
    args: tuple = ()

    def __repr__(self) -> str:
        return f"{self.kind}{self.args!r}" if self.args else f"{self.kind}()"


RAISE = R("raise")  # a hook result: raise Hostile instead of returning

# While False, hooks return their result without acting (dicts are being built, reprs shown).
ARMED = [False]
# How often each action ran during calls, for the summary.
HOOK_ACTIONS: collections.Counter = collections.Counter()
# The client the current call runs on, for the "close" action.
CURRENT_CLIENT: list[Any] = [None]


def act(action: str, target: Any, grow_with: Callable[[], Any]) -> None:
    """Runs a hook's action on `target`, the container the hook's object sits in."""
    if not ARMED[0] or (action in ("close", "reenter") and CURRENT_CLIENT[0] is None):
        return
    HOOK_ACTIONS[action] += 1
    if action == "none":
        return
    # Disarmed while acting: changing a dict compares keys, which would run EqKey hooks again.
    ARMED[0] = False
    try:
        _act(action, target, grow_with)
    finally:
        ARMED[0] = True


def _act(action: str, target: Any, grow_with: Callable[[], Any]) -> None:
    if action == "raise":
        raise Hostile(f"hook refused ({action})")
    if action == "close":
        CURRENT_CLIENT[0].close()
        return
    if action == "reenter":
        # Another call on the same client from inside this one's conversion or callback.
        client = CURRENT_CLIENT[0]
        try:
            client.list_volumes(timeout=2) if hasattr(client, "list_volumes") else client.purge_all(timeout=2)
        except RuntimeError:
            pass  # the peer's refusal, or the client was closed
        return
    if action == "gc":
        gc.collect()
        return
    if isinstance(target, list):
        if action == "clear":
            list.clear(target)
        elif action == "grow":
            # Items that grow it again: a conversion that followed the live list would not end.
            list.extend(target, [grow_with() for _ in range(8)])
        elif action == "replace":
            target[:] = [object() for _ in range(len(target) + 1)]
        elif action == "shrink" and target:
            list.pop(target)
    elif isinstance(target, dict):
        if action == "clear":
            dict.clear(target)
        elif action == "grow":
            dict.update(target, {f"k{len(target)}_{i}": grow_with() for i in range(8)})
        elif action == "replace":
            for key in list(dict.keys(target)):
                dict.__setitem__(target, key, object())
        elif action == "shrink" and target:
            dict.popitem(target)


class _Hook:
    """Base of the objects with one conversion hook: it acts on `target`, then returns a fresh
    object built from `result` (or raises Hostile for RAISE)."""

    def __init__(self, action: str, result: Any, target: Any) -> None:
        self._action, self._result, self._target = action, result, target

    def _clone(self) -> "_Hook":
        return type(self)(self._action, self._result, self._target)

    def _run(self) -> Any:
        act(self._action, self._target, self._clone)
        if self._result == RAISE:
            raise Hostile("hook result")
        return make(self._result, None)


class IndexHook(_Hook):
    def __index__(self):
        return self._run()


class FloatHook(_Hook):
    def __float__(self):
        return self._run()


class FsPathHook(_Hook):
    def __fspath__(self):
        return self._run()


class IterHook(_Hook):
    def __iter__(self):
        value = self._run()
        return iter(value if isinstance(value, (list, tuple, str, bytes, dict)) else [value])


class LenHook(_Hook):
    def __len__(self):
        return self._run()


class GetItemHook(_Hook):
    """A sequence by the old protocol: item i of the result list, IndexError past its end."""

    def __getitem__(self, index):
        value = self._run()
        if isinstance(value, (list, tuple)):
            return value[index]
        if isinstance(index, int) and index > 3:
            raise IndexError(index)
        return value


class StrHook(_Hook):
    def __str__(self):
        return self._run()


class CallHook(_Hook):
    def __call__(self, *args, **kwargs):
        return self._run()


class BoolHook(_Hook):
    def __bool__(self):
        return self._run()


class EqKey(_Hook):
    """A dict key hashing like the text `result` names, whose __eq__ acts (and may raise)."""

    def __hash__(self):
        return hash(self._result if isinstance(self._result, str) else "mode")

    def __eq__(self, other):
        act(self._action, self._target, self._clone)
        return False


HOOKS = {"index": IndexHook, "float": FloatHook, "fspath": FsPathHook, "iter": IterHook, "len": LenHook,
         "getitem": GetItemHook, "str": StrHook, "call": CallHook, "bool": BoolHook, "eqkey": EqKey}


class ListSub(list):
    pass


class ListIterRaises(list):
    def __iter__(self):
        raise Hostile("__iter__")


class ListIterOther(list):
    """Iterates over other items than it holds (its items reversed, then junk)."""

    def __iter__(self):
        return iter([*reversed([item for item in list.__iter__(self)]), object()])


class ListIterMutates(list):
    """Iterating it first clears it, grows it or replaces its items (in turn, per iteration)."""

    _turn = 0

    def __iter__(self):
        ListIterMutates._turn += 1
        act(("clear", "grow", "replace")[ListIterMutates._turn % 3], self, object)
        return list.__iter__(self)


class ListLenLies(list):
    def __len__(self):
        return 10_000


class ListLenRaises(list):
    def __len__(self):
        raise Hostile("__len__")

    def __getitem__(self, index):
        raise Hostile("__getitem__")


class TupleSub(tuple):
    """Overrides what a converter reading the tuple's slots must not depend on."""

    def __getitem__(self, index):
        raise Hostile("__getitem__")

    def __len__(self):
        raise Hostile("__len__")

    def __iter__(self):
        raise Hostile("__iter__")


class DictSub(dict):
    """Overrides the mapping protocol; a converter that reads the dict's own items is unaffected."""

    def __getitem__(self, key):
        raise Hostile("__getitem__")

    def __iter__(self):
        raise Hostile("__iter__")

    def keys(self):
        raise Hostile("keys")

    def items(self):
        raise Hostile("items")

    def get(self, key, default=None):
        raise Hostile("get")

    def __len__(self):
        raise Hostile("__len__")


class StrSub(str):
    def __str__(self):
        raise Hostile("__str__")

    def __eq__(self, other):
        raise Hostile("__eq__")

    __hash__ = str.__hash__

    def __len__(self):
        raise Hostile("__len__")

    def __iter__(self):
        raise Hostile("__iter__")

    def encode(self, *args, **kwargs):
        raise Hostile("encode")


class KeywordSub(str):
    """A keyword name of a str subclass (Python accepts them in **kwargs)."""


class BytesSub(bytes):
    def __len__(self):
        raise Hostile("__len__")

    def __getitem__(self, index):
        raise Hostile("__getitem__")


class IntSub(int):
    def __index__(self):
        raise Hostile("__index__")

    def __int__(self):
        raise Hostile("__int__")


class FloatSub(float):
    def __float__(self):
        raise Hostile("__float__")


class OldSequence:
    """Iterable only through __getitem__ (IndexError past the end), with a __len__."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, index):
        return self._items[index]

    def __len__(self):
        return len(self._items)


LIST_TYPES = {"list": list, "ListSub": ListSub, "ListIterRaises": ListIterRaises, "ListIterOther": ListIterOther,
              "ListIterMutates": ListIterMutates,
              "ListLenLies": ListLenLies, "ListLenRaises": ListLenRaises}
DICT_TYPES = {"dict": dict, "DictSub": DictSub}

# Made by the child at start: a real PreparedFiles to pass around.
SHARED: dict[str, Any] = {}


def make(recipe: Any, target: Any) -> Any:
    """A fresh object from `recipe`; hooks inside act on `target`, their nearest enclosing list
    or dict (a tuple's items act on the tuple's container)."""
    if not isinstance(recipe, R):
        return recipe
    kind, args = recipe.kind, recipe.args
    if kind == "list":
        items, flavour = args
        container = LIST_TYPES[flavour]()
        list.extend(container, [make(item, container) for item in items])
        return container
    if kind == "tuple":
        items, flavour = args
        built = [make(item, target) for item in items]
        return TupleSub(built) if flavour == "TupleSub" else tuple(built)
    if kind == "dict":
        pairs, flavour = args
        container = DICT_TYPES[flavour]()
        for key, value in pairs:
            key = make(key, container)
            try:
                dict.__setitem__(container, key, make(value, container))
            except (TypeError, ValueError, Hostile):
                pass  # unhashable (a released view too), or its __eq__ refused an equal key: not a key
        return container
    if kind == "generator":
        items, raise_at = args

        def generate():
            for index, item in enumerate(items):
                if index == raise_at:
                    raise Hostile("generator")
                yield make(item, None)

        return generate()
    if kind == "old_sequence":
        return OldSequence([make(item, target) for item in args[0]])
    if kind == "hook":
        name, action, result = args
        return HOOKS[name](action, result, target)
    if kind == "str_sub":
        return StrSub(args[0])
    if kind == "keyword_sub":
        return KeywordSub(args[0])
    if kind == "bytes_sub":
        return BytesSub(args[0])
    if kind == "int_sub":
        return IntSub(args[0])
    if kind == "float_sub":
        return FloatSub(args[0])
    if kind == "bytearray":
        return bytearray(args[0])
    if kind == "memoryview":
        return memoryview(args[0])
    if kind == "released_view":
        view = memoryview(args[0])
        view.release()
        return view
    if kind == "set":
        return {1, 2}
    if kind == "object":
        return object()
    if kind == "path":
        return Path(args[0])
    if kind == "staged":
        import _volume_native

        return _volume_native.StagedFiles()
    if kind == "prepared":
        return SHARED["prepared"]
    if kind == "staged_target":
        return SHARED["staged_target"]
    if kind == "raise":
        raise Hostile("recipe")
    if kind == "returns":
        value = args[0]
        return lambda *a, **k: make(value, None)
    raise AssertionError(f"unknown recipe {recipe!r}")


# --- strategies ---------------------------------------------------------------------------------
# Built lazily in the child (hypothesis is imported there only).

EXTREME_INTS = [0, 1, -1, 2, 6, 7, 255, 256, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32 - 1, 2**32,
                2**53 + 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, -(2**64), 10**100, -(10**100)]
# Never absolute and never "..": a text used as a local path stays inside the child's directory.
HOSTILE_TEXTS = ["", "\x00", "a\x00b", "\ud800", "x\udc80y", "\udfff\ud800", "\U0010ffff", "é", "\u0301", "\n",
                 "a\r\nb", " ", "\t", "\x7f", "Content-Length", "transfer-encoding", "a b", "a:b", "source_code ",
                 "SOURCE_CODE", "off\x00", "x" * 3000, "\ufeff", "\u2028", "%s%n", "{}"]
BAD_ENDPOINTS = ["", "\x00", "\ud800", "http://", "https://", "unix:", "unix:\x00", "http://127.0.0.1:1\x00x",
                 "127.0.0.1:99999", "127.0.0.1:-1", "http://[::1", "http://[::1]:1", "ftp://127.0.0.1:1",
                 "http://127.0.0.1:1/path?q", "dns:///127.0.0.1:1", "ipv4:127.0.0.1:1", "127.0.0.1:1"]
NUMBER_TEXTS = ["1", "1.5", "nan"]
# Cells using the less common syntax, for the analysis after a successful parse.
NOTEBOOK_SYNTAX = [
    "match x:\n case [a, *b] if a: pass\n case {'k': v, **r}: pass\n case C(p=q) | D(): pass\n case _: y = 1",
    "type X[T] = list[T]", "def f[T: int, *Ts, **P](x: T) -> T: return x", "class C[T](B, metaclass=M):\n x: T",
    "async def f():\n [x async for x in y]\n async with a as (b, c): await z\n async for i in j: pass",
    "x = (y := 1)", "global x", "nonlocal x", "def g():\n nonlocal q", "del x, y[0], z.a",
    "try:\n pass\nexcept* E as e:\n pass", "lambda *a, k=1, **kw: (a, k, kw)", "@d(1)\n@e\nclass C: pass",
    "with (a as b, c as d): pass", "print(f'{x=}', f'{y!a:>{w}}')", "from . import x", "from .. a import b as c",
    "import a.b as c, d", "[*a, *b] = c", "x: 'int'", "def f(a, /, b, *, c): return a", "yield x",
    "return 1", "await x", "print(__class__)", "x = [i for i in range(3) if (j := i)]", "__debug__ = 1",
    "class C:\n def __init__(self): self.x = y\n @property\n def p(self): return z",
    "for x in y: pass\nelse: z = x", "while 1: break\nelse: pass", "assert x, y", "raise E from F",
    "x = 1; y = x; del y", "exec('z = 1')", "globals()['q'] = 1", "import *", "def f(): global z; z = 1",
]
ACTIONS = ["none", "raise", "clear", "grow", "replace", "shrink", "close", "reenter", "gc"]


def build_strategies(endpoints: dict[str, str]) -> dict[str, tuple[Any, Any]]:
    """kind -> (valid values, hostile values): strategies of recipes."""
    from hypothesis import strategies as st

    endpoint, volume_url = endpoints["remote"], endpoints["volume"]

    def recipe(kind, *args):
        return R(kind, tuple(args))

    def one_of(*options):
        return st.one_of(*[o if hasattr(o, "example") else st.just(o) for o in options])

    actions = st.sampled_from(ACTIONS)
    extreme_ints = st.sampled_from(EXTREME_INTS)
    texts = st.one_of(st.sampled_from(HOSTILE_TEXTS), st.text(max_size=6).map(lambda s: "q" + s),
                      st.sampled_from(HOSTILE_TEXTS).map(lambda s: recipe("str_sub", s)))
    results = st.one_of(st.just(RAISE), extreme_ints, st.sampled_from(["p", b"p", 0.5, None, "a\x00", "\ud800"]),
                        st.sampled_from([recipe("int_sub", 3), recipe("float_sub", 1.0), recipe("object")]))

    def hook(name, result=results):
        return st.builds(lambda a, r: recipe("hook", name, a, r), actions, result)

    def mutator(name, result):
        """A hook that changes its container (or closes the client) before it answers."""
        return st.builds(lambda a, r: recipe("hook", name, a, r),
                         st.sampled_from(["clear", "grow", "replace", "shrink", "close", "reenter"]), result)

    any_hook = st.sampled_from(sorted(HOOKS)).flatmap(hook)
    wrong = st.one_of(
        st.sampled_from([None, 0.5, math.nan, math.inf, -math.inf, -0.0, True, False, 0, -1, 2**64, 10**100, b"",
                         b"a\x00", "", "\x00", "\ud800", 1j, Ellipsis, frozenset({1}), (), ("a",),
                         decimal.Decimal("1.5"), fractions.Fraction(1, 3)]),
        st.sampled_from([recipe("bytearray", b"x"), recipe("memoryview", b"ab"), recipe("released_view", b"ab"),
                         recipe("set"), recipe("object"),
                         recipe("dict", (), "dict"), recipe("list", (), "list"), recipe("str_sub", "a"),
                         recipe("bytes_sub", b"a"), recipe("float_sub", 1.5), recipe("int_sub", 3),
                         recipe("staged"), recipe("prepared"), recipe("path", "q")]),
        any_hook)

    def containers(items, max_size=4, generators=True):
        """Lists (and subclasses), tuples, old-protocol sequences and generators of `items`."""
        listed = st.lists(items, max_size=max_size).map(tuple)
        options = [
            st.builds(lambda xs, f: recipe("list", xs, f), listed, st.sampled_from(sorted(LIST_TYPES))),
            st.builds(lambda xs, f: recipe("tuple", xs, f), listed, st.sampled_from(["tuple", "TupleSub"])),
            listed.map(lambda xs: recipe("old_sequence", xs)),
            hook("iter", listed.map(lambda xs: recipe("list", xs, "list"))),
            hook("getitem", listed.map(lambda xs: recipe("list", xs, "list"))),
        ]
        if generators:
            options.append(st.builds(lambda xs, at: recipe("generator", xs, at), listed, st.integers(-1, 3)))
        return st.one_of(*options)

    def plain_list(*items):
        return recipe("list", tuple(items), "list")

    def tuple_of(*items, flavour="tuple"):
        return recipe("tuple", tuple(items), flavour)

    def dicts(keys, values, max_size=4):
        pairs = st.lists(st.tuples(keys, values), max_size=max_size).map(tuple)
        return st.builds(lambda ps, f: recipe("dict", ps, f), pairs, st.sampled_from(sorted(DICT_TYPES)))

    def eq_keys(names):
        return st.builds(lambda a, n: recipe("hook", "eqkey", a, n), actions, st.sampled_from(names))

    ints = st.one_of(extreme_ints, st.integers(), hook("index"), st.sampled_from([1.0, "1", None, True]),
                     extreme_ints.map(lambda n: recipe("int_sub", n)))
    index_items = st.one_of(st.integers(0, 6), mutator("index", st.integers(0, 6)), ints)

    def pairs_of(texts_for_pair):
        """(str, str)-pair sequences with hostile items and shapes."""
        item = st.one_of(
            st.builds(lambda k, v: tuple_of(k, v), texts_for_pair, texts_for_pair),
            st.builds(lambda k, v: tuple_of(k, v), wrong, texts_for_pair),
            st.builds(lambda k, v, f: tuple_of(k, v, flavour=f), texts_for_pair, wrong,
                      st.sampled_from(["tuple", "TupleSub"])),
            st.sampled_from([tuple_of(), tuple_of("k"), tuple_of("k", "v", "w"), plain_list("k", "v")]),
            wrong)
        return one_of(containers(item), texts, wrong)

    # Upload sources: (path, content[, metadata]) items.
    metadata_keys = ["mode", "uid", "gid", "updated_at_ms"]
    metadata = one_of(
        None,
        dicts(one_of(st.sampled_from(metadata_keys + ["other", 1]), eq_keys(metadata_keys), texts),
              one_of(mutator("index", st.integers(0, 2**32 - 1)), ints, st.integers(0, 2**32 - 1), wrong)),
        wrong)
    content_bytes = st.one_of(
        st.sampled_from([b"hi", b"", recipe("bytearray", b"xy"), recipe("memoryview", b"mv"),
                         recipe("bytes_sub", b"sub")]),
        containers(index_items, generators=False))
    content = st.one_of(content_bytes, mutator("fspath", st.sampled_from(["missing", b"q", "\ud800"])), texts,
                        hook("fspath"), wrong)
    upload_item = st.one_of(
        st.builds(lambda p, c: tuple_of(p, c), one_of("a.txt", texts, wrong), content),
        st.builds(lambda p, c, m: tuple_of(p, c, m), one_of("b.txt", texts), content, metadata),
        st.builds(lambda c, m, f: tuple_of("c.txt", c, m, flavour=f), content_bytes, metadata,
                  st.sampled_from(["tuple", "TupleSub"])),
        hook("getitem", st.sampled_from([plain_list("d.txt", b"x"), RAISE, "p"])),
        mutator("getitem", st.sampled_from([plain_list("d.txt", b"x"), plain_list("e.txt", b"y", {"mode": 1})])),
        st.sampled_from([tuple_of(), tuple_of("e.txt"), plain_list("f.txt", b"x"), "gh"]),
        wrong)
    upload_source = one_of(containers(upload_item), containers(upload_item), hook("fspath"), texts, wrong)
    remote_item = st.one_of(
        st.builds(lambda p, u, n: tuple_of(p, u, n), one_of("r.bin", texts, wrong),
                  one_of(volume_url + "/o", texts, wrong), one_of(3, ints)),
        st.builds(lambda n, m: tuple_of("s.bin", volume_url + "/o", n, m), one_of(3, ints), metadata),
        st.sampled_from([tuple_of(), tuple_of("t.bin"), tuple_of("t.bin", volume_url)]),
        hook("getitem", st.sampled_from([plain_list("u.bin", volume_url, 1), RAISE])),
        wrong)
    remote_source = one_of(containers(remote_item), texts, wrong)

    upload_keys = ["chunk_size", "max_pack_bytes", "file_concurrency", "chunk_concurrency", "batch_size",
                   "max_chunk_retries", "max_rate_limit_retries", "max_commit_retries"]
    config_values = one_of(st.sampled_from([0, 1, 2, 1024]), mutator("index", st.sampled_from([1, 2**64])), ints,
                           wrong)

    def config(keys):
        key = one_of(st.sampled_from(keys), texts, eq_keys(keys), wrong)
        return one_of(dicts(key, config_values), wrong)

    resolve_keys = ["timeout_ms", "poll_interval_ms", "pending_replay_ms"]
    resolve_config = one_of(
        config(resolve_keys),
        dicts(one_of("upload", *resolve_keys), one_of(config(upload_keys), config_values)))

    removes = one_of(containers(st.one_of(
        st.builds(lambda p, r: tuple_of(p, r), one_of("a", texts, wrong), one_of(True, False, wrong, hook("bool"))),
        st.sampled_from([tuple_of(), tuple_of("a"), tuple_of("a", True, 1), plain_list("a", True)]),
        wrong)), wrong, texts)

    progress = one_of(hook("call", st.sampled_from([None, RAISE, "x", recipe("object")])),
                      st.sampled_from([recipe("returns", None), recipe("returns", RAISE)]), wrong)
    timeout = st.one_of(
        st.sampled_from([math.nan, math.inf, -math.inf, -1, -1e-300, -0.0, 0, 0.0, 1e-9, 1e300, 10**400, 2**63,
                         True, "1", None, decimal.Decimal("1"), fractions.Fraction(1, 2),
                         recipe("float_sub", math.nan), recipe("float_sub", 0.01), recipe("int_sub", 2**70),
                         recipe("int_sub", 0)]),
        hook("float"), hook("index"), mutator("float", st.sampled_from([0.5, 5.0])), wrong)
    local_path = one_of(texts, hook("fspath"), mutator("fspath", st.sampled_from(["out", b"out"])),
                        st.sampled_from([b"a\x00b", b"", b"\xff", recipe("bytes_sub", b"q")]),
                        wrong)
    sources = one_of(containers(st.one_of(
        st.sampled_from(["x = 1", "print(x)", "", "\x00", "x = '\ud800'", "(" * 300 + ")" * 300, "[" * 2000,
                         "def f(:", "\tif 1:\n  pass", "# coding: latin-1\nx = 'é'", "lambda: (yield)",
                         "".join(f"{' ' * i}if 1:\n" for i in range(120)), "f'{x!r:{y}}'", "x: int = 1", "\\"]),
        st.sampled_from(NOTEBOOK_SYNTAX),
        texts, wrong), max_size=5), texts, wrong)

    # Containers whose items (or whose own __iter__) change the container while it is converted,
    # with every other item well-formed, so the conversion gets to them.
    def mutating_list(items):
        return st.builds(lambda xs, f: recipe("list", tuple(xs), f), st.lists(items, min_size=1, max_size=6),
                         st.sampled_from(["list", "ListSub", "ListIterMutates"]))

    def mutating_dict(keys, values):
        pairs = st.lists(st.tuples(keys, values), min_size=1, max_size=4).map(tuple)
        return st.builds(lambda ps, f: recipe("dict", ps, f), pairs, st.sampled_from(sorted(DICT_TYPES)))

    small_index = st.one_of(st.integers(0, 6), mutator("index", st.integers(0, 6)))
    mutating_metadata = mutating_dict(one_of(st.sampled_from(metadata_keys), eq_keys(metadata_keys)),
                                      mutator("index", st.integers(0, 2**32 - 1)))
    mutating_content = st.one_of(mutating_list(st.one_of(st.integers(0, 255), mutator("index", st.integers(0, 255)))),
                                 mutator("fspath", st.sampled_from(["missing", b"missing"])), st.just(b"ok"))
    mutating_upload_item = st.one_of(
        st.builds(lambda c, m: tuple_of("m.txt", c, m), mutating_content, one_of(None, mutating_metadata)),
        mutator("getitem", st.sampled_from([plain_list("g.txt", b"x"), plain_list("h.txt", b"y", {"uid": 1})])))
    mutating_remote_item = st.builds(lambda n, m: tuple_of("r.bin", volume_url + "/o", n, m),
                                     mutator("index", st.integers(0, 9)), one_of(None, mutating_metadata))
    mutating_pairs = mutating_list(st.one_of(st.just(tuple_of("k", "v")), st.just(tuple_of("X-K", "v"))))

    def mutating_config(keys):
        return mutating_dict(one_of(st.sampled_from(keys), eq_keys(keys)), mutator("index", st.integers(1, 4)))

    mutation_kinds = {
        "permissions": mutating_list(small_index),
        "metadata": mutating_pairs,
        "headers": mutating_pairs,
        "upload_source": mutating_list(mutating_upload_item),
        "remote_source": mutating_list(mutating_remote_item),
        "removes": mutating_list(st.just(tuple_of("a", True))),
        "upload_config": mutating_config(upload_keys),
        "download_config": mutating_config(["chunk_concurrency", "max_chunk_retries"]),
        "resolve_config": mutating_dict(one_of("upload", *resolve_keys),
                                        one_of(mutating_config(upload_keys), mutator("index", st.integers(1, 4)))),
        "sources": mutating_list(st.sampled_from(["x = 1", "print(x)", "y = x"])),
    }

    flexible_texts = one_of(texts, wrong)
    kinds = {
        # kind: (valid, hostile)
        "str": (st.sampled_from(["f", "vol", "a/b.txt", "id"]), flexible_texts),
        "opt_str": (st.sampled_from([None, "c"]), flexible_texts),
        "bytes": (st.sampled_from([b"x", b""]), one_of(recipe("bytearray", b"x"), recipe("memoryview", b"x"),
                                                       recipe("bytes_sub", b"x"), "x", wrong)),
        "u64": (st.sampled_from([0, 1, 3, 50]), ints),
        "opt_u64": (st.sampled_from([None, 0, 7]), ints),
        "i32": (st.sampled_from([None, 0, 1, 10, -1]), ints),
        "opt_bool": (st.sampled_from([None, False, True]), one_of(0, 1, "true", hook("bool"), wrong)),
        "f64": (st.sampled_from([1.7, 2, 0.5, math.nan, -1.0]),
                one_of(hook("float"), hook("index"), 10**400, recipe("float_sub", 1.5), *NUMBER_TEXTS, wrong)),
        "timeout": (st.sampled_from([5.0, 5]), timeout),
        "metadata": (st.sampled_from([None, plain_list(), plain_list(tuple_of("k", "v"))]), pairs_of(texts)),
        "permissions": (st.sampled_from([None, plain_list(), plain_list(0, 1, 2)]),
                        one_of(containers(index_items), containers(mutator("index", st.integers(0, 6))), texts,
                               wrong)),
        "headers": (st.sampled_from([None, plain_list(tuple_of("X-Trace", "1"))]), pairs_of(texts)),
        "remote_endpoint": (st.just(endpoint),
                            one_of(st.sampled_from(BAD_ENDPOINTS), recipe("str_sub", endpoint), wrong)),
        "auth_text": (st.just(None), one_of(st.sampled_from(BAD_ENDPOINTS), wrong)),
        "volume_endpoint": (st.just(volume_url),
                            one_of(st.sampled_from(["", "\x00", "\ud800", "http://", "https://", "ftp://127.0.0.1:1",
                                                    "http://[::1", "unix:", volume_url + "\x00",
                                                    volume_url + "/a/../?q#f",
                                                    volume_url + "\r\n", volume_url.upper(), volume_url + "\ud800"]),
                                   recipe("str_sub", volume_url), flexible_texts)),
        "volume_type": (st.sampled_from([None, "source_code"]),
                        one_of(recipe("str_sub", "source_code"), flexible_texts)),
        "upload_source": (st.sampled_from([plain_list(tuple_of("a.txt", b"hi")), plain_list(),
                                           plain_list(tuple_of("b", plain_list(104, 105), {"mode": 0o644})),
                                           plain_list(tuple_of("c", recipe("bytearray", b"x"), None)), "tree"]),
                          upload_source),
        "remote_source": (st.sampled_from([plain_list(), plain_list(tuple_of("r", volume_url + "/o", 3))]),
                          remote_source),
        "upload_config": (st.sampled_from([None, {}, {"chunk_size": 1024, "file_concurrency": 1}]),
                          config(upload_keys)),
        "download_config": (st.sampled_from([None, {}, {"chunk_concurrency": 1}]),
                            config(["chunk_concurrency", "max_chunk_retries"])),
        "resolve_config": (st.sampled_from([None, {}, {"timeout_ms": 100, "upload": {}}]), resolve_config),
        "staged": (st.just(recipe("staged")), one_of(recipe("staged_target"), wrong)),
        "prepared": (st.just(recipe("prepared")), wrong),
        "removes": (st.sampled_from([plain_list(tuple_of("a", True))]), removes),
        "opt_removes": (st.sampled_from([None, plain_list(tuple_of("a", False))]), removes),
        "progress": (st.sampled_from([None, recipe("returns", None)]), progress),
        "local_path": (st.sampled_from(["out.bin", b"out.bin", recipe("path", "out")]), local_path),
        "any": (st.sampled_from([None]), wrong),
        "token": (st.sampled_from(["expired", "t"]), flexible_texts),
        "refresher": (st.sampled_from([None, recipe("returns", "fresh")]),
                      one_of(hook("call", st.sampled_from(["expired", "a\r\nX-Injected: 1", "\ud800", "", "x\x00", None,
                                                           RAISE, 5, recipe("str_sub", "fresh")])),
                             mutator("call", st.just("fresh")), wrong)),
        "level": (st.sampled_from(["info", " DEBUG ", "off", "Warning"]), flexible_texts),
        "sources": (st.sampled_from([plain_list("x = 1", "print(x)"), plain_list()]), sources),
    }
    # "mutating_<kind>": valid like <kind>, hostile only through mutation.
    for kind, strategy in mutation_kinds.items():
        kinds["mutating_" + kind] = (kinds[kind][0], strategy)
    return kinds


# --- the callables ------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class P:
    name: str
    kind: str
    required: bool = True
    keyword_only: bool = False


def opt(name: str, kind: str) -> P:
    return P(name, kind, required=False)


TIMEOUT = P("timeout", "timeout", required=False, keyword_only=True)
PROGRESS = P("progress", "progress", required=False, keyword_only=True)
EXIT_PARAMS = [P("exc_type", "any"), P("exc_value", "any"), P("traceback", "any")]

REMOTE_CONSTRUCTOR_PARAMS = [
    P("endpoint", "remote_endpoint"), opt("metadata", "metadata"), opt("use_tls", "opt_bool"),
    opt("initial_poll_delay_ms", "u64"), opt("max_poll_delay_ms", "u64"), opt("poll_backoff_multiplier", "f64"),
    opt("max_message_size", "opt_u64"), opt("auth_endpoint", "auth_text"), opt("exchange_token", "auth_text"),
    opt("requested_permissions", "permissions"), opt("auth_rpc_timeout_ms", "opt_u64"),
    opt("auth_retry_interval_ms", "opt_u64"),
]
REMOTE_METHOD_PARAMS = {
    "call_ipc": [P("name", "str"), P("input_ipc", "bytes"), opt("metadata", "metadata"), TIMEOUT],
    "enqueue": [P("name", "str"), P("input_ipc", "bytes"), opt("metadata", "metadata"), TIMEOUT],
    "poll_next": [P("call_id", "str"), opt("cursor", "opt_str"), opt("poll_count", "u64"), TIMEOUT],
    "get_result_chunks": [P("call_id", "str"), TIMEOUT],
    "purge_function": [P("function_name", "str"), TIMEOUT],
    "purge_all": [TIMEOUT],
    "close": [],
    "__enter__": [],
    "__exit__": EXIT_PARAMS,
}
VOLUME_CONSTRUCTOR_PARAMS = [
    P("endpoint", "volume_endpoint"), P("token", "token"), opt("env_id", "opt_str"), opt("commit_author", "opt_str"),
    opt("extra_headers", "headers"), opt("vireo_server", "opt_str"), opt("token_refresher", "refresher"),
]
VOLUME_CATALOGUE_PARAMS = {
    "create_volume": [P("name", "str"), opt("volume_type", "volume_type"), TIMEOUT],
    "delete_volume": [P("name", "str"), TIMEOUT],
    "get_volume": [P("name", "str"), opt("version_id", "opt_u64"), opt("ref_name", "opt_str"), TIMEOUT],
    "list_volumes": [opt("limit", "i32"), opt("cursor", "opt_str"), opt("name_prefix", "opt_str"),
                     opt("volume_kind", "i32"), TIMEOUT],
    "list_volume_versions": [P("name", "str"), opt("limit", "i32"), opt("cursor", "opt_str"),
                             opt("ref_name", "opt_str"), TIMEOUT],
    "create_ref": [P("volume", "str"), P("name", "str"), P("from_version_id", "u64"), TIMEOUT],
    "delete_ref": [P("volume", "str"), P("name", "str"), TIMEOUT],
    "list_refs": [P("volume", "str"), TIMEOUT],
    "list_files": [P("volume", "str"), opt("path", "opt_str"), opt("version_id", "opt_u64"), opt("ref_name", "opt_str"),
                   opt("limit", "i32"), opt("cursor", "opt_str"), TIMEOUT],
    "get_commit_status": [P("volume", "str"), P("commit_id", "str"), TIMEOUT],
}
VOLUME_CONTENT_PARAMS = {
    "upload": [P("volume", "str"), P("source", "upload_source"), opt("config", "upload_config"),
               opt("ref_name", "opt_str"), PROGRESS, TIMEOUT],
    "stage": [P("volume", "str"), P("source", "upload_source"), opt("config", "upload_config"), PROGRESS, TIMEOUT],
    "stage_remote": [P("volume", "str"), P("source", "remote_source"), opt("config", "upload_config"), PROGRESS,
                     TIMEOUT],
    "commit_staged": [P("volume", "str"), P("staged", "staged"), opt("commit_id", "opt_str"),
                      opt("max_commit_retries", "u64"), opt("ref_name", "opt_str"), TIMEOUT],
    "remove_files": [P("volume", "str"), P("paths", "removes"), opt("max_commit_retries", "u64"),
                     opt("ref_name", "opt_str"), TIMEOUT],
    "staged_intent": [P("volume", "str"), P("staged", "staged"), opt("ref_name", "opt_str"),
                      opt("removes", "opt_removes"), opt("volume_type", "volume_type"), TIMEOUT],
    "prepare_files": [P("source", "upload_source"), opt("ref_name", "opt_str"), TIMEOUT],
    "stage_prepared_files": [P("volume", "str"), P("prepared", "prepared"), opt("config", "upload_config"), PROGRESS,
                             TIMEOUT],
    "resolve_prepared_files": [P("volume", "str"), P("volume_kind", "volume_type"), P("prepared", "prepared"),
                               opt("config", "resolve_config"), PROGRESS, TIMEOUT],
    "download_bytes": [P("volume", "str"), P("path", "str"), opt("version_id", "opt_u64"),
                       opt("config", "download_config"), PROGRESS, TIMEOUT],
    "download_to_file": [P("volume", "str"), P("remote_path", "str"), P("local_path", "local_path"),
                         opt("version_id", "opt_u64"), opt("config", "download_config"), PROGRESS, TIMEOUT],
    "download_to_directory": [P("volume", "str"), P("local_dir", "local_path"), opt("version_id", "opt_u64"),
                              opt("config", "download_config"), PROGRESS, TIMEOUT],
    "close": [],
    "__enter__": [],
    "__exit__": EXIT_PARAMS,
}

# What each group may raise besides what the generated hooks raise themselves.
ARGUMENT_ERRORS = (TypeError, ValueError, OverflowError)
UNDOCUMENTED_RUNTIME_ERRORS = (NotImplementedError, RecursionError)


class ChildState:
    """The child's clients: one shared client per group, made again after a call closed it."""

    def __init__(self, endpoints: dict[str, str]) -> None:
        import _volume_native
        import vireocompute._native as native

        self.native, self.volume, self.endpoints = native, _volume_native, endpoints
        self._remote = None
        self._volume_client = None

    def remote_client(self):
        if self._remote is None or repr(self._remote).endswith("closed>"):
            self._remote = self.native.RemoteCallClient(self.endpoints["remote"])
        return self._remote

    def volume_client(self):
        if self._volume_client is None or repr(self._volume_client).endswith("closed>"):
            self._volume_client = self.volume.VolumeNativeClient(self.endpoints["volume"], "token")
        return self._volume_client


def construct_and_call(*args, **kwargs):
    """VolumeNativeClient(*args, **kwargs), then one call on it; returns the closed client."""
    import _volume_native

    client = _volume_native.VolumeNativeClient(*args, **kwargs)
    if repr(client) != f"<VolumeNativeClient endpoint={SHARED['volume_url']!r}>":
        # Only the refusing peer answers at once: anything else may wait on name resolution.
        client.close()
        return client
    CURRENT_CLIENT[0] = client
    try:
        client.list_volumes(timeout=2)
    except _volume_native.VolumeRpcError:
        pass
    finally:
        client.close()
    return client


def configure_and_log(*args, **kwargs):
    """configure_volume_client_logging(*args, **kwargs), then a call whose records (at every
    level up to debug) go through the configured logger name to Python's logging."""
    import _volume_native

    installed = _volume_native.configure_volume_client_logging(*args, **kwargs)
    client = _volume_native.VolumeNativeClient(SHARED["volume_url"], "t")
    try:
        client.upload("v", [("a.txt", b"x")], timeout=2)
    except _volume_native.VolumeRpcError:
        pass
    finally:
        client.close()
    return installed


def group_table(group: str, state: ChildState) -> dict[str, tuple[Callable[[], Callable], list[P], tuple]]:
    """label -> (the callable's factory, its parameters, the RuntimeError family it may raise)."""
    native, volume = state.native, state.volume
    runtime = (RuntimeError,)
    if group == "remote_constructor":
        return {"RemoteCallClient": (lambda: native.RemoteCallClient, REMOTE_CONSTRUCTOR_PARAMS, runtime)}
    if group == "remote_methods":
        return {name: ((lambda name=name: getattr(state.remote_client(), name)), params, runtime)
                for name, params in REMOTE_METHOD_PARAMS.items()}
    if group == "module_functions":
        return {
            "notebook_source_dependencies": (lambda: native.notebook_source_dependencies, [P("sources", "sources")],
                                             ()),
            "configure_volume_client_logging": (lambda: configure_and_log,
                                                [opt("level", "level"), opt("logger_name", "str")], ()),
            # Takes no arguments: every generated one is refused. The call strategy generates the
            # environment it reads (AUTH_VARIABLES) instead.
            "resolve_service_auth_context": (lambda: native.resolve_service_auth_context,
                                             [opt("unexpected", "any")], runtime),
        }
    if group == "volume_objects":
        return {
            # Constructed, then used once: the peer refuses the token "expired" as unauthenticated,
            # so the generated refresher is called (on a worker thread) and its answer converted.
            "VolumeNativeClient": (lambda: construct_and_call, VOLUME_CONSTRUCTOR_PARAMS, runtime),
            "StagedFiles": (lambda: volume.StagedFiles, [opt("unexpected", "any")], ()),
            "StagedFiles.extend": (lambda: SHARED["staged_target"].extend, [P("other", "staged")], runtime),
            "PreparedFiles": (lambda: volume.PreparedFiles, [opt("unexpected", "any")], ()),
        }
    if group == "volume_catalogue":
        return {name: ((lambda name=name: getattr(state.volume_client(), name)), params, runtime)
                for name, params in VOLUME_CATALOGUE_PARAMS.items()}
    if group == "volume_content":
        return {name: ((lambda name=name: getattr(state.volume_client(), name)), params, runtime)
                for name, params in VOLUME_CONTENT_PARAMS.items()}
    if group == "container_mutation":
        # Every callable that converts a container, with that container mutating under the
        # conversion and the other arguments valid.
        factories = {"RemoteCallClient": (lambda: native.RemoteCallClient, runtime),
                     "VolumeNativeClient": (lambda: construct_and_call, runtime),
                     "notebook_source_dependencies": (lambda: native.notebook_source_dependencies, ())}
        for name in REMOTE_METHOD_PARAMS:
            factories[name] = ((lambda name=name: getattr(state.remote_client(), name)), runtime)
        for name in VOLUME_CONTENT_PARAMS:
            factories[f"volume.{name}"] = ((lambda name=name: getattr(state.volume_client(), name)), runtime)
        return {label: (factories[label][0], params, factories[label][1]) for label, params in MUTATION_PARAMS.items()}
    raise AssertionError(group)


# Parameter kinds whose values are containers, converted item by item.
MUTABLE_KINDS = {"permissions": "permissions", "metadata": "metadata", "headers": "headers",
                 "upload_source": "upload_source", "remote_source": "remote_source", "removes": "removes",
                 "opt_removes": "removes", "upload_config": "upload_config", "download_config": "download_config",
                 "resolve_config": "resolve_config", "sources": "sources"}


def mutation_params() -> dict[str, list[P]]:
    """label -> parameters, for every callable with a container parameter: those parameters
    take mutating containers."""
    candidates = {"RemoteCallClient": REMOTE_CONSTRUCTOR_PARAMS, "VolumeNativeClient": VOLUME_CONSTRUCTOR_PARAMS,
                  "notebook_source_dependencies": [P("sources", "sources")], **REMOTE_METHOD_PARAMS,
                  **{f"volume.{name}": params for name, params in VOLUME_CONTENT_PARAMS.items()}}
    table = {}
    for label, params in candidates.items():
        mutated = [dataclasses.replace(p, kind="mutating_" + MUTABLE_KINDS[p.kind]) if p.kind in MUTABLE_KINDS else p
                   for p in params]
        if mutated != params:
            table[label] = mutated
    return table


MUTATION_PARAMS = mutation_params()

AUTH_VARIABLES = ["VIREO_REMOTE_AUTH_EXCHANGE_TOKEN", "VIREO_API_SERVER", "VIREO_ENVIRONMENT_ID", "VIREO_GRPC_ENGINE"]
# Values for those variables; "\udcff" reaches the environment as the byte 0xff (not UTF-8).
AUTH_VALUES = [None, "", "t", "http://127.0.0.1:1/", "https://h///", "\udcff", "a\udcffb", "é", "unix:/tmp/s",
               "127.0.0.1:1", "[::1]:5", "https://", "http://[", "///", "x" * 2000]


def call_strategy(table: dict, kinds: dict):
    """(label, positional recipes, keyword recipes, environment) for a callable of `table`:
    at most two arguments hostile, the others valid or omitted, laid out positionally up to a
    generated cut and by keyword after it, sometimes with an arity or keyword fault."""
    from hypothesis import strategies as st

    @st.composite
    def call(draw, label):
        params = table[label][1]
        names = [p.name for p in params]
        mutating = [p.name for p in params if p.kind.startswith("mutating_")]
        if mutating:
            hostile = draw(st.sets(st.sampled_from(mutating), min_size=1))
        elif names:
            count = min(draw(st.sampled_from([1, 1, 1, 2, 2, 0])), len(names))
            hostile = draw(st.sets(st.sampled_from(names), min_size=count, max_size=count))
        else:
            hostile = set()
        values = {}
        for p in params:
            valid, bad = kinds[p.kind]
            if p.name in hostile:
                values[p.name] = draw(bad)
            elif p.required or p.kind == "timeout" or draw(st.booleans()):
                values[p.name] = draw(valid)
        cut = draw(st.integers(0, len(params)))
        args, kwargs = [], []
        positional = True
        for index, p in enumerate(params):
            if p.name not in values:
                positional = False
                continue
            if positional and not p.keyword_only and index < cut:
                args.append(values[p.name])
            else:
                positional = False
                kwargs.append((p.name, values[p.name]))
        faults = [None] if mutating else [None] * 8 + ["extra_positional", "unknown_keyword", "duplicate", "missing"]
        fault = draw(st.sampled_from(faults))
        if fault == "extra_positional":
            args.append(draw(kinds["any"][1]))
        elif fault == "unknown_keyword":
            kwargs.append((draw(st.sampled_from(["nope", "\ud800", "", "a\x00b", R("keyword_sub", ("timeout",))])), 1))
        elif fault == "duplicate" and args:
            kwargs.append((params[0].name, args[0]))
        elif fault == "missing" and args:
            args.pop(0)
        elif fault == "missing" and kwargs:
            kwargs.pop(0)
        environment = ()
        if label == "resolve_service_auth_context":
            environment = tuple(draw(st.sampled_from(AUTH_VALUES)) for _ in AUTH_VARIABLES)
        return label, tuple(args), tuple(kwargs), environment

    return st.sampled_from(sorted(table)).flatmap(call)


def describe(call: tuple) -> str:
    text = repr(call)
    return text if len(text) < 2400 else text[:2400] + "..."


def check_outcome(label: str, error: BaseException | None, runtime: tuple) -> str:
    """The outcome's name; AssertionError for an exception the callable may not raise."""
    if error is None:
        return "returned"
    chained, seen = error, set()
    while chained is not None and id(chained) not in seen:
        seen.add(id(chained))
        assert not isinstance(chained, SystemError), f"{label}: SystemError in the chain: {chained!r}"
        chained = chained.__cause__ or chained.__context__
    allowed = isinstance(error, ARGUMENT_ERRORS + (Hostile,)) or (
        isinstance(error, runtime) and not isinstance(error, UNDOCUMENTED_RUNTIME_ERRORS))
    assert allowed, f"{label}: undocumented {type(error).__qualname__}: {error!r}"
    return type(error).__name__


def child_main(group: str, examples: int, endpoints: dict[str, str]) -> None:
    """Runs the property of `group` and prints a JSON summary (outcome counts per callable)."""
    from hypothesis import HealthCheck, given, settings

    faulthandler.enable()
    state = ChildState(endpoints)
    table = group_table(group, state)
    kinds = build_strategies(endpoints)
    os.makedirs("tree", exist_ok=True)
    Path("tree", "a.txt").write_bytes(b"tree file")
    SHARED["prepared"] = state.volume_client().prepare_files([("p.txt", b"prepared")])
    SHARED["staged_target"] = state.volume.StagedFiles()
    SHARED["volume_url"] = endpoints["volume"]
    # Records forwarded by configure_volume_client_logging are formatted, into memory.
    logging.basicConfig(level=logging.DEBUG, stream=io.StringIO())
    outcomes: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    unraisable: list[str] = []
    slowest: list[tuple[float, str]] = []  # the three slowest calls, for the summary
    sys.unraisablehook = lambda info: unraisable.append(
        f"{info.exc_type.__name__}: {info.exc_value!r} in {info.object!r}")

    def run_call(call):
        label, arg_recipes, kwarg_recipes, environment = call
        factory, _, runtime = table[label]
        for name, value in zip(AUTH_VARIABLES, environment):
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        target = factory()
        owner = getattr(target, "__self__", None)
        clients = (state.native.RemoteCallClient, state.volume.VolumeNativeClient)
        CURRENT_CLIENT[0] = owner if isinstance(owner, clients) else None
        args = [make(r, None) for r in arg_recipes]
        kwargs = {make(k, None): make(v, None) for k, v in kwarg_recipes}
        print("CALL", describe(call), file=sys.stderr, flush=True)
        error = result = None
        started = time.monotonic()
        faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
        ARMED[0] = True
        try:
            result = target(*args, **kwargs)
        except Exception as raised:
            error = raised
        finally:
            ARMED[0] = False
            faulthandler.cancel_dump_traceback_later()
        del args, kwargs
        slowest.append((round(time.monotonic() - started, 3), describe(call)[:300]))
        slowest[:] = sorted(slowest, reverse=True)[:3]
        outcome = check_outcome(label, error, runtime)
        outcomes[label][outcome] += 1
        if error is None:
            check_result(label, result)
        assert not unraisable, f"{label}: unraisable exceptions: {unraisable}"

    # Fixed cases first (every notebook syntax sample, alone and between other cells), then the
    # generated ones.
    if group == "module_functions":
        for cell in NOTEBOOK_SYNTAX:
            for cells in ([cell], ["x = 1", cell, "print(x)"], [cell, cell]):
                run_call(("notebook_source_dependencies", (R("list", (tuple(cells), "list")),), (), ()))
    settings(max_examples=examples, derandomize=True, deadline=None, database=None, print_blob=False,
             suppress_health_check=list(HealthCheck))(given(call_strategy(table, kinds))(run_call))()
    gc.collect()
    assert not unraisable, f"unraisable exceptions at the end: {unraisable}"
    print(json.dumps({"group": group, "outcomes": outcomes, "hook_actions": HOOK_ACTIONS,
                      "slowest": slowest}))


def check_result(label: str, result: Any) -> None:
    """What a call that returned gave back: the documented shapes, usable afterwards."""
    if label == "RemoteCallClient":
        assert repr(result).startswith("<RemoteCallClient endpoint=")
        result.close()
        assert repr(result).endswith("closed>")
    elif label == "VolumeNativeClient":
        assert repr(result).startswith("<VolumeNativeClient endpoint=") and repr(result).endswith(" closed>")
    elif label == "notebook_source_dependencies":
        assert isinstance(result, list) and all(isinstance(i, int) for i in result)
    elif label == "configure_volume_client_logging":
        assert isinstance(result, bool)
    elif label == "resolve_service_auth_context":
        assert result is None or set(result) == {"auth_endpoint", "exchange_token", "environment_id",
                                                 "requested_permissions", "grpc_engine"}
    elif label in ("StagedFiles", "PreparedFiles"):
        assert len(result) == 0
