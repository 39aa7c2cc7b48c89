#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the extension into .venv, and runs
# the demo in examples/demo.py against the local platform (started and stopped by the demo).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
py="$root/.venv/bin/python"
echo "demo: building and installing the extension into .venv"
source scripts/pip_install_with_progress.sh
VIREO_BUILD_TESTS=OFF CMAKE_BUILD_PARALLEL_LEVEL="${VIREO_BUILD_JOBS:-2}" pip_install_with_progress "$py" \
  "$root/build/demo.log" --no-build-isolation --config-settings=build-dir="$root/build/demo" .
cd /tmp
exec "$py" "$root/examples/demo.py" "$@"
