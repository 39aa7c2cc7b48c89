# Sourced by the set-up scripts: `pip_install_with_progress <python> <log file> <pip install args...>`
# runs `python -m pip install -v ...`, showing one line per build step ("  build [12/259] ...")
# instead of going silent for the minutes a first build takes. The whole output goes to the log
# file, whose end is shown when the installation fails.
pip_install_with_progress() {
  local py="$1" log="$2"
  shift 2
  mkdir -p "$(dirname "$log")"
  if ! "$py" -m pip install -v "$@" 2>&1 | tee "$log" | awk '
      /^ *\[[0-9]+\/[0-9]+\] / { sub(/^ */, ""); print "  build " $1 " " $NF; fflush() }
      /^ *-- Configuring done/ { print "  build: configured"; fflush() }'; then
    echo "pip install failed; the end of $log:" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
}
