"""Starting the platform in a child process and talking to its admin endpoint.

    with launch(data_dir=path) as server:
        server["volume_endpoint"], server.grpc_endpoint
        server.set_faults({"rules": [{"route": "PUT /objects/*", "status": 503}]})
        server.restart()          # same data directory, new ports

The child prints its endpoints as one JSON line; `launch` waits for it (or for the child's early
exit, reported with the tail of its log) and `stop` ends it with SIGTERM, then SIGKILL.
"""

from __future__ import annotations

import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parent.parent  # the directory holding vireo_devserver/


class DevServerProcess:
    def __init__(self, data_dir: Path | None, args: list[str], python: str,
                 env: dict | None, startup_timeout: float) -> None:
        self.data_dir = data_dir
        self.args = list(args)
        self.python = python
        self.env = env
        self.startup_timeout = startup_timeout
        self.process: subprocess.Popen | None = None
        self.endpoints: dict = {}
        self.log_path: Path | None = None
        self._start()

    # -- lifecycle ----------------------------------------------------------------------------

    def _start(self) -> None:
        env = dict(os.environ if self.env is None else self.env)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(PACKAGE_DIR)] + [p for p in [env.get("PYTHONPATH", "")] if p])
        cmd = [self.python, "-m", "vireo_devserver", *self.args]
        if self.data_dir is not None:
            cmd += ["--data-dir", str(self.data_dir)]
        log = tempfile.NamedTemporaryFile(prefix="vireo-devserver-", suffix=".log", delete=False)
        self.log_path = Path(log.name)
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=log,
                                        stdin=subprocess.DEVNULL, env=env)
        log.close()
        line = self._first_line()
        self.endpoints = json.loads(line)

    def _first_line(self) -> str:
        assert self.process is not None and self.process.stdout is not None
        deadline = time.monotonic() + self.startup_timeout
        sel = selectors.DefaultSelector()
        sel.register(self.process.stdout, selectors.EVENT_READ)
        buf = b""
        try:
            while b"\n" not in buf:
                left = deadline - time.monotonic()
                if left <= 0:
                    self.stop()
                    raise RuntimeError(f"devserver did not start in {self.startup_timeout}s; "
                                       f"log: {self.log_tail()}")
                if sel.select(timeout=min(left, 0.2)):
                    piece = os.read(self.process.stdout.fileno(), 65536)
                    if not piece:
                        break
                    buf += piece
            if b"\n" not in buf:
                code = self.process.wait()
                raise RuntimeError(f"devserver exited with {code} before it started; "
                                   f"log: {self.log_tail()}")
        finally:
            sel.close()
        return buf.split(b"\n", 1)[0].decode()

    def log_tail(self, lines: int = 30) -> str:
        if self.log_path is None or not self.log_path.exists():
            return ""
        return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])

    def stop(self, timeout: float = 10.0) -> None:
        p = self.process
        if p is None:
            return
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p.stdout is not None:
            p.stdout.close()
        self.process = None
        if self.log_path is not None and not os.environ.get("VIREO_DEVSERVER_KEEP_LOGS"):
            self.log_path.unlink(missing_ok=True)

    def restart(self) -> dict:
        """Stops and starts again on the same data directory (which must then be given)."""
        if self.data_dir is None:
            raise RuntimeError("restart needs a server launched with a data directory")
        self.stop()
        self._start()
        return self.endpoints

    def __enter__(self) -> "DevServerProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- endpoints ----------------------------------------------------------------------------

    def __getitem__(self, key: str):
        return self.endpoints[key]

    def __getattr__(self, name: str):
        endpoints = self.__dict__.get("endpoints") or {}
        if name in endpoints:
            return endpoints[name]
        raise AttributeError(name)

    # -- admin --------------------------------------------------------------------------------

    def admin(self, method: str, path: str, body: dict | None = None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.endpoints["admin"] + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read() or b"null")

    def set_faults(self, config: dict) -> dict:
        return self.admin("PUT", "/faults", config)

    def add_faults(self, *rules: dict) -> dict:
        return self.admin("POST", "/faults", {"rules": list(rules)})

    def faults(self) -> dict:
        return self.admin("GET", "/faults")

    def clear_faults(self) -> dict:
        return self.admin("DELETE", "/faults")

    def requests(self, path: str | None = None) -> list[dict]:
        suffix = f"?path={urllib.request.quote(path)}" if path else ""
        return self.admin("GET", "/requests" + suffix)

    def clear_requests(self) -> None:
        self.admin("DELETE", "/requests")

    def settings(self, **changes) -> dict:
        return self.admin("PUT", "/settings", changes) if changes else self.admin("GET",
                                                                                  "/settings")


def launch(data_dir: Path | str | None = None, args: list[str] = (), python: str | None = None,
           env: dict | None = None, startup_timeout: float = 60.0) -> DevServerProcess:
    return DevServerProcess(Path(data_dir) if data_dir is not None else None, list(args),
                            python or sys.executable, env, startup_timeout)
