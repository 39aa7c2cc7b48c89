"""The README's main job: the demo runs end to end against the local platform."""

from __future__ import annotations

import os
import re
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
    # The directory tree: uploaded with a progress bar that ends full, committed, listed,
    # re-uploaded without a transfer, downloaded back identical.
    # (Text mode reads each in-place redraw, "\r", as a line of its own.)
    bars = {label: line for line in out.splitlines()
            for label in ("upload", "re-upload", "download") if line.startswith(f"  {label:9} [")}
    assert set(bars) == {"upload", "re-upload", "download"}, bars
    for label, last in bars.items():
        assert "[" + "#" * 30 + "] 7/7 files" in last, (label, last)
    assert "  commit: result 'committed'" in out
    assert "uploaded 7 files" in out and ", 0 objects already stored" in out
    assert "    data/large.bin" in out and "    notes/copy.txt" in out
    assert re.search(r"re-upload unchanged: [1-9]\d* objects already stored, nothing transferred", out)
    assert "downloaded 7 files" in out and "byte for byte identical: True" in out
    assert out.rstrip().endswith("demo finished")
