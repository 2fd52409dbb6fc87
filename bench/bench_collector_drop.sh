#!/usr/bin/env bash
# A large collector drop in the program: a video file of 49,283,072 bytes (47 MiB, the largest
# whole MiB an account canvas takes: its limit is 50,000,000 bytes) dragged from another
# program's window (XTest and a GTK drag source) onto the collector, signed in against the
# stand-in, under Xvfb and openbox. Prints each run's time from letting go to the item on the main
# window's board, the median, and the peak resident memory of the program and its processes. It
# runs the main-window GUI test program's disabled benchmark case (with KD_BENCH_SMOKE=1, as
# bench/smoke runs it: one drop of a 1 MiB file).
#   bench/bench_collector_drop.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail
KD_BENCH_RUNS=${2:-5} exec "$(dirname "$0")/gui_benchmark.sh" "${1:-build}" CollectorDropBenchmark.DISABLED_LargestAccountFileDrop
