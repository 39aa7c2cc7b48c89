"""The installed package: `pip install .` puts the two extension shells and their shared core
library into site-packages without an `__init__.py` that would shadow the SDK's `vireocompute`.

Runs only where scripts/test.sh has just installed the build under test (VIREO_TEST_INSTALLED=1)."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("VIREO_TEST_INSTALLED") != "1",
                                reason="needs the package installed by scripts/test.sh")

PROBE = """
import json, os, sys, sysconfig
import vireocompute, vireocompute._native as native, _volume_native as volume
shared = [n for n in vars(volume) if not n.startswith("__")]
print(json.dumps({
    "namespace": getattr(vireocompute, "__file__", None) is None,
    "native": native.__file__,
    "volume": volume.__file__,
    "purelib": sysconfig.get_paths()["platlib"],
    "shared": shared,
    "same": all(getattr(native, n) is getattr(volume, n) for n in shared),
    "stubs": sorted(f for f in os.listdir(os.path.dirname(native.__file__)) if not f.endswith(".so")),
    "volume_stubs": sorted(os.listdir(os.path.join(os.path.dirname(volume.__file__), "_volume_native-stubs"))),
    "top_level_stub": os.path.exists(os.path.join(os.path.dirname(volume.__file__), "_volume_native.pyi")),
}))
"""


def test_installed_layout():
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd="/", capture_output=True, text=True,
                         check=True).stdout
    info = json.loads(out)
    assert info["namespace"], "vireocompute must stay a namespace package"
    assert info["native"].startswith(info["purelib"])
    assert os.path.dirname(info["volume"]) == info["purelib"]
    assert info["same"]
    assert "py.typed" in info["stubs"] and "_native.pyi" in info["stubs"]
    # A top-level module's stub is read only from a stub-only package.
    assert info["volume_stubs"] == ["__init__.pyi"] and not info["top_level_stub"]


def test_installed_stubs_resolve_under_mypy_strict(tmp_path):
    # Without the stubs, --strict reports the two imports as untyped; with them this checks clean.
    snippet = ("import _volume_native as vn\nimport vireocompute._native as native\n"
               "def cursor(client: vn.VolumeNativeClient) -> str:\n    return client.list_files('v')['next_cursor']\n"
               "def status(client: native.RemoteCallClient) -> str:\n    return client.poll_next('c')['status_name']\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                             "-c", snippet], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
