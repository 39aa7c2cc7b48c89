"""The release wheel of scripts/build_wheel.sh: built from the sdist and repaired by auditwheel, it
installs into a fresh virtual environment and works there without the system's gRPC, protobuf,
abseil or libcurl.

The proof runs a child interpreter of that environment in a private mount namespace where every
system copy of a library the wheel vendors (and every gRPC, protobuf, abseil and libcurl library of
the system) reads as an empty file, so that resolving one of them instead of the wheel's copy fails
to load. The child also reports its memory map: every shared object it mapped after importing the
modules comes from the wheel or from the manylinux policy's allowed set. Where no mount namespace
can be made, the memory map alone stands as the proof.

The wheel is built once per source state (the script keeps it in build/wheel/cache/), so only a
change of the sources pays for a build."""

from __future__ import annotations

import glob
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOLS_DIR = os.path.dirname(sys.executable)
MISSING_TOOLS = [name for name, present in [
    ("auditwheel", importlib.util.find_spec("auditwheel") is not None),
    ("build", importlib.util.find_spec("build") is not None),
    ("patchelf", shutil.which("patchelf", path=TOOLS_DIR + os.pathsep + os.environ.get("PATH", "")) is not None),
] if not present]

pytestmark = pytest.mark.skipif(
    bool(MISSING_TOOLS),
    reason=f"the wheel tools {', '.join(MISSING_TOOLS)} are not installed for {sys.executable} "
           "(scripts/setup.sh installs them from scripts/requirements-dev.txt)")

LIBS_DIR = "vireocompute_native.libs"
# A vendored copy of the system's file <stem>.<rest> is named <stem>-<8 hex digits of its hash>.<rest>.
VENDORED = re.compile(r"^(?P<stem>lib[^.]+)-[0-9a-f]{8}\.(?P<rest>.+)$")
# The families that must never come from the system, whatever auditwheel decided.
SYSTEM_FAMILIES = ("libgrpc", "libgpr", "libprotobuf", "libabsl_", "libcurl", "libupb", "libaddress_sorting")
SYSTEM_LIB_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib", "/lib")

CHILD = r"""
import json, os, sys

def mapped():
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and ".so" in fields[5]:
                paths.add(fields[5].strip())
    return paths

request = json.loads(sys.argv[1])
before = mapped()
import vireocompute._native as native
import _volume_native as volume

shared = sorted(n for n in vars(volume) if not n.startswith("__"))
same = [n for n in shared if getattr(native, n, None) is getattr(volume, n)]

chunks = native.RemoteCallClient(request["grpc_endpoint"]).call_ipc("echo", b"from the wheel")

client = volume.VolumeNativeClient(request["volume_endpoint"], "test-token")
data = os.urandom(300_000)
client.upload(request["volume"], [("wheel/data.bin", data), ("wheel/empty", b"")])
round_trip = (client.download_bytes(request["volume"], "wheel/data.bin") == data
              and client.download_bytes(request["volume"], "wheel/empty") == b"")

masked = {}
for path in request["masked_probe"]:
    with open(path, "rb") as f:
        masked[path] = len(f.read(16))

print(json.dumps({
    "native": native.__file__,
    "volume": volume.__file__,
    "shared": shared,
    "same": same,
    "volume_client_shared": native.VolumeNativeClient is volume.VolumeNativeClient,
    "chunks": [c.decode() for c in chunks],
    "round_trip": round_trip,
    "masked": masked,
    "before": sorted(before),
    "after": sorted(mapped()),
}))
"""


