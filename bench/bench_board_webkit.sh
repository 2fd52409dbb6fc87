#!/usr/bin/env bash
# The board's pan and zoom in WebKitGTK: the board bench page (web/e2e/pages/board-drive.html, the
# grid of the side-by-side board benchmark driving itself with the same steps as its runner) as the
# main window's page of the GUI test host, under Xvfb at 1440×960; frame intervals of a 120-frame pan
# and zoom sweep for each size. The Chromium figures of the same page: the board benchmark's runner.
#   bench/bench_board_webkit.sh [BUILD_DIR] [SIZES]   (defaults: build, baseline,4000,20000;
# baseline: the page without a board, the engine's own frame pacing; with KD_BENCH_SMOKE=1, as
# bench/smoke runs it, 4000 alone for a few frames). Fails when a size reports an error or no figure.
# Build the test pages first: cd web && npx vite build --config e2e/vite.config.ts
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sizes=baseline,4000,20000
scenario_end=
[ "${KD_BENCH_SMOKE:-0}" = 1 ] && sizes=4000 scenario_end=:smoke
sizes=${2:-$sizes}
host=$build/bin/kelpdawn_gui_host
pages=$PWD/web/e2e/dist
[ -x "$host" ] || { echo "build $host first" >&2; exit 1; }
[ -f "$pages/board-drive.html" ] || { echo "build the test pages first (cd web && npx vite build --config e2e/vite.config.ts)" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1100x24" "$0" "$build" "$sizes"
fi
export NO_AT_BRIDGE=1
echo "WebKitGTK (GUI test host), board bench page:"
status=0
for n in ${sizes//,/ }; do
  work=$(mktemp -d)
  # The main window at the runner's viewport.
  mkdir -p "$work/data/com.orvel.reference"
  echo '{"main":{"width":1440,"height":960,"x":0,"y":0,"maximized":false,"fullscreen":false}}' \
    > "$work/data/com.orvel.reference/.window-state.json"
  XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  KD_GUI_REPORT=$work/report.txt KD_GUI_SCENARIO=board:$n$scenario_end KD_GUI_WEB_DIR=$pages KD_GUI_INDEX=board-drive.html \
    "$host" > "$work/host.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do grep -qE ': (done|error)' "$work/report.txt" 2>/dev/null && break; sleep 0.5; done
  kill -KILL $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  grep -E 'bench|error' "$work/report.txt" | sed 's/^main: /  /' || true
  if ! grep -q 'bench' "$work/report.txt" 2>/dev/null || grep -qE ': error' "$work/report.txt"; then
    echo "  no figures for $n; host log:"
    tail -20 "$work/host.log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
