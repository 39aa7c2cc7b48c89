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
    # Each section is headed once, and every provoked error is caught and shown as expected.
    headings = [line for line in out.splitlines() if line.startswith("== ")]
    assert len(headings) == len(set(headings)) == 6, headings
    assert out.count("notebook source selection") == 1
    expected_errors = [line for line in out.splitlines() if "expected error" in line]
    assert len(expected_errors) == 4, expected_errors
    assert "expected error, the function failed: RuntimeError('remote call failed: the input was not valid')" in out
    assert re.search(r"expected error, no working token .*: RemoteCallStatusError\(16, '", out)
    assert re.search(r"expected error, the volume is gone: VolumeRpcError\('not_found', ", out)
    assert "expected error, a name no cell defines: ValueError(" in out
    assert "Traceback" not in out + result.stderr
    # The purge removes calls that were really waiting, and they end failed.
    assert "poll_next -> status 'pending'" in out
    assert "purge_function('repeat:2') -> 3" in out
    assert "poll_next of a purged call -> status 'failed', error_message 'remote call was purged from the queue'" in out
    assert "purge_all -> {'chunks:2': 1, 'echo': 2}" in out
    assert "'path': 'README.txt', 'size': 14" in out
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
    # The listing walks into directories and shows each file's mode in octal.
    listing = out.split("recursive listing")[1].split("re-upload")[0]
    assert re.search(r"\n    data/ +directory", listing) and re.search(r"\n    notes/ +directory", listing)
    assert re.search(r"\n    data/large\.bin +5242880 bytes  mode 0o644\n", listing)
    assert re.search(r"\n    data/numbers\.csv +\d+ bytes  mode 0o755\n", listing)
    assert re.search(r"\n    notes/todo\.txt +34 bytes  mode 0o600\n", listing)
    assert re.search(r"\n    notes/copy\.txt +34 bytes  mode 0o644\n", listing)
    assert re.search(r"re-upload unchanged: [1-9]\d* objects already stored, nothing transferred", out)
    assert "downloaded 7 files" in out and "byte for byte identical: True" in out
    assert out.rstrip().endswith("demo finished")
