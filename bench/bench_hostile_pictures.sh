#!/usr/bin/env bash
# Hostile pictures asked for as copies through the real program's loopback media endpoint, under
# Xvfb: an 11,500 × 11,500 RGBA TIFF in one deflate strip of zeros (under a picture's name), an
# 8,000 × 8,000 grey progressive JPEG of 6,001 scans and one of 500 scans. For each, one 512-pixel
# copy (status, time, the program's peak memory above what it held before), and for the JPEGs 40
# requests closed 0.3 s after they were sent (the time until the program is idle again, its peak
# memory). It runs the main-window GUI test program's disabled benchmark case; KD_BENCH_HOST names
# another build of the program (build/bin/kelpdawn_gui_host of another revision) to measure.
#   bench/bench_hostile_pictures.sh [BUILD_DIR]   (KD_BENCH_SMOKE=1: small pictures, 4 requests)
set -euo pipefail
# The whole run (an older build takes a quarter of an hour) inside the keyring session.
export KD_KEYRING_TIME_LIMIT=${KD_KEYRING_TIME_LIMIT:-3600}
exec "$(dirname "$0")/gui_benchmark.sh" "${1:-build}" HostilePictureBenchmark.DISABLED_CopiesThroughTheMediaEndpoint
