"""The `vireocompute._native` module frame: registration, exception types, error mapping, chunk
lists, module caching and the Ctrl-C behaviour of the blocking bridge."""

from __future__ import annotations

import os
import signal
import sys
import textwrap
import threading
import time

import pytest

import _vireo_testing as testing
import _volume_native
import vireocompute._native as native

from child_python import read_line, spawn_python

EXCEPTION_NAMES = [
    "RemoteCallStatusError",
    "RemoteCallUnavailableError",
    "RemoteCallNotFoundError",
    "RemoteCallTransportError",
]


def test_registration_order_and_names():
    names = [n for n in vars(native) if not n.startswith("__")]
    head = ["RemoteCallClient", "notebook_source_dependencies", *EXCEPTION_NAMES,
            "resolve_service_auth_context"]
    assert names[: len(head)] == head
    volume = ["VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles",
              "configure_volume_client_logging"]
    assert names[len(head):] == volume
    assert native.__name__ == "vireocompute._native"
    assert native.__doc__ == ""


@pytest.mark.parametrize("name", EXCEPTION_NAMES)
def test_exception_types_are_runtime_error_siblings(name):
    exc = getattr(native, name)
    assert exc.__bases__ == (RuntimeError,)
    assert f"{exc.__module__}.{exc.__qualname__}" == f"vireocompute._native.{name}"
    assert exc.__doc__ is None
    for other in EXCEPTION_NAMES:
        if other != name:
            assert not issubclass(exc, getattr(native, other))


def test_module_is_cached_per_process():
    del sys.modules["vireocompute._native"]
    try:
        import vireocompute._native as again
        assert again is native
    finally:
        sys.modules["vireocompute._native"] = native


def test_both_modules_share_the_core_library():
    # Both shells load one core library, so what one registers is the other's too.
    assert _volume_native.__name__ == "_volume_native"
    core = os.path.realpath(os.path.join(os.path.dirname(native.__file__), "..", "vireocompute_native.libs"))
    assert os.path.isdir(core)
    maps = open("/proc/self/maps").read()
    loaded = {line.split()[-1] for line in maps.splitlines() if "libvireo_native_core" in line}
    assert len(loaded) == 1, loaded
    for name in ("VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles",
                 "configure_volume_client_logging"):
        if hasattr(_volume_native, name):
            assert getattr(native, name) is getattr(_volume_native, name)


# (kind, payload, expected type, expected args)
ERROR_CASES = [
    ("status", (5, "no such call"), native.RemoteCallNotFoundError, ("no such call",)),
    ("status", (14, "down"), native.RemoteCallUnavailableError,
     ('gRPC status: status: Unavailable, message: "down", details: b"", metadata: MetadataMap { headers: {} }',)),
    ("status", (16, "working token not yet available"), native.RemoteCallStatusError,
     (16, "working token not yet available")),
    ("status", (3, 'bad "arg"'), native.RemoteCallStatusError, (3, 'bad "arg"')),
    ("transport", (0, "connection refused"), native.RemoteCallTransportError,
     ("transport error: connection refused",)),
    ("timeout", (30000,), RuntimeError, ("call timed out after 30s",)),
    ("timeout", (1500,), RuntimeError, ("call timed out after 1.5s",)),
    ("timeout", (250,), RuntimeError, ("call timed out after 250ms",)),
    ("invalid_endpoint", (0, "not a uri", "invalid authority"), RuntimeError,
     ("invalid endpoint URI `not a uri`: invalid authority",)),
    ("invalid_metadata_key", (0, "x-data-bin"), RuntimeError,
     ("invalid metadata key `x-data-bin`: invalid gRPC metadata key name",)),
    ("invalid_metadata_value", (0, "x-user"), RuntimeError,
     ("invalid metadata value for `x-user`: failed to parse metadata value",)),
    ("service_auth", (0, "token rejected"), RuntimeError, ("service auth error: token rejected",)),
    ("remote_call_failed", (0, "Remote call results have expired"), RuntimeError,
     ("remote call failed: Remote call results have expired",)),
    ("runtime", (0, "Resource temporarily unavailable (os error 11)"), RuntimeError,
     ("runtime error: Resource temporarily unavailable (os error 11)",)),
]


@pytest.mark.parametrize("kind,payload,exc_type,args", ERROR_CASES)
def test_to_py_err_mapping(kind, payload, exc_type, args):
    with pytest.raises(RuntimeError) as info:
        testing.raise_remote_call_error(kind, *payload)
    assert type(info.value) is exc_type
    assert info.value.args == args


def test_chunks_to_pylist_keeps_order_and_empty_chunks():
    assert testing.chunks_to_pylist([]) == []
    chunks = [b"a", b"", b"bc"]
    out = testing.chunks_to_pylist(chunks)
    assert out == chunks and all(type(c) is bytes for c in out)
    big = [bytes(range(256)) * 1000, b"x" * 10]
    assert testing.chunks_to_pylist(big) == big


def test_blocking_bridge_lets_other_threads_run():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        assert testing.blocking_sleep(200) is True
    finally:
        stop.set()
        t.join()
    assert len(ticks) >= 5  # the GIL was released during the wait


def test_blocking_bridge_from_worker_thread_runs_inline():
    results = []
    t = threading.Thread(target=lambda: results.append((testing.on_main_thread(), testing.blocking_sleep(10))))
    t.start()
    t.join()
    assert results == [(False, True)]
    assert testing.on_main_thread() is True


CTRL_C_CHILD = textwrap.dedent(
    """
    import sys, time
    import _vireo_testing as testing
    print("ready", flush=True)
    start = time.monotonic()
    try:
        testing.blocking_sleep(60_000)
        print("completed", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic() - start:.3f}", flush=True)
    """
)


def test_ctrl_c_interrupts_a_blocking_call_promptly():
    child = spawn_python(CTRL_C_CHILD)
    try:
        assert read_line(child).strip() == "ready"
        time.sleep(0.3)  # let it enter the blocking wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = read_line(child).strip()
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert line.startswith("interrupted"), line
    # The call would sleep a minute: ending within seconds shows the interrupt, with room for a
    # loaded machine. The latency itself is measured by bench/bench_interrupt.py.
    assert elapsed < 5.0, elapsed


# A Ctrl-C that lands as one blocking call finishes belongs to that call: it raises there, and must
# not linger to cancel the next call. Many rounds, since the leftover would race the next call.
LATE_SIGNAL_CHILD = textwrap.dedent(
    """
    import _vireo_testing as testing
    cancelled = 0
    for _ in range(300):
        try:
            testing.signal_at_the_end()
            print("no interrupt", flush=True)
        except KeyboardInterrupt:
            pass
        if not testing.blocking_sleep(3):
            cancelled += 1
    print("cancelled", cancelled, flush=True)
    """
)


def test_ctrl_c_at_the_end_of_a_call_does_not_cancel_the_next():
    child = spawn_python(LATE_SIGNAL_CHILD)
    out, _ = child.communicate(timeout=60)
    assert out.split() == ["cancelled", "0"], out


@pytest.mark.parametrize("module", ["vireocompute._native", "_volume_native"])
def test_sub_interpreter_import_is_refused(module):
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("legacy")
    try:
        failure = interpreters.run_string(interp, f"import {module}")
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert "sub-interpreters are not supported" in failure.msg
