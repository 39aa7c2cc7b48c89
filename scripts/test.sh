#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds and installs the extension into .venv
# (the same `pip install .` a user runs), then runs the C++ tests and the Python tests.
#
#   scripts/test.sh              everything
#   scripts/test.sh --sanitize   the same suites against an AddressSanitizer/UBSan build
#   extra arguments after `--` go to pytest, e.g. scripts/test.sh -- -k volume
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

sanitize=0
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=1 ;;
    --) shift; pytest_args=("$@"); break ;;
    *) echo "usage: scripts/test.sh [--sanitize] [-- pytest args...]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
source scripts/pip_install_with_progress.sh
py="$root/.venv/bin/python"
jobs="${VIREO_BUILD_JOBS:-2}"

if [ "$sanitize" -eq 1 ]; then
  build="$root/build/asan"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREO_SANITIZE=ON -DPython_EXECUTABLE="$py"
  cmake --build "$build" -j "$jobs"
  # The interpreter is not instrumented, so the runtimes are preloaded; leaks of the interpreter
  # itself are not ours to report.
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  site="$build/site"
  run_python() { LD_PRELOAD="$preload" PYTHONPATH="$site" "$py" "$@"; }
else
  build="$root/build/release"
  echo "test: building and installing the extension into .venv"
  # A plain `pip install .` builds no tests; this one asks for them, so ctest finds them in $build.
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" pip_install_with_progress "$py" "$build.log" --no-build-isolation \
    --config-settings=build-dir="$build" --config-settings=cmake.define.VIREO_BUILD_TESTS=ON .
  site="$build/site"
  run_python() { VIREO_TEST_INSTALLED=1 PYTHONPATH="$site" "$py" "$@"; }
  # The installed copy must import on its own, without the build tree.
  (cd /tmp && "$py" -c 'import vireocompute._native, _volume_native; print("test: installed extension imports:", vireocompute._native.__file__)')
fi

echo "test: C++ suites"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "test: Python suites"
set +e
run_python -m pytest -q -p no:cacheprovider tests/python "${pytest_args[@]}"
status=$?
set -e
# pytest exits 5 when nothing was collected: that is a failure of the suite, not a pass.
exit "$status"
