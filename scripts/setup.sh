#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, idempotently:
# Debian packages (toolchain, gRPC/protobuf, libcurl, GoogleTest, the BLAKE3 C sources) and a
# Python 3.13 virtual environment in .venv with the build and test packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

apt_packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates openssl
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libgtest-dev libgmock-dev librust-blake3-dev b3sum
)

find_python313() {
  local candidate
  for candidate in "$(command -v python3.13 || true)" /usr/bin/python3.13 /usr/local/bin/python3.13 \
      "$(pyenv root 2>/dev/null || echo /root/.pyenv)"/versions/3.13*/bin/python3.13; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    # pyenv shims exist even when 3.13 is not the selected version: make sure it really runs.
    if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
      echo "$candidate"; return 0
    fi
  done
  return 1
}

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
python313="$(find_python313 || true)"
if [ -z "$python313" ] || [ "$python313" = /usr/bin/python3.13 ]; then
  # Debian 13 ships 3.13 itself; its venv and headers come as separate packages.
  if apt-cache show python3.13-dev >/dev/null 2>&1 || [ -z "$python313" ]; then
    for p in python3.13 python3.13-dev python3.13-venv; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  if ! $sudo_cmd apt-get install -y -qq "${missing[@]}"; then
    # python3.13 packages do not exist on Debian 12; pyenv provides the interpreter there.
    filtered=(); for p in "${missing[@]}"; do case "$p" in python3.13*) ;; *) filtered+=("$p");; esac; done
    [ ${#filtered[@]} -eq 0 ] || $sudo_cmd apt-get install -y -qq "${filtered[@]}"
  fi
  python313="$(find_python313 || true)"
fi
if [ -z "$python313" ]; then
  echo "setup: error: no Python 3.13 interpreter found (looked for python3.13 on PATH, in /usr/bin and in pyenv's versions)." >&2
  echo "setup: install CPython 3.13 (Debian 13: apt-get install python3.13-dev python3.13-venv; Debian 12: pyenv install 3.13) and run again." >&2
  exit 1
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  rm -rf .venv
  "$python313" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if ! cmp -s scripts/requirements-dev.txt "$stamp" 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r scripts/requirements-dev.txt
  cp scripts/requirements-dev.txt "$stamp"
fi
# The local platform runs from the tree: a path file lets `python -m vireo_devserver` find it.
purelib=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$root/devserver" > "$purelib/vireo_devserver.pth"
echo "setup: ready (python: $(.venv/bin/python --version), venv: $root/.venv)"
