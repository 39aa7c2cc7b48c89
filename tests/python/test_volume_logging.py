"""The logging bridge: the volume library's records reach Python's `logging` only after
`configure_volume_client_logging`, under the configured logger name and level; a failing logging
call never reaches the caller; an interpreter exiting while threads still log neither hangs nor
crashes. Each scenario runs in a fresh interpreter, because the bridge is process-wide state."""

from __future__ import annotations

import json
import os
import textwrap

import pytest

import _vireo_volume_testing as testing
import _volume_native as vn

from child_python import run_python

ROOT = os.path.dirname(os.path.abspath(__file__))

PRELUDE = textwrap.dedent(
    """
    import json, logging, sys, threading
    sys.path[:0] = [{root!r}]
    import conftest  # generated protobuf modules on sys.path
    from connect_peer import ConnectPeer, Reply
    from vireo.volume.v2 import volume_pb2 as pb
    import _volume_native as vn

    records = []

    class Capture(logging.Handler):
        def emit(self, record):
            if record.name.startswith(("asyncio", "aiohttp")):  # the test peer's own records
                return
            records.append([record.name, record.levelname, record.getMessage(), record.threadName])

    root = logging.getLogger()
    root.addHandler(Capture())
    root.setLevel(logging.DEBUG)

    def take():
        taken = list(records)
        records.clear()
        return taken

    def report(stage, value):
        print(json.dumps([stage, value]), flush=True)

    peer = ConnectPeer().__enter__()
    peer.on("ListRefs", lambda r: Reply.message(pb.ListRefsResponse())
            if r.body == pb.ListRefsRequest(volume=pb.VolumeRef(name="ok")).SerializeToString()
            else Reply.error("not_found", "nope"))
    client = vn.VolumeNativeClient(peer.url, "t")

    def calls():
        client.list_refs("ok")
        try:
            client.list_refs("missing")
        except vn.VolumeRpcError:
            pass
    """
)


def run_scenario(body: str) -> dict:
    script = PRELUDE.format(root=ROOT) + textwrap.dedent(body)
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    stages = [json.loads(line) for line in done.stdout.splitlines()]
    return {stage: value for stage, value in stages}


OK_START = "rpc ListRefs start request_bytes=6"
MISSING_START = "rpc ListRefs start request_bytes=11"
OK_DONE = "rpc ListRefs ok response_bytes=0"
MISSING_FAILED = "rpc ListRefs failed request_bytes=11 error=not_found: nope"


def messages(records, name=None, level=None):
    return [m for n, lvl, m, _ in records if (name is None or n == name) and (level is None or lvl == level)]


def test_records_reach_logging_only_once_configured_and_follow_later_configuration():
    stages = run_scenario(
        """
        calls()
        report("unconfigured", take())
        report("first", vn.configure_volume_client_logging("debug"))
        calls()
        report("debug", take())
        report("second", vn.configure_volume_client_logging(" WARNING ", "custom.volumes"))
        calls()
        report("warning", take())
        try:
            vn.configure_volume_client_logging("verbose", "ignored.name")
        except ValueError as exc:
            report("invalid", str(exc))
        calls()
        report("after invalid", take())
        report("off", vn.configure_volume_client_logging("OFF"))
        calls()
        report("silenced", take())
        report("trace", vn.configure_volume_client_logging(level="trace"))
        calls()
        report("traced", take())
        """
    )
    assert stages["unconfigured"] == []
    assert stages["first"] is True
    debug = stages["debug"]
    assert {(n, lvl) for n, lvl, _, _ in debug} == {("vireo.volume.client", "DEBUG"), ("vireo.volume.client", "WARNING")}
    assert messages(debug, level="DEBUG") == [OK_START, OK_DONE, MISSING_START]
    assert messages(debug, level="WARNING") == [MISSING_FAILED]
    assert stages["second"] is False
    assert [r[:3] for r in stages["warning"]] == [["custom.volumes", "WARNING", MISSING_FAILED]]
    assert stages["invalid"] == "invalid log level: verbose"
    # The invalid call changed nothing: same level, same logger name.
    assert [r[:3] for r in stages["after invalid"]] == [["custom.volumes", "WARNING", MISSING_FAILED]]
    assert stages["off"] is False
    assert stages["silenced"] == []
    assert stages["trace"] is False
    traced = stages["traced"]
    # Trace-level filtering passes everything; the default logger name is restored by the call.
    assert messages(traced, "vireo.volume.client", "DEBUG") == [OK_START, OK_DONE, MISSING_START]
    assert messages(traced, "vireo.volume.client", "WARNING") == [MISSING_FAILED]


