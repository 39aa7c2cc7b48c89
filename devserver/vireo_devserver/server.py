"""The local platform: every service on loopback, sharing one event loop.

gRPC (grpc.aio) serves the remote call services and the auth service; an aiohttp server serves
the volume service (Connect), who-am-i and the admin endpoint (/_admin); the object store
(/objects, signed URLs) has its own port and a lean HTTP/1.1 server built for bulk transfers.
State lives in the data directory: state.sqlite, objects/, and the URL signing key.
"""

from __future__ import annotations

import fcntl
import logging
import os
import shutil
import socket
import tempfile
from pathlib import Path

import grpc
from aiohttp import web

from . import protos
from .admin import AdminRoutes
from .config import MAX_INTENT_BYTES, ServerConfig
from .connect import ConnectService
from .db import Database
from .faults import FaultInjector, http_middleware
from .functions import FunctionRegistry
from .grpc_guard import GrpcGuard
from .identity import Identity, VolumeAuth
from .object_server import ObjectServer
from .object_store import ObjectStore
from .auth_service import AuthServicer
from .remote_calls import CallQueue, RemoteCallServicers
from .request_log import RequestLog
from .signing import UrlSigner
from .tokens import TokenAuthority
from .volume_service import SERVICE, VolumeService

log = logging.getLogger("vireo_devserver")

GRPC_MESSAGE_LIMIT = 256 * 1024 * 1024


class DataDirInUse(RuntimeError):
    pass


def _bind(host: str, port: int) -> tuple[socket.socket, str]:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    return sock, f"http://{host}:{sock.getsockname()[1]}"


class DevServer:
    def __init__(self, config: ServerConfig | None = None) -> None:
        self.config = config or ServerConfig()
        self.endpoints: dict | None = None
        self._owns_dir = False
        self._runner: web.AppRunner | None = None
        self._grpc: grpc.aio.Server | None = None
        self._lock_fd: int | None = None

    async def start(self) -> dict:
        cfg = self.config
        pb = protos.load()
        if cfg.data_dir is None:
            cfg.data_dir = Path(tempfile.mkdtemp(prefix="vireo-devserver-"))
            self._owns_dir = True
        data_dir = cfg.data_dir
        data_dir.mkdir(parents=True, exist_ok=True)
        self._lock_fd = os.open(data_dir / ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(self._lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._lock_fd)
            self._lock_fd = None
            raise DataDirInUse(f"data directory {data_dir} is in use by another server") from None

        self.db = Database(data_dir / "state.sqlite")
        self.store = ObjectStore(data_dir, direct_io=cfg.direct_io == "auto",
                                 buffers=cfg.object_buffers)
        self.faults = FaultInjector()
        self.faults.configure(dict(cfg.faults or {}, **{
            k: v for k, v in (("failure_rate", cfg.failure_rate), ("latency_ms", cfg.latency_ms),
                              ("seed", cfg.fault_seed)) if v}))
        self.request_log = RequestLog()
        self.tokens = TokenAuthority(cfg.exchange_tokens, cfg.working_token_lifetime_s,
                                     cfg.volume_tokens)
        self.identity = Identity(cfg.user, cfg.environment_id)

        http_sock, http_url = _bind(cfg.host, cfg.http_port)
        object_sock, object_url = _bind(cfg.host, cfg.object_port)
        secret = UrlSigner.load_or_create_secret(data_dir / "signing.key")
        self.signer = UrlSigner(secret, object_url, cfg.url_ttl_s)

        self.volume_auth = VolumeAuth(self.tokens, self.identity, self.request_log)
        connect = ConnectService(SERVICE, self.volume_auth.check, self.volume_auth.record)
        self.volumes = VolumeService(pb.volume, self.db, self.store, self.signer)
        self.volumes.register(connect)

        app = web.Application(client_max_size=MAX_INTENT_BYTES,
                              middlewares=[http_middleware(self.faults)])
        connect.add_to(app)
        app.router.add_get("/v1/who-am-i", self.volume_auth.who_am_i)
        app.router.add_get("/{prefix:.+}/v1/who-am-i", self.volume_auth.who_am_i)
        AdminRoutes(self).add_to(app)
        # Large reads let uploads arrive in few, big pieces. Bodies stay as sent: the Connect
        # layer undoes a Content-Encoding itself and answers an unknown one in its own terms.
        self._runner = web.AppRunner(app, access_log=None, read_bufsize=1 << 20,
                                     auto_decompress=False,
                                     handler_cancellation=False, shutdown_timeout=2.0)
        await self._runner.setup()
        await web.SockSite(self._runner, http_sock).start()
        self._objects = ObjectServer(self.store, self.db, self.signer, self.faults)
        await self._objects.start(object_sock)

        self.registry = FunctionRegistry(cfg.functions_module)
        self.queue = CallQueue(self.registry, cfg.queue_workers, cfg.result_ttl_s)
        guard = GrpcGuard(self.request_log, self.faults, self.tokens,
                          lambda: self.config.auth_required)
        self._grpc = grpc.aio.server(options=[
            ("grpc.max_receive_message_length", GRPC_MESSAGE_LIMIT),
            ("grpc.max_send_message_length", GRPC_MESSAGE_LIMIT),
            ("grpc.so_reuseport", 0),
        ])
        RemoteCallServicers(pb, self.queue, self.registry, guard).add_to(self._grpc)
        AuthServicer(pb, guard, lambda: self.identity.environment_id).add_to(self._grpc)
        grpc_port = self._grpc.add_insecure_port(f"{cfg.host}:{cfg.grpc_port}")
        await self._grpc.start()

        grpc_url = f"http://{cfg.host}:{grpc_port}"
        self.endpoints = {
            "grpc_endpoint": grpc_url,
            "grpc_address": f"{cfg.host}:{grpc_port}",
            "auth_endpoint": grpc_url,
            "volume_endpoint": http_url,
            "object_store": object_url + "/objects",
            "admin": http_url + "/_admin",
            "data_dir": str(data_dir),
            "pid": os.getpid(),
            "user": cfg.user,
            "environment_id": cfg.environment_id,
            "exchange_token": cfg.exchange_tokens[0] if cfg.exchange_tokens else "",
        }
        return self.endpoints

    async def stop(self) -> None:
        if self._grpc is not None:
            await self._grpc.stop(grace=0.5)
            self._grpc = None
        if getattr(self, "queue", None) is not None:
            await self.queue.close()
        if getattr(self, "_objects", None) is not None:
            await self._objects.close()
            self._objects = None
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        if getattr(self, "db", None) is not None:
            self.db.close()
        if getattr(self, "store", None) is not None:
            self.store.close()
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None
        if self._owns_dir and self.config.data_dir is not None:
            shutil.rmtree(self.config.data_dir, ignore_errors=True)
