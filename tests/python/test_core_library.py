"""Symbol hygiene of the built extension: the shared core library exports only what
src/python/export.h marks (the shells' entry points and the test hooks), none of its libraries'
symbols, and each extension shell exports only its PyInit function."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

import _volume_native
import vireocompute._native as native

pytestmark = pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")

LIBRARY_NAMESPACES = ("vireo::common::", "vireo::grpc_support::", "vireo::service_auth::",
                      "vireo::remote_call_client::", "vireo::notebook_analysis::", "vireo::volume_client::",
                      "vireo::volume_upload::", "vireo::volume_download::", "vireo::local_sync::",
                      "vireo::runtime::", "vireo::server::", "vireo::volume::v2::", "vireo::common::v1::")


def exported(path: Path) -> list[str]:
    """The demangled names of the symbols `path` defines in its dynamic symbol table."""
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", str(path)], capture_output=True, text=True,
                         check=True).stdout
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def core_library() -> Path:
    return Path(native.__file__).resolve().parent.parent / "vireocompute_native.libs" / "libvireo_native_core.so"


def test_the_core_exports_its_entry_points_and_nothing_of_its_libraries():
    names = exported(core_library())
    ours = [n for n in names if n.startswith("vireo::")]
    assert {"vireo::python::init_native_module()", "vireo::python::init_volume_native_module()"} <= set(ours)
    assert all(n.startswith("vireo::python::") for n in ours), ours
    assert not [n for n in names if n.startswith(LIBRARY_NAMESPACES)]
    # Library code compiled in C (the BLAKE3 sources) or linked from archives stays inside too.
    assert not [n for n in names if n.startswith(("blake3", "vireo_"))]
    # A handful of marked functions, against thousands were everything exported.
    assert len(ours) < 50, ours


@pytest.mark.parametrize("module, entry", [(native, "PyInit__native"), (_volume_native, "PyInit__volume_native")])
def test_each_shell_exports_only_its_init_function(module, entry):
    assert exported(Path(module.__file__)) == [entry]
