#!/usr/bin/env bash
# Command-channel round trips and start-up time of the desktop program, under Xvfb.
#   bench/bench_app_ipc.sh [BUILD_DIR]   (default: build)
# Round trips are measured inside the page (the GUI test host's fixture page, scenario "bench"):
# a small JSON call of desktop_portable against an echo handler on the same channel, and an 8 MiB
# raw body to the echo (sent and returned) and to a sink. Start-up is the time from exec until the
# main window is mapped (xwininfo), for the real program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
host=$build/bin/kelpdawn_gui_host
program=$build/bin/kelpdawn
[ -x "$host" ] && [ -x "$program" ] || { echo "build $host and $program first" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1

echo "== command channel round trips"
XDG_DATA_HOME=$work/ipc/data XDG_CONFIG_HOME=$work/ipc/config XDG_CACHE_HOME=$work/ipc/cache \
KD_GUI_REPORT=$work/report.txt KD_GUI_SCENARIO=bench KD_GUI_WEB_DIR=$PWD/tests/gui/web \
  "$host" > "$work/host.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do grep -q ': done' "$work/report.txt" 2>/dev/null && break; sleep 0.1; done
kill -KILL $pid 2>/dev/null || true
grep 'bench' "$work/report.txt" | sed 's/^main: /  /'

echo "== start-up: exec to main window mapped (5 runs, fresh data folder each)"
for run in 1 2 3 4 5; do
  d=$work/start$run
  start=$(date +%s%N)
  XDG_DATA_HOME=$d/data XDG_CONFIG_HOME=$d/config XDG_CACHE_HOME=$d/cache "$program" > "$d.log" 2>&1 &
  pid=$!
  mapped=""
  for _ in $(seq 1 2000); do
    if xwininfo -name "岚苇" 2>/dev/null | grep -q 'IsViewable'; then mapped=$(date +%s%N); break; fi
    sleep 0.005
  done
  kill -KILL $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  if [ -n "$mapped" ]; then
    echo "  run $run: $(( (mapped - start) / 1000000 )) ms"
  else
    echo "  run $run: not mapped within 10 s"
  fi
done
