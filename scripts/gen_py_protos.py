#!/usr/bin/env python3
"""Generates the Python protobuf, gRPC and Connect modules of protos/ into build/py_protos.

Test peers, the local platform and benchmarks import `vireo.runtime.v1...` from there. The Connect
modules (`..._connect.py`: a server application and clients of the `connectrpc` runtime, over the
same google.protobuf messages) come from the `protoc-gen-connectrpc` plugin and are generated when
it is installed (scripts/requirements-dev.txt has it). The output is rebuilt only when a .proto is
newer than it or the set of generators changed, and is swapped in atomically so concurrent runs
never see a half-written tree.

Usage: gen_py_protos.py [OUTPUT_DIR]    (prints the output directory)
"""

from __future__ import annotations

import importlib.metadata
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROTO_ROOT = ROOT / "protos"
DEFAULT_OUT = ROOT / "build" / "py_protos"


CONNECT_PLUGIN = "protoc-gen-connectrpc"


def _proto_files() -> list[Path]:
    return sorted(PROTO_ROOT.rglob("*.proto"))


def _connect_plugin() -> tuple[str, str] | None:
    """(path, version) of the Connect generator beside this interpreter (or on PATH), if any."""
    path = (shutil.which(CONNECT_PLUGIN, path=str(Path(sys.executable).parent))
            or shutil.which(CONNECT_PLUGIN))
    if path is None:
        return None
    try:
        return path, importlib.metadata.version(CONNECT_PLUGIN)
    except importlib.metadata.PackageNotFoundError:
        return path, "unknown"


def _stamp_lines(protos: list[Path]) -> list[str]:
    lines = [str(p.relative_to(PROTO_ROOT)) for p in protos]
    plugin = _connect_plugin()
    if plugin is not None:
        lines.append(f"+{CONNECT_PLUGIN} {plugin[1]}")
    return lines


def _is_fresh(out: Path, protos: list[Path]) -> bool:
    stamp = out / ".stamp"
    if not stamp.exists():
        return False
    if stamp.read_text().splitlines() != _stamp_lines(protos):
        return False
    built = stamp.stat().st_mtime
    return all(p.stat().st_mtime <= built for p in protos)


def generate(out: Path = DEFAULT_OUT) -> Path:
    """Makes sure `out` is current and returns it.

    grpc_tools' protoc carries its own copy of libprotobuf, which must never load into a process
    that also loads the extension (linked to the system libprotobuf): so only the freshness check
    runs here, and regeneration runs in a child process."""
    if not _is_fresh(out, _proto_files()):
        import subprocess

        subprocess.run([sys.executable, __file__, str(out)], check=True, stdout=subprocess.DEVNULL)
    return out


def _generate_here(out: Path) -> Path:
    from grpc_tools import protoc

    protos = _proto_files()
    if _is_fresh(out, protos):
        return out
    out.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".py_protos.", dir=out.parent))
    include = Path(protoc.__file__).parent / "_proto"
    args = ["protoc", f"-I{PROTO_ROOT}", f"-I{include}", f"--python_out={staging}",
            f"--pyi_out={staging}", f"--grpc_python_out={staging}"]
    plugin = _connect_plugin()
    if plugin is not None:
        # Connect code over the google.protobuf messages generated beside it.
        args += [f"--plugin=protoc-gen-connectrpc={plugin[0]}", f"--connectrpc_out={staging}",
                 "--connectrpc_opt=protobuf=google"]
    args += [str(p) for p in protos]
    if protoc.main(args) != 0:
        shutil.rmtree(staging, ignore_errors=True)
        raise RuntimeError("protoc failed for " + " ".join(map(str, protos)))
    for directory, _, _ in os.walk(staging):  # make every level importable as a regular package
        Path(directory, "__init__.py").touch()
    (staging / ".stamp").write_text("".join(f"{line}\n" for line in _stamp_lines(protos)))
    old = out.with_name(out.name + ".old")
    shutil.rmtree(old, ignore_errors=True)
    if out.exists():
        try:
            out.rename(old)
        except OSError:
            pass
    try:
        staging.rename(out)
    except OSError:
        # Another process swapped in its (identical) tree first.
        shutil.rmtree(staging, ignore_errors=True)
    shutil.rmtree(old, ignore_errors=True)
    return out


if __name__ == "__main__":
    print(_generate_here(Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUT))
