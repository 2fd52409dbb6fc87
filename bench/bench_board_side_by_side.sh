#!/usr/bin/env bash
# The board's pan and zoom side by side with the peer boards, in headless Chromium and in WebKitGTK
# (the program's engine, under Xvfb), one table for both: see bench/board_side_by_side.mjs.
#   bench/bench_board_side_by_side.sh [BUILD_DIR] [--anchors COPY] [--n 4000,20000] [--rounds R] [--smoke] ...
# BUILD_DIR (default build) holds board_webkit_page (built here when missing); COPY is a built copy of
# the peers' benchmark folder (without it only the board's own page runs). The test pages are built
# first (web/e2e/dist). --smoke: the smallest size, one round, 30 frames a phase, no figure judged.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1100x24" "$0" "$build" "$@"
fi
[ -x "$build/bin/board_webkit_page" ] || cmake --build "$build" --target board_webkit_page >/dev/null
(cd web && npx vite build --config e2e/vite.config.ts >/dev/null)
exec node bench/board_side_by_side.mjs --build "$build" "$@"
