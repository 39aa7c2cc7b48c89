#!/usr/bin/env python3
"""Generates the Python protobuf and gRPC modules of protos/ into build/py_protos.

Test peers, the local platform and benchmarks import `vireo.runtime.v1...` from there. The output is
rebuilt only when a .proto is newer than it, and is swapped in atomically so concurrent runs never
see a half-written tree.

Usage: gen_py_protos.py [OUTPUT_DIR]    (prints the output directory)
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROTO_ROOT = ROOT / "protos"
DEFAULT_OUT = ROOT / "build" / "py_protos"


def _proto_files() -> list[Path]:
    return sorted(PROTO_ROOT.rglob("*.proto"))


def _is_fresh(out: Path, protos: list[Path]) -> bool:
    stamp = out / ".stamp"
    if not stamp.exists():
        return False
    listed = stamp.read_text().splitlines()
    if listed != [str(p.relative_to(PROTO_ROOT)) for p in protos]:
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
    args += [str(p) for p in protos]
    if protoc.main(args) != 0:
        shutil.rmtree(staging, ignore_errors=True)
        raise RuntimeError("protoc failed for " + " ".join(map(str, protos)))
    for directory, _, _ in os.walk(staging):  # make every level importable as a regular package
        Path(directory, "__init__.py").touch()
    (staging / ".stamp").write_text("".join(f"{p.relative_to(PROTO_ROOT)}\n" for p in protos))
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
