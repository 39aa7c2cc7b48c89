"""Shared pytest set-up: generated protobuf modules for test peers, and the extension under test.

The extension is imported from wherever PYTHONPATH points (scripts/test.sh points it at the build
tree's site/ directory, which holds exactly the files that get installed, plus the test-only
`_vireo_testing` module).
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import gen_py_protos  # noqa: E402

sys.path.insert(0, str(gen_py_protos.generate()))
