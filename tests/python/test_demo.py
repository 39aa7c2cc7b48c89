"""The README's main job: the demo runs end to end against the local platform."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_demo_runs_against_the_local_platform(tmp_path):
    # The child runs elsewhere, so the extension under test must be found through absolute paths.
    pythonpath = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--data-dir", str(tmp_path)],
                            capture_output=True, text=True, timeout=240, cwd=tmp_path,
                            env={**os.environ, "PYTHONPATH": pythonpath})
    assert result.returncode == 0, result.stderr[-4000:]
    out = result.stdout
    assert "call_ipc('echo') -> [b'hello from the native core']" in out
    assert "get_result_chunks -> [b'abc', b'def', b'ghi']" in out
    assert "remote call failed: the input was not valid" in out
    assert "RemoteCallStatusError(16," in out
    assert "'path': 'README.txt', 'size': 14" in out
    assert "VolumeRpcError('not_found'" in out
    assert "[6] deploy" in out and "[1] skip" in out
    assert out.rstrip().endswith("demo finished")
