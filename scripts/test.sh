#!/usr/bin/env bash
# The whole test suite, in three parts that each run even when an earlier one failed:
#   1. release: builds and installs the extension into .venv (the same `pip install .` a user
#      runs), then runs the C++ tests and the Python tests against the installed copy;
#   2. sanitize: the same suites against an AddressSanitizer/UBSan build (build/asan);
#   3. fuzz: a few seconds of every libFuzzer harness over its seed corpus (scripts/fuzz.sh --smoke).
# Installs what is missing (scripts/setup.sh; clang for the fuzzers) and exits non-zero when any
# part failed.
#
#   scripts/test.sh                        everything (what CI runs)
#   scripts/test.sh --only release         one part: release, sanitize or fuzz (repeatable)
#   scripts/test.sh --sanitize             the same as --only sanitize
#   extra arguments after `--` go to both pytest runs, e.g. scripts/test.sh --only release -- -k volume
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

usage() { echo "usage: scripts/test.sh [--only release|sanitize|fuzz]... [--sanitize] [-- pytest args...]" >&2; exit 2; }
parts=()
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) parts+=(sanitize) ;;
    --only)
      [ $# -ge 2 ] || usage
      case "$2" in release|sanitize|fuzz) parts+=("$2") ;; *) usage ;; esac
      shift ;;
    --) shift; pytest_args=("$@"); break ;;
    *) usage ;;
  esac
  shift
done
[ ${#parts[@]} -gt 0 ] || parts=(release sanitize fuzz)

bash scripts/setup.sh
source scripts/pip_install_with_progress.sh
py="$root/.venv/bin/python"
jobs="${VIREO_BUILD_JOBS:-2}"

run_suites() {  # run_suites <build dir> <python runner...>
  local build="$1"; shift
  echo "test: C++ suites ($build)"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || return 1
  echo "test: Python suites ($build)"
  local status=0
  "$@" -m pytest -q -p no:cacheprovider tests/python "${pytest_args[@]}" || status=$?
  # pytest exits 5 when nothing was collected: that is a failure of the suite, not a pass.
  return "$status"
}

test_release() {
  local build="$root/build/release"
  echo "test: building and installing the extension into .venv"
  # A plain `pip install .` builds no tests; this one asks for them, so ctest finds them in $build.
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" pip_install_with_progress "$py" "$build.log" --no-build-isolation \
    --config-settings=build-dir="$build" --config-settings=cmake.define.VIREO_BUILD_TESTS=ON . || return 1
  # The installed copy must import on its own, without the build tree.
  (cd /tmp && "$py" -c 'import vireocompute._native, _volume_native; print("test: installed extension imports:", vireocompute._native.__file__)') || return 1
  run_suites "$build" env VIREO_TEST_INSTALLED=1 PYTHONPATH="$build/site" "$py"
}

test_sanitize() {
  local build="$root/build/asan"
  echo "test: building the AddressSanitizer/UBSan variant"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREO_SANITIZE=ON -DPython_EXECUTABLE="$py" >/dev/null || return 1
  cmake --build "$build" -j "$jobs" || return 1
  # The interpreter is not instrumented, so the runtimes are preloaded; leaks of the interpreter
  # itself are not ours to report. Allocations too large to satisfy return null, as they do
  # without the sanitizer: the code reports them as errors and the tests check that.
  local preload
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suites "$build" env LD_PRELOAD="$preload" PYTHONPATH="$build/site" "$py"
}

test_fuzz() {
  echo "test: fuzz smoke run"
  FUZZ_PYTHON="$py" bash scripts/fuzz.sh --smoke
}

failed=()
for part in "${parts[@]}"; do
  started=$SECONDS
  echo "test: === $part ==="
  if ( "test_$part" ); then outcome=passed; else outcome=FAILED; failed+=("$part"); fi
  echo "test: === $part $outcome in $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s ==="
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test: all parts passed (${parts[*]})"
