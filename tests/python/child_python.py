"""Child Python processes for tests that signal a blocked call or need a fresh interpreter."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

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
