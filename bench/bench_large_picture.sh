#!/usr/bin/env bash
# Big pictures in the program: a board without pictures, one with a 400 × 400 picture (the floor
# of clicks that select a picture), one with a 12,000 × 12,000 PNG and one with a 20,000 × 4,000
# PNG, each dragged from another program's window onto the board, signed in against the stand-in,
# under Xvfb and openbox. Prints for each the time from letting go to the page's load of the
# picture, to its first frame drawn after the decode, and to the
# picture's pixels on the screen, the click latency on the board (median and largest, from the
# XTest press to the next frame the page paints), and the peak resident memory of the program and
# its processes. It runs the main-window GUI test program's disabled benchmark case; the figures
# of the same boards in Chromium: cd web && npm run bench -- large-picture. KD_BENCH_HOST names
# another build of the program (build/bin/kelpdawn_gui_host of another revision) to measure.
#   bench/bench_large_picture.sh [BUILD_DIR] [CLICKS]   (defaults: build, 12)
set -euo pipefail
KD_BENCH_CLICKS=${2:-12} exec "$(dirname "$0")/gui_benchmark.sh" "${1:-build}" LargePictureBenchmark.DISABLED_DropShowAndClick
