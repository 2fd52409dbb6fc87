#!/usr/bin/env bash
# A reference board as people keep them, in the real program under Xvfb and openbox, signed in to
# the stand-in: a canvas of 600 big pictures (12,000 × 12,000 and 4,000 × 3,000 PNGs, each a file
# of its own) opened at the smallest zoom, then the same board with two hostile pictures added (a
# 69-byte PNG claiming 268,435,456 × 1 pixels and a valid 100,000 × 100,000 one-bit PNG). Prints
# for each the time until every picture shows (the hostile ones: their error panel) and again
# after switching to another canvas and back, the latency of load_workspace and save_workspace
# while the pictures are made (and idle), and the program's peak memory above idle. It runs the
# main-window GUI test program's disabled benchmark case; KD_BENCH_HOST names another build of the
# program (build/bin/kelpdawn_gui_host of another revision) to measure.
#   bench/bench_reference_board.sh [BUILD_DIR] [--smoke] [PICTURES]   (defaults: build, 600)
#   --smoke: six 4,000 × 3,000 pictures and the two hostile ones on one board, one round (a minute).
#   KD_BENCH_HOSTILE_ONLY=1 in the environment: the board with the hostile pictures alone.
set -euo pipefail
build=${1:-build}
shift || true
if [ "${1:-}" = "--smoke" ]; then
  export KD_BENCH_SMOKE=1
  shift
fi
[ -n "${1:-}" ] && export KD_BENCH_PICTURES=$1
# The whole run (an older build takes the better part of an hour) inside the keyring session.
export KD_KEYRING_TIME_LIMIT=${KD_KEYRING_TIME_LIMIT:-10800}
exec "$(dirname "$0")/gui_benchmark.sh" "$build" ReferenceBoardBenchmark.DISABLED_BigPicturesZoomedOut
