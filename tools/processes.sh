# Shell functions tools/deploy-check and tools/walkthrough share: checks that print ok or FAIL,
# processes started in the background with their output in $WORK and stopped at exit (their
# logs shown when the run failed), and waits on a condition with a time limit. Sourced by
# bash scripts that `set -euo pipefail`, set WORK to their temporary directory and KEEP_WORK
# to keep it.

now_ms() { date +%s%3N; }
say() { printf '%s\n' "$*"; }
step() { printf '\n==> %s\n' "$*"; }

FAILED=0
# A check: its description, then ok or FAIL with the figures behind it.
check() { # description, condition (a command)...
  local what=$1
  shift
  if "$@"; then
    say "  ok    $what"
  else
    say "  FAIL  $what"
    FAILED=1
  fi
}
# A check the next steps depend on: the run stops when it fails (a failed check before it
# does not stop the run).
require() {
  local what=$1
  shift
  if "$@"; then
    say "  ok    $what"
  else
    say "  FAIL  $what (the steps after it need it: stopping)"
    exit 1
  fi
}

# ---------------------------------------------------------------------------------------------
# The processes this run starts, and their end.

WORK=""
declare -A PID=()
declare -A STOP_SIGNAL=()

alive() { # pid: running, neither gone nor a zombie waiting to be reaped
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Starts a process named NAME in the background, its output in $WORK/NAME.out and NAME.log.
start() { # name, stop signal, command...
  local name=$1 signal=$2
  shift 2
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  PID[$name]=$!
  STOP_SIGNAL[$name]=$signal
}

# Waits for NAME to end, for at most SECONDS; sets EXIT_STATUS to its exit status, or to
# "running" when it has not ended.
EXIT_STATUS=""
reap() { # name, seconds
  local name=$1 pid=${PID[$1]} deadline=$(($(now_ms) + $2 * 1000))
  while alive "$pid" && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.05; done
  if alive "$pid"; then
    EXIT_STATUS=running
    return
  fi
  EXIT_STATUS=0
  wait "$pid" || EXIT_STATUS=$?
  unset "PID[$name]"
}

# Sends NAME its stop signal, then SIGKILL when it has not ended within SECONDS; sets EXIT_STATUS.
stop() { # name, seconds
  local name=$1
  EXIT_STATUS=gone
  [ -n "${PID[$name]:-}" ] || return 0
  kill "-${STOP_SIGNAL[$name]}" "${PID[$name]}" 2>/dev/null || true
  reap "$name" "${2:-10}"
  if [ "$EXIT_STATUS" = running ]; then
    kill -KILL "${PID[$name]}" 2>/dev/null || true
    reap "$name" 5
    EXIT_STATUS="killed ($EXIT_STATUS)"
  fi
}

cleanup() {
  local status=$? name
  trap - EXIT INT TERM
  for name in "${!PID[@]}"; do
    kill "-${STOP_SIGNAL[$name]}" "${PID[$name]}" 2>/dev/null || true
  done
  for name in "${!PID[@]}"; do stop "$name" 10; done
  if [ -n "$WORK" ] && [ "$status" -ne 0 ] && [ -d "$WORK" ]; then
    say ""
    say "==> the logs of the failed run"
    for name in "$WORK"/*.log "$WORK"/*.out; do
      [ -s "$name" ] || continue
      say "--- ${name#"$WORK"/} (last 25 lines)"
      tail -n 25 "$name"
    done
  fi
  if [ -n "${KEEP_WORK:-}" ] && [ -n "$WORK" ]; then
    say "(kept $WORK)"
  elif [ -n "$WORK" ]; then
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_until() { # seconds, condition...
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

logged() { # name, extended regular expression: in its standard error
  grep -Eq -- "$2" "$WORK/$1.log"
}
