#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ and runs each one over a copy of its seed corpus.
#
#   scripts/fuzz.sh [--smoke | --seconds N] [harness...]
#
# Installs what it needs, idempotently: the build's own packages (scripts/setup.sh) and clang
# with its compiler runtime (libFuzzer and the sanitizers) from Debian. Builds build/fuzz
# (VIREO_FUZZ=ON: ASan + UBSan + libFuzzer), then runs the named harnesses (default: all), one at
# a time, each for N seconds (default 600; --smoke: a few seconds, for the test command), in
# build/fuzz/work/<harness>/ with a fresh copy of fuzz/corpus/<harness>/ (the repository's corpus
# never grows by itself). Prints per harness the executions, the final coverage (cov/ft) and the
# outcome; exits non-zero when any harness found something (crash, leak, timeout, out of memory,
# sanitizer report), whose reproducer is left in build/fuzz/work/<harness>/artifacts/.
#
# Environment: FUZZ_JOBS (build parallelism, default 2), FUZZ_RSS_LIMIT_MB (default 2048),
# FUZZ_TIMEOUT (seconds per input, default 30), FUZZ_SMOKE_SECONDS (default 3), FUZZ_PYTHON (a
# Python 3.13 to embed in the notebook harness; when given, scripts/setup.sh is not run and the
# build packages are expected in place).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds=600
smoke=0
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; seconds="${FUZZ_SMOKE_SECONDS:-3}"; shift ;;
    --seconds)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || { echo "fuzz: --seconds needs a positive number" >&2; exit 2; }
      seconds="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done

all_harnesses=()
for source in fuzz/*.cpp; do
  name="$(basename "$source" .cpp)"
  [ "$name" = make_seeds ] && continue
  all_harnesses+=("$name")
done
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=("${all_harnesses[@]}")
else
  for h in "${harnesses[@]}"; do
    [ -f "fuzz/$h.cpp" ] && [ "$h" != make_seeds ] || { echo "fuzz: no harness named '$h' (have: ${all_harnesses[*]})" >&2; exit 2; }
  done
fi

# --- toolchain -------------------------------------------------------------------------------
if [ -n "${FUZZ_PYTHON:-}" ]; then
  python="$FUZZ_PYTHON"
else
  bash scripts/setup.sh >/dev/null
  python="$root/.venv/bin/python"
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
clang_version=""
for v in 16 15 14; do  # the newest Debian 12 clang already present wins
  if installed "clang-$v" && installed "libclang-rt-$v-dev"; then clang_version="$v"; break; fi
done
if [ -z "$clang_version" ]; then
  for v in 16 15 14; do
    if apt-cache show "clang-$v" >/dev/null 2>&1 && apt-cache show "libclang-rt-$v-dev" >/dev/null 2>&1; then
      clang_version="$v"; break
    fi
  done
  if [ -z "$clang_version" ]; then
    $sudo_cmd apt-get update -qq
    for v in 16 15 14; do
      if apt-cache show "clang-$v" >/dev/null 2>&1 && apt-cache show "libclang-rt-$v-dev" >/dev/null 2>&1; then
        clang_version="$v"; break
      fi
    done
  fi
  [ -n "$clang_version" ] || { echo "fuzz: no clang with libclang-rt in the package lists" >&2; exit 1; }
  echo "fuzz: installing clang-$clang_version and libclang-rt-$clang_version-dev"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "clang-$clang_version" "libclang-rt-$clang_version-dev"
fi
cc="clang-$clang_version"
cxx="clang++-$clang_version"

# --- build -----------------------------------------------------------------------------------
build=build/fuzz
if ! grep -q "CMAKE_CXX_COMPILER:.*=.*/$cxx\$" "$build/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$build"
  CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DVIREO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$python" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
fi
targets=(); for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]}"

# --- runs ------------------------------------------------------------------------------------
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export PYTHONHASHSEED=0  # the notebook harness's interpreter: the same input behaves the same
findings=0
summary=()
for h in "${harnesses[@]}"; do
  work="$build/work/$h"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$h" ]; then cp -R "fuzz/corpus/$h/." "$work/corpus/"; fi
  echo "fuzz: $h for ${seconds}s (log: $work/fuzz.log)"
  set +e
  "$build/fuzz/fuzz_$h" "$work/corpus" \
    -max_total_time="$seconds" -rss_limit_mb="${FUZZ_RSS_LIMIT_MB:-2048}" -timeout="${FUZZ_TIMEOUT:-30}" \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$work/fuzz.log" 2>&1
  status=$?
  set -e
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)"
  final="$(grep -E '^#[0-9]+' "$work/fuzz.log" | grep -E 'cov: [0-9]+' | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$final")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$final")"
  artifacts="$(find "$work/artifacts" -type f | sort | tr '\n' ' ')"
  if [ "$status" -eq 0 ] && [ -z "$artifacts" ]; then
    outcome="ok"
  else
    findings=$((findings + 1))
    kind="$(grep -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)[^ ]*( [a-z-]+)?|runtime error: .*|invariant broken: .*' "$work/fuzz.log" | head -n 1 || true)"
    outcome="FINDING (exit $status) ${kind:-see log}; reproducer: ${artifacts:-none written}"
    tail -n 60 "$work/fuzz.log" >&2
  fi
  summary+=("$(printf '%-22s execs %-10s cov %-6s ft %-7s %s' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$outcome")")
done

echo
echo "fuzz: summary (${seconds}s per harness$([ "$smoke" -eq 1 ] && echo ', smoke'))"
printf '  %s\n' "${summary[@]}"
if [ "$findings" -gt 0 ]; then
  echo "fuzz: $findings harness(es) found something; reproduce with build/fuzz/fuzz/fuzz_<harness> <artifact>" >&2
  exit 1
fi
