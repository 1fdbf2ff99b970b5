#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests. Each phase's wall time is printed and kept in
# <build>/test-phases.txt; CORVANE_COMPILE_LOG names a file that records every compile's cost
# (scripts/build-cost.sh reads both). CORVANE_JOBS overrides the parallelism, which is otherwise the number of
# processors this process may really use.
set -euo pipefail
cd "$(dirname "$0")"
BUILD=${CORVANE_BUILD_DIR:-build}
JOBS=${CORVANE_JOBS:-$(bash scripts/usable-cores.sh)}
phases=()
phase() {  # $1=name, then the command; its wall time is recorded whatever the outcome
  local name=$1 start rc=0
  shift
  start=$(date +%s.%N)
  "$@" || rc=$?
  phases+=("$name $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')")
  echo "test.sh: $name took ${phases[-1]#* } s" >&2  # on stderr: a phase's own output may be sent away
  return $rc
}
write_phases() {
  [ -d "$BUILD" ] && printf '%s\n' "${phases[@]}" > "$BUILD/test-phases.txt"
}
trap write_phases EXIT

launcher=()
if [ -n "${CORVANE_COMPILE_LOG:-}" ]; then
  launch="$PWD/scripts/compile-cost-launcher.sh;$(realpath -m "$CORVANE_COMPILE_LOG")"
  launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$launch" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launch")
fi

phase set-up bash scripts/setup-deps.sh
phase configure cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
phase build cmake --build "$BUILD" -j "$JOBS"
phase tests bash scripts/test-services.sh ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure \
  --output-junit "$(realpath -m "$BUILD")/ctest-junit.xml" "$@"
