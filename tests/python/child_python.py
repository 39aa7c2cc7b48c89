"""Child Python processes for tests that signal a blocked call or need a fresh interpreter."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

# A suite started as a background job of a non-interactive shell hands its children SIGINT
# ignored, and Python then leaves it ignored. Children that are sent Ctrl-C put the usual
# handler back first, so the tests do not depend on how the suite was launched.
_RESTORE_SIGINT = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def child_env() -> dict[str, str]:
    """This process's environment, with its import path, so the child finds the same modules."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def spawn_python(code: str, *args: str, **popen_kwargs) -> subprocess.Popen:
    """Starts `python -c code args...` with stdout as a text pipe and SIGINT's usual handler."""
    return subprocess.Popen([sys.executable, "-c", _RESTORE_SIGINT + code, *args], stdout=subprocess.PIPE,
                            text=True, env=child_env(), **popen_kwargs)


def run_python(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `python -c code` to completion and captures its output."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=child_env())


def read_line(child: subprocess.Popen, timeout: float = 60) -> str:
    """The child's next line of output. When none comes within `timeout` seconds the test fails at
    once, naming the processes still running under the child and what each waits in, instead of
    blocking until the suite's own timeout with nothing to show; those processes are killed."""
    lines: list[str] = []
    reader = threading.Thread(target=lambda: lines.append(child.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if lines:
        return lines[0]
    tree = _process_tree_states(child.pid)
    for pid, _ in reversed(tree):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    waiting = "; ".join(f"pid {pid}: {state}" for pid, state in tree)
    raise AssertionError(f"no line from the child within {timeout} s ({waiting})")


def _process_tree_states(root: int) -> list[tuple[int, str]]:
    """(pid, "<state> in <kernel wait channel>, <n> threads") for `root` and its descendants."""
    states, pending = [], [root]
    while pending:
        pid = pending.pop(0)
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            wchan = Path(f"/proc/{pid}/wchan").read_text() or "-"
            tasks = list(Path(f"/proc/{pid}/task").iterdir())
            children = [int(c) for t in tasks for c in (t / "children").read_text().split()]
        except OSError:
            continue
        states.append((pid, f"{fields[0]} in {wchan}, {len(tasks)} threads"))
        pending.extend(children)
    return states
