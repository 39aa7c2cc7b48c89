"""Shared pytest set-up: generated protobuf modules for test peers, and the extension under test.

The extension is imported from wherever PYTHONPATH points (scripts/test.sh points it at the build
tree's site/ directory, which holds exactly the files that get installed, plus the test-only
`_vireo_testing` module).
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import gen_py_protos  # noqa: E402

# Regenerating loads grpc_tools' protoc, which carries its own copy of libprotobuf: in the same
# process as the extension (linked to the system libprotobuf) that crashes. So only the cheap
# freshness check runs here; generation, when needed, runs in a child process.
if not gen_py_protos._is_fresh(gen_py_protos.DEFAULT_OUT, gen_py_protos._proto_files()):
    subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_py_protos.py")], check=True,
                   stdout=subprocess.DEVNULL)
sys.path.insert(0, str(gen_py_protos.DEFAULT_OUT))
