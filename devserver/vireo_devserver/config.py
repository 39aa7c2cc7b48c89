"""Settings of the local platform and their command-line form.

Every setting has a default that suits the demo and the test suites; the command line, the pytest
fixture and `DevServer(...)` all build a `ServerConfig`.
"""

from __future__ import annotations

import argparse
import ipaddress
import json
from dataclasses import dataclass, field
from pathlib import Path

MAX_OBJECT_BYTES = 64 * 1024 * 1024  # largest chunk or pack object the store accepts
MAX_INTENT_BYTES = 512 * 1024 * 1024  # uploaded commit-intent objects may be larger


@dataclass
class ServerConfig:
    # Where SQLite and the objects live; None means a temporary directory removed on stop.
    data_dir: Path | None = None
    host: str = "127.0.0.1"  # a loopback address
    grpc_port: int = 0  # 0 picks a free port
    http_port: int = 0
    object_port: int = 0

    # Identity reported by GET /v1/who-am-i.
    user: str = "dev-user"
    environment_id: str = "dev-env"

    # Bearer tokens the volume service accepts. Empty: any non-empty bearer token is accepted.
    # Unexpired working tokens issued by the auth service are accepted as well.
    volume_tokens: list[str] = field(default_factory=list)

    # Auth service: exchange tokens it trades, lifetime of the working tokens it issues, and
    # whether the remote call services demand a working token.
    exchange_tokens: list[str] = field(default_factory=lambda: ["dev-exchange-token"])
    working_token_lifetime_s: float = 3600.0
    auth_required: bool = False

    # Signed object-store URLs stay valid this long.
    url_ttl_s: float = 3600.0

    # Queued remote calls: concurrent workers and how long finished results are kept.
    queue_workers: int = 4
    result_ttl_s: float = 3600.0
    # Extra remote functions: "module:attribute" naming a dict of name -> function.
    functions_module: str | None = None

    # Fault injection at start (the admin endpoint can change it later).
    faults: dict | None = None
    failure_rate: float = 0.0
    latency_ms: float = 0.0
    fault_seed: int | None = None

    # "auto" writes objects with O_DIRECT where the file system supports it, "off" never.
    direct_io: str = "auto"
    log_level: str = "WARNING"
    # 4 MiB transfer buffers of the object store (its memory bound); raised to at least 1.
    object_buffers: int = 32

    def __post_init__(self) -> None:
        self.queue_workers = max(1, int(self.queue_workers))
        if self.data_dir is not None:
            self.data_dir = Path(self.data_dir)


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_args(argv: list[str] | None = None) -> ServerConfig:
    p = argparse.ArgumentParser(
        prog="python -m vireo_devserver",
        description="Runs the platform's services on loopback and prints their endpoints as one "
        "JSON line.",
    )
    p.add_argument("--data-dir", type=Path,
                   help="persistent state (default: a temporary directory)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--grpc-port", type=int, default=0)
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--object-port", type=int, default=0)
    p.add_argument("--user", default="dev-user")
    p.add_argument("--environment-id", default="dev-env")
    p.add_argument("--volume-token", action="append", default=[], dest="volume_tokens",
                   help="accepted volume bearer token (repeatable; default: any token)")
    p.add_argument("--exchange-token", action="append", default=None, dest="exchange_tokens",
                   help="accepted exchange token (repeatable; default: dev-exchange-token)")
    p.add_argument("--working-token-lifetime", type=float, default=3600.0,
                   dest="working_token_lifetime_s", help="seconds")
    p.add_argument("--auth-required", action="store_true",
                   help="remote call services demand an unexpired working token")
    p.add_argument("--url-ttl", type=float, default=3600.0, dest="url_ttl_s", help="seconds")
    p.add_argument("--queue-workers", type=int, default=4)
    p.add_argument("--result-ttl", type=float, default=3600.0, dest="result_ttl_s")
    p.add_argument("--functions-module", help="module:attribute with extra remote functions")
    p.add_argument("--faults", type=Path, help="JSON file with the initial fault configuration")
    p.add_argument("--failure-rate", type=float, default=0.0)
    p.add_argument("--latency-ms", type=float, default=0.0)
    p.add_argument("--fault-seed", type=int)
    p.add_argument("--direct-io", choices=["auto", "off"], default="auto")
    p.add_argument("--object-buffers", type=int, default=32,
                   help="4 MiB transfer buffers of the object store (bounds its memory)")
    p.add_argument("--log-level", default="WARNING",
                   choices=["DEBUG", "INFO", "WARNING", "ERROR"])
    a = p.parse_args(argv)
    if not _is_loopback(a.host):
        p.error(f"--host {a.host}: the platform listens on loopback addresses only")
    faults = json.loads(a.faults.read_text()) if a.faults else None
    return ServerConfig(
        data_dir=a.data_dir, host=a.host, grpc_port=a.grpc_port, http_port=a.http_port,
        object_port=a.object_port, user=a.user, environment_id=a.environment_id,
        volume_tokens=a.volume_tokens,
        exchange_tokens=a.exchange_tokens if a.exchange_tokens is not None
        else ["dev-exchange-token"],
        working_token_lifetime_s=a.working_token_lifetime_s, auth_required=a.auth_required,
        url_ttl_s=a.url_ttl_s, queue_workers=a.queue_workers, result_ttl_s=a.result_ttl_s,
        functions_module=a.functions_module, faults=faults, failure_rate=a.failure_rate,
        latency_ms=a.latency_ms, fault_seed=a.fault_seed, direct_io=a.direct_io,
        log_level=a.log_level, object_buffers=a.object_buffers,
    )
