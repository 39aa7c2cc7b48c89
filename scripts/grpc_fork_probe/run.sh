#!/usr/bin/env bash
# Builds the fork probe against the system gRPC (pkg-config grpc++), starts the
# echo server, runs every configuration and prints one table row per
# configuration followed by the notes (distinct failures) of each.
#
# Environment knobs:
#   ROUNDS=50            rounds per configuration
#   MAX_BAD_ROUNDS=3     stop a configuration after this many rounds with any
#                        failure (those are the slow rounds: deadlines and
#                        timeouts); 0 = never.  Clean rows always run in full.
#   CHILD_TIMEOUT_MS=5000
#   BUILD_DIR=...        where the binary and logs go (default: a new temp dir)
#   PYTHON=<repo>/.venv/bin/python      interpreter with grpcio for the server
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROUNDS="${ROUNDS:-50}"
MAX_BAD_ROUNDS="${MAX_BAD_ROUNDS:-3}"
CHILD_TIMEOUT_MS="${CHILD_TIMEOUT_MS:-5000}"
PYTHON="${PYTHON:-$here/../../.venv/bin/python}"
BUILD_DIR="${BUILD_DIR:-$(mktemp -d /tmp/grpc_fork_probe.XXXXXX)}"
mkdir -p "$BUILD_DIR"

echo "grpc++ $(pkg-config --modversion grpc++), grpc core $(pkg-config --modversion grpc)," \
  "server grpcio $("$PYTHON" -c 'import grpc; print(grpc.__version__)')"
echo "build dir: $BUILD_DIR"

# shellcheck disable=SC2046  # pkg-config output must split into words
g++ -std=c++23 -O1 -g -Wall -Wextra -o "$BUILD_DIR/probe" "$here/probe.cpp" \
  $(pkg-config --cflags --libs grpc++ grpc)

server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The server prints its port on the first line; read it from a fifo so we
# wait exactly until it is listening.
fifo="$BUILD_DIR/server.port"
rm -f "$fifo"
mkfifo "$fifo"
"$PYTHON" "$here/echo_server.py" 0 >"$fifo" 2>"$BUILD_DIR/server.log" &
server_pid=$!
exec 3<"$fifo"
if ! read -r -t 30 port <&3; then
  echo "echo server did not start; see $BUILD_DIR/server.log" >&2
  exit 1
fi
exec 3<&-
echo "echo server on 127.0.0.1:$port, $ROUNDS rounds per row, 3 children x 4 calls," \
  "child timeout ${CHILD_TIMEOUT_MS} ms, a row stops after $MAX_BAD_ROUNDS failing rounds"
echo

# parent fork-support poll child-pool
configs=()
for parent in idle used; do
  for fork in 0 1; do
    for poll in epoll1 poll; do
      configs+=("$parent $fork $poll global")
    done
  done
done
# Children on a subchannel pool of their own cannot pick up the parent's
# connected subchannel.  Only worth trying with fork support: without it the
# children never get a call through at all.
for parent in idle used; do
  for poll in epoll1 poll; do
    configs+=("$parent 1 $poll local")
  done
done

# With gdb around, a wedged parent leaves its thread stacks in the row's log.
extra=()
if command -v gdb >/dev/null; then extra+=(--stacks-on-wedge); fi

"$BUILD_DIR/probe" --header
for cfg in "${configs[@]}"; do
  read -r parent fork poll pool <<<"$cfg"
  log="$BUILD_DIR/${parent}_fork${fork}_${poll}_${pool}.log"
  # Exit status 3 means the parent wedged; its row is printed all the same.
  # The outer timeout only guards against a probe that cannot even report.
  timeout 900 "$BUILD_DIR/probe" --port="$port" --parent="$parent" --fork-support="$fork" \
    --poll="$poll" --child-pool="$pool" --rounds="$ROUNDS" \
    --max-bad-rounds="$MAX_BAD_ROUNDS" --child-timeout-ms="$CHILD_TIMEOUT_MS" \
    "${extra[@]}" 2>"$log" || true
done

echo
echo "notes (distinct failures per row; gRPC error log lines and the stacks of a wedged"
echo "parent, prefixed 'probe-stack', are in $BUILD_DIR/*.log):"
for cfg in "${configs[@]}"; do
  read -r parent fork poll pool <<<"$cfg"
  log="$BUILD_DIR/${parent}_fork${fork}_${poll}_${pool}.log"
  grep '^probe-note ' "$log" | cut -c12- | cut -c1-160 || true
  n=$(grep -c '\] grpc ' "$log" || true)
  if [[ "$n" -gt 0 ]]; then
    echo "[$parent fork=$([[ $fork == 1 ]] && echo 1 || echo -) $poll $pool]" \
      "$n gRPC error log line(s)"
  fi
done
