"""Access to the generated protobuf and gRPC modules of the platform schemas.

The modules live in build/py_protos of the repository and are produced by scripts/gen_py_protos.py,
which regenerates them only when a .proto is newer than the output. `load()` makes sure they are
current, puts their directory on sys.path and returns the modules the server needs.
"""

from __future__ import annotations

import importlib
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType


def repo_root() -> Path:
    """The repository holding protos/ and scripts/; VIREO_REPO_ROOT overrides the guess."""
    env = os.environ.get("VIREO_REPO_ROOT")
    if env:
        return Path(env).resolve()
    return Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class Protos:
    volume: ModuleType  # vireo.volume.v2 messages
    remote_call: ModuleType  # vireo.runtime.v1 messages
    remote_call_grpc: ModuleType
    error: ModuleType  # vireo.common.v1 messages
    auth: ModuleType  # vireo.server.v1 messages
    auth_grpc: ModuleType


_loaded: Protos | None = None


def ensure_generated() -> Path:
    """Regenerates the stubs when stale and returns their directory (already on sys.path)."""
    root = repo_root()
    out = os.environ.get("VIREO_PY_PROTOS")
    scripts = root / "scripts"
    if str(scripts) not in sys.path:
        sys.path.insert(0, str(scripts))
    import gen_py_protos  # the repository's generator; regenerates atomically when stale

    directory = gen_py_protos.generate(Path(out)) if out else gen_py_protos.generate()
    directory = Path(directory)
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    return directory


def load() -> Protos:
    global _loaded
    if _loaded is None:
        ensure_generated()
        _loaded = Protos(
            volume=importlib.import_module("vireo.volume.v2.volume_pb2"),
            remote_call=importlib.import_module("vireo.runtime.v1.remote_call_pb2"),
            remote_call_grpc=importlib.import_module("vireo.runtime.v1.remote_call_pb2_grpc"),
            error=importlib.import_module("vireo.common.v1.error_pb2"),
            auth=importlib.import_module("vireo.server.v1.auth_pb2"),
            auth_grpc=importlib.import_module("vireo.server.v1.auth_pb2_grpc"),
        )
    return _loaded
