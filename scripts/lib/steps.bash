# shellcheck shell=bash
# What the scripts share: the number of compile jobs that fits this machine, and steps that keep
# a log and, when they fail, say which step failed and where that log is. Sourced, not run.

# The compiler cache names sources relative to the tree (the scripts run from its top), so that
# a fresh clone elsewhere reuses what another clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

# jobs_beside RESERVED_KB: one job per core, but no more than the available memory holds at about
# 1.5 GB a job (what a test source takes to compile) once RESERVED_KB is set aside, and at least
# one. KESTROVIA_BUILD_JOBS chooses another number.
jobs_beside() {
  if [ -n "${KESTROVIA_BUILD_JOBS:-}" ]; then
    echo "$KESTROVIA_BUILD_JOBS"
    return
  fi
  local cores available_kb by_memory
  cores=$(nproc)
  available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  by_memory=$(((available_kb - $1) / (1536 * 1024)))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $((cores < by_memory ? cores : by_memory))
}

# build_jobs: the compile jobs of a build that runs alone.
build_jobs() {
  jobs_beside 0
}

# run_step SCRIPT STEP LOG COMMAND...: runs COMMAND with its output on the terminal and in LOG;
# when it fails, says "SCRIPT: STEP failed; its log is LOG" on standard error and returns its
# status.
run_step() {
  local script=$1 step=$2 log=$3
  shift 3
  mkdir -p "$(dirname "$log")"
  printf '%s: %s (log: %s)\n' "$script" "$step" "$log"
  local status=0
  (
    set -o pipefail
    "$@" 2>&1 | tee "$log"
  ) || status=$?
  if [ "$status" -ne 0 ]; then
    printf '%s: %s failed (status %s); its log is %s\n' "$script" "$step" "$status" "$log" >&2
  fi
  return "$status"
}

# background_jobs: the compile jobs that fit beside a test run, once the tests' own memory (their
# guests and servers, about 4 GB) is set aside.
background_jobs() {
  jobs_beside $((4 * 1024 * 1024))
}

# start_step SCRIPT STEP LOG COMMAND...: starts COMMAND in the background, at a lower priority
# than what runs meanwhile (nice 10; step_nice=N chooses another) and in a process group of its
# own, with its output only in LOG (the terminal stays the foreground step's). Its process id is
# left in step_pid, for end_step.
start_step() {
  local script=$1 step=$2 log=$3
  shift 3
  mkdir -p "$(dirname "$log")"
  printf '%s: %s, in the background (log: %s)\n' "$script" "$step" "$log"
  setsid nice -n "${step_nice:-10}" "$@" >"$log" 2>&1 </dev/null &
  # shellcheck disable=SC2034 # the caller's
  step_pid=$!
}

# end_step SCRIPT STEP LOG PID: waits for a step that start_step started; when it failed, shows
# the end of its log and says "SCRIPT: STEP failed; its log is LOG" on standard error and
# returns its status.
end_step() {
  local script=$1 step=$2 log=$3 pid=$4 status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    printf '%s: %s failed (status %s); its log is %s\n' "$script" "$step" "$status" "$log" >&2
  else
    printf '%s: %s done\n' "$script" "$step"
  fi
  return "$status"
}

# stop_step PID: ends a step that start_step started and that is still running, with everything
# it started (its compilers too).
stop_step() {
  kill -TERM -- "-$1" 2>/dev/null || true
}

# configure_and_build SCRIPT BUILD_DIR [TARGET ...]: installs what is missing, configures
# BUILD_DIR and builds the targets (everything when none is named), each a step with its log in
# BUILD_DIR/logs.
configure_and_build() {
  install_packages "$1" "$2"
  configure_and_build_installed "$@"
}

# install_packages SCRIPT BUILD_DIR: installs what is missing (scripts/setup), a step with its log
# in BUILD_DIR/logs.
install_packages() {
  run_step "$1" "installing the packages (scripts/setup)" "$2/logs/setup.log" scripts/setup
}

# configure_and_build_installed SCRIPT BUILD_DIR [TARGET ...]: configure_and_build once the
# packages are in.
configure_and_build_installed() {
  local script=$1 build_dir=$2
  shift 2
  local logs=$build_dir/logs
  # shellcheck disable=SC2086 # the extra arguments are meant to split
  run_step "$script" "configuring $build_dir" "$logs/configure.log" \
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KESTROVIA_CMAKE_ARGS:-}

  local jobs targets=()
  jobs=$(build_jobs)
  for target in "$@"; do targets+=(--target "$target"); done
  run_step "$script" "building ${*:-everything} with $jobs jobs" "$logs/build.log" \
    cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
}
