#!/usr/bin/env bash
# Sourced by scripts/fuzz and scripts/test-sanitizers: the clang build with both sanitizers and
# libFuzzer's coverage (KESTROVIA_FUZZ), kept in a folder of its own beside the ordinary build.
# fuzz_build TARGET... configures it (once) and builds the targets; the folder is
# $KESTROVIA_FUZZ_BUILD_DIR, default build-fuzz. Run rather than sourced, it builds what both
# of those scripts run (scripts/test builds it so while the ordinary tests run).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
fi
fuzz_build_dir=${KESTROVIA_FUZZ_BUILD_DIR:-build-fuzz}
# The subsystems that parse what others send, whose unit tests scripts/test-sanitizers runs.
sanitizer_suites=(sshfs_mount streamdex image_vault rpc settings)
# The sanitizers' reports name their frames through the symbolizer of the same compiler.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
# shellcheck source=scripts/lib/steps.bash
source scripts/lib/steps.bash

fuzz_build() {
  echo "fuzz build: configuring in $fuzz_build_dir (clang, sanitizers, libFuzzer)"
  mkdir -p "$fuzz_build_dir"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$fuzz_build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVIA_FUZZ=ON >"$fuzz_build_dir/configure.log" 2>&1 ||
    { cat "$fuzz_build_dir/configure.log"; return 1; }
  echo "fuzz build: building $*"
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  # A sanitized compile of a test source takes about 1.5 GB, as an ordinary one does.
  cmake --build "$fuzz_build_dir" --parallel "${KESTROVIA_FUZZ_JOBS:-$(build_jobs)}" "${targets[@]}"
}

# sanitizer_programs: the test programs of sanitizer_suites.
sanitizer_programs() {
  local suite
  for suite in "${sanitizer_suites[@]}"; do echo "kestrovia_${suite}_tests"; done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  # shellcheck disable=SC2046 # one program a line
  fuzz_build kestrovia_fuzz_targets $(sanitizer_programs)
fi