def test_records_from_worker_threads_and_failing_logging_calls():
    stages = run_scenario(
        """
        vn.configure_volume_client_logging("debug", "vols")
        worker = threading.Thread(target=calls, name="worker-1")
        worker.start(); worker.join()
        report("worker", take())

        class Explode(logging.Filter):
            def filter(self, record):
                raise RuntimeError("logging is broken")

        logging.getLogger("vols").addFilter(Explode())
        try:
            client.list_refs("ok")
            report("call with broken logging", "returned")
        except Exception as exc:
            report("call with broken logging", repr(exc))
        try:
            client.list_refs("missing")
        except vn.VolumeRpcError as exc:
            report("error with broken logging", list(exc.args))
        """
    )
    worker = stages["worker"]
    assert messages(worker, "vols") == [OK_START, OK_DONE, MISSING_START, MISSING_FAILED]
    assert {thread for *_, thread in worker} == {"worker-1"}  # logged on the calling Python thread
    assert stages["call with broken logging"] == "returned"
    assert stages["error with broken logging"] == ["not_found", "nope"]


@pytest.mark.parametrize("level", ["error", "off"])
def test_levels_below_a_record_filter_it_out(level):
    stages = run_scenario(
        f"""
        vn.configure_volume_client_logging({level!r})
        calls()
        report("records", take())
        """
    )
    assert stages["records"] == []


def test_interpreter_exit_while_threads_keep_logging_neither_hangs_nor_crashes():
    stages = run_scenario(
        """
        vn.configure_volume_client_logging("debug")
        started = threading.Event()

        def busy():
            while True:
                calls()
                started.set()

        for i in range(4):
            threading.Thread(target=busy, daemon=True).start()
        started.wait(30)
        report("exiting", len(take()) > 0)
        """
    )
    assert stages["exiting"] is True


# ---- level names and argument errors (in this process: none of these changes any state) ------

OFF, ERROR, WARN, INFO, DEBUG, TRACE = range(6)


@pytest.mark.parametrize("text,level", [
    ("off", OFF), ("none", OFF), ("Disabled", OFF), ("error", ERROR), ("ERROR", ERROR), ("warn", WARN),
    (" WARNING ", WARN), ("\tinfo\n", INFO), ("Debug", DEBUG), ("trace", TRACE),
    ("\u00a0debug\u3000", DEBUG), ("\u2028error\u0085", ERROR), ("\u00a0", None),
    ("\u0130nfo", None),
    ("", None), ("   ", None), ("verbose", None), ("inf", None), ("warnings", None), ("de bug", None),
])
def test_level_names(text, level):
    assert testing.parse_level_filter(text) == level


@pytest.mark.parametrize("args,exc_type,message", [
    (("verbose",), ValueError, "invalid log level: verbose"),
    ((" ",), ValueError, "invalid log level:  "),
    (("in\0fo",), ValueError, "invalid log level: in\0fo"),
    ((5,), TypeError, "argument 'level': 'int' object cannot be converted to 'PyString'"),
    (("info", None), TypeError, "argument 'logger_name': 'NoneType' object cannot be converted to 'PyString'"),
    (("info", "a", "b"), TypeError, "configure_volume_client_logging() takes from 0 to 2 positional arguments "
                                    "but 3 were given"),
])
def test_configure_argument_errors(args, exc_type, message):
    with pytest.raises(exc_type) as info:
        vn.configure_volume_client_logging(*args)
    assert str(info.value) == message


def test_a_handler_that_calls_the_client_on_the_main_thread_gets_its_answer():
    # A logging handler holds its lock while it emits. A call made from inside it, on the main
    # thread, must run there as well: run anywhere else, its own records would wait for that lock
    # while the handler waits for the call.
    stages = run_scenario(
        """
        class Reentrant(logging.Handler):
            busy = False

            def emit(self, record):
                if self.busy or record.getMessage() != "rpc ListRefs start request_bytes=6":
                    return
                self.busy = True
                try:
                    report("inner", client.list_refs("ok"))
                finally:
                    self.busy = False

        root.addHandler(Reentrant())
        vn.configure_volume_client_logging("debug")
        report("outer", client.list_refs("ok"))
        report("records", [m for n, lvl, m, _ in take()])
        """
    )
    assert stages["inner"] == []
    assert stages["outer"] == []
    assert stages["records"] == [OK_START, OK_START, OK_DONE, OK_DONE]
