#!/usr/bin/env bash
# The channel bench page (web/e2e/pages/bench.ts) in WebKitGTK: the GUI test host serves the built
# test pages (cd web && npx vite build --config e2e/vite.config.ts) with bench.html as the main
# window's page, under Xvfb. The Chromium figures of the same page: cd web && npm run bench.
# With KD_BENCH_SMOKE=1 (bench/smoke) each case is timed once. Fails when the page reports an error
# or no figure.
#   bench/bench_frame_webkit.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
host=$build/bin/kelpdawn_gui_host
pages=$PWD/web/e2e/dist
[ -x "$host" ] || { echo "build $host first" >&2; exit 1; }
[ -f "$pages/bench.html" ] || { echo "build the test pages first (cd web && npx vite build --config e2e/vite.config.ts)" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
scenario=bench
[ "${KD_BENCH_SMOKE:-0}" = 1 ] && scenario=bench:smoke
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1
data=$work/data/com.orvel.reference
mkdir -p "$data/assets"
head -c 8388608 /dev/zero > "$data/assets/big.bin"
XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
KD_GUI_REPORT=$work/report.txt KD_GUI_SCENARIO=$scenario KD_GUI_WEB_DIR=$pages KD_GUI_INDEX=bench.html \
KD_GUI_MEDIA=$data/assets/big.bin \
  "$host" > "$work/host.log" 2>&1 &
pid=$!
for _ in $(seq 1 3000); do grep -qE ': (done|error)' "$work/report.txt" 2>/dev/null && break; sleep 0.1; done
kill -KILL $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
echo "WebKitGTK (GUI test host):"
grep -E 'bench|error' "$work/report.txt" 2>/dev/null | sed 's/^main: /  /' || true
if ! grep -q ': done' "$work/report.txt" 2>/dev/null || grep -q ': error' "$work/report.txt"; then
  echo "  the page did not finish; host log:"
  tail -20 "$work/host.log"
  exit 1
fi
