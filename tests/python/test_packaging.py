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