def manylinux_whitelist(tag: str) -> set[str]:
    """The shared libraries the wheel's manylinux policy lets it take from the system."""
    import auditwheel
    policies = json.loads((Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
    name = re.search(r"(manylinux_\d+_\d+)_", tag).group(1)
    (policy,) = [p for p in policies if p["name"] == name]
    return set(policy["lib_whitelist"])


def original_name(vendored: str) -> str:
    """The name of the system's file that `vendored` is a copy of."""
    match = VENDORED.match(vendored)
    assert match, f"{vendored} does not carry a mangled name"
    return match["stem"] + "." + match["rest"]


def system_files(names: set[str]) -> set[str]:
    """The real files (links resolved) of the system's libraries `names`."""
    return {os.path.realpath(os.path.join(directory, name))
            for directory in SYSTEM_LIB_DIRS for name in names if os.path.exists(os.path.join(directory, name))}


def system_copies(names: set[str]) -> list[str]:
    """The real files of the system's libraries `names` and of the families never to be used."""
    files = system_files(names)
    for directory in SYSTEM_LIB_DIRS:
        for family in SYSTEM_FAMILIES:
            files.update(os.path.realpath(p) for p in glob.glob(os.path.join(directory, family + "*.so*")))
    return sorted(f for f in files if os.path.isfile(f))


def clean_env(*drop: str) -> dict[str, str]:
    """This process's environment without its import path and without a sanitizer preload (the
    suite may run under one; the build tools and the wheel's own interpreter must not)."""
    dropped = {"PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", *drop}
    return {k: v for k, v in os.environ.items() if k not in dropped}


def can_mask() -> bool:
    probe = subprocess.run(["unshare", "--mount", "--map-root-user", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    result = subprocess.run(["bash", str(ROOT / "scripts" / "build_wheel.sh"), "--out", str(out),
                             "--python", sys.executable], capture_output=True, text=True, cwd=ROOT,
                            env=clean_env("VIREO_BUILD_TESTS", "VIREO_SANITIZE"))
    assert result.returncode == 0, result.stderr[-6000:]
    path = Path(result.stdout.strip().splitlines()[-1])
    assert path.is_file() and path.parent == out
    return path


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory) -> Path:
    """A fresh virtual environment with the wheel and nothing else; returns its interpreter."""
    home = tmp_path_factory.mktemp("wheel-venv")
    venv.create(home, with_pip=False)
    python = home / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index", "--no-deps",
                    "-q", str(wheel)], check=True, capture_output=True, env=clean_env())
    return python


@pytest.mark.timeout(3600)
def test_the_wheel_is_manylinux_and_carries_its_libraries(wheel):
    tag = wheel.name.removesuffix(".whl").split("-")[-1]
    assert re.fullmatch(r"manylinux_2_\d+_x86_64", tag), wheel.name
    show = json.loads(subprocess.run([sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)],
                                     capture_output=True, text=True, check=True).stdout)
    assert show["overall_tag"] == tag
    assert show["external_libs"] == {}

    names = zipfile.ZipFile(wheel).namelist()
    vendored = sorted(os.path.basename(n) for n in names if n.startswith(LIBS_DIR + "/") and ".so" in n)
    assert "libvireo_native_core.so" in vendored
    vendored.remove("libvireo_native_core.so")
    stems = {VENDORED.match(v)["stem"] for v in vendored if VENDORED.match(v)}
    for family in ("libgrpc++", "libgrpc", "libgpr", "libprotobuf", "libcurl", "libabsl_base", "libssl", "libcrypto"):
        assert family in stems, f"{family} is not vendored: {vendored}"
    # Every copy has a mangled name: none can be mistaken for a system library of the same name.
    for name in vendored:
        original_name(name)
    # No copy keeps debug information.
    from elftools.elf.elffile import ELFFile  # auditwheel's own ELF reader
    with zipfile.ZipFile(wheel) as zipped:
        for name in names:
            if name.startswith(LIBS_DIR + "/") and ".so" in name:
                sections = [s.name for s in ELFFile(io.BytesIO(zipped.read(name))).iter_sections()]
                assert not [s for s in sections if s.startswith((".debug_", ".zdebug_"))], name


@pytest.mark.timeout(3600)
def test_the_installed_wheel_works_without_the_systems_libraries(installed, wheel, devserver, vol):
    home = installed.parent.parent
    site = Path(subprocess.run([str(installed), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                               capture_output=True, text=True, check=True).stdout.strip())
    libs = site / LIBS_DIR
    vendored = sorted(p.name for p in libs.iterdir() if p.name != "libvireo_native_core.so")
    masked = system_copies({original_name(v) for v in vendored})
    assert any("libgrpc" in m for m in masked) and any("libcurl" in m for m in masked), masked

    request = {"grpc_endpoint": devserver["grpc_endpoint"], "volume_endpoint": devserver["volume_endpoint"],
               "volume": vol, "masked_probe": []}
    command = [str(installed), "-I", "-c", CHILD]
    masking = can_mask()
    if masking:
        # /dev/null bound over each file: a system copy still opens, but reads as empty, so the
        # loader could not use it.
        request["masked_probe"] = masked[:3]
        script = "".join(f"mount --bind /dev/null '{m}' && " for m in masked) + 'exec "$@"'
        command = ["unshare", "--mount", "--map-root-user", "sh", "-c", script, "child"] + command
    result = subprocess.run(command + [json.dumps(request)], capture_output=True, text=True, cwd=home, timeout=300,
                            env=clean_env("LD_LIBRARY_PATH", "SSL_CERT_FILE", "SSL_CERT_DIR"))
    assert result.returncode == 0, result.stderr[-6000:]
    report = json.loads(result.stdout)

    assert report["native"].startswith(str(site)) and report["volume"].startswith(str(site))
    assert report["chunks"] == ["from the wheel"]
    assert report["round_trip"]
    assert report["volume_client_shared"]
    assert "VolumeNativeClient" in report["shared"] and report["same"] == report["shared"]
    assert all(size == 0 for size in report["masked"].values()), report["masked"]

    # What the modules brought in comes from the wheel, or from the policy's allowed set.
    allowed = system_files(manylinux_whitelist(wheel.name) | {"ld-linux-x86-64.so.2"})
    new = sorted(set(report["after"]) - set(report["before"]))
    from_wheel = [p for p in new if p.startswith(str(libs) + "/")]
    outside = [p for p in new if not p.startswith(str(site) + "/")]
    assert [p for p in outside if os.path.realpath(p) not in allowed] == []
    for family in ("libgrpc-", "libprotobuf-", "libabsl_", "libcurl-"):
        assert any(os.path.basename(p).startswith(family) for p in from_wheel), f"no {family}* from the wheel"
    everything = set(report["after"])
    for path in everything:
        if not path.startswith(str(site) + "/"):
            assert not os.path.basename(path).startswith(SYSTEM_FAMILIES), f"{path} came from the system"
