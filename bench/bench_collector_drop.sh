#!/usr/bin/env bash
# A 64 MiB collector drop in the program: a video file of 67,108,864 bytes dragged from another
# program's window (XTest and a GTK drag source) onto the collector, signed in against the
# stand-in, under Xvfb and openbox. Prints each run's time from letting go to the item on the main
# window's board, the median, and the peak resident memory of the program and its processes. It
# runs the main-window GUI test program's disabled benchmark case.
#   bench/bench_collector_drop.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tests=$build/bin/main_window_gui_tests
[ -x "$tests" ] || { echo "build $tests first" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
KD_BENCH_RUNS=${2:-5} sh tests/support/with_keyring.sh "$tests" \
  --gtest_filter=CollectorDropBenchmark.DISABLED_SixtyFourMiBDrop --gtest_also_run_disabled_tests 2>&1 |
  grep -E '^bench|FAILED|Failure' || true
