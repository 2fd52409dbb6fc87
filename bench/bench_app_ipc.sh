#!/usr/bin/env bash
# Command-channel round trips and start-up time of the desktop program, under Xvfb.
#   bench/bench_app_ipc.sh [BUILD_DIR]   (default: build)
# Round trips are measured inside the page (the GUI test host's fixture page, scenario "bench"):
# a small JSON call of desktop_portable against an echo handler on the same channel, and an 8 MiB
# raw body to the echo (sent and returned) and to a sink. Start-up is the time from exec until the
# main window is mapped (xwininfo), for the real program. With KD_BENCH_SMOKE=1 (bench/smoke) each
# round trip is timed once and the program started once. Fails when the page reports no figure or
# an error, or a start does not map the window; the waits stretch with KD_TEST_TIME_SCALE.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
host=$build/bin/kelpdawn_gui_host
program=$build/bin/kelpdawn
[ -x "$host" ] && [ -x "$program" ] || { echo "build $host and $program first" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

scenario=bench
starts=5
# Seconds a start may take: a measured one is a failure past ten; the smoke run judges no figure and
# only waits longer, on a busy machine.
start_limit=10
if [ "${KD_BENCH_SMOKE:-0}" = 1 ]; then
  scenario=bench:smoke
  starts=1
  start_limit=120
fi
# Tenths of a second to wait for the round trips (a minute) and seconds for a start, stretched as
# the tests' waits are.
scaled() { awk -v n="$1" -v s="${KD_TEST_TIME_SCALE:-1}" 'BEGIN { printf "%d", n * (s > 1 ? s : 1) }'; }
round_trip_wait=$(scaled 600)
start_wait=$(scaled "$start_limit")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1
status=0

echo "== command channel round trips"
XDG_DATA_HOME=$work/ipc/data XDG_CONFIG_HOME=$work/ipc/config XDG_CACHE_HOME=$work/ipc/cache \
KD_GUI_REPORT=$work/report.txt KD_GUI_SCENARIO=$scenario KD_GUI_WEB_DIR=$PWD/tests/gui/web \
  "$host" > "$work/host.log" 2>&1 &
pid=$!
for _ in $(seq 1 "$round_trip_wait"); do grep -qE ': (done|error)' "$work/report.txt" 2>/dev/null && break; sleep 0.1; done
kill -KILL $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
grep -E 'bench|error' "$work/report.txt" 2>/dev/null | sed 's/^main: /  /' || true
if ! grep -q ': done' "$work/report.txt" 2>/dev/null || grep -q ': error' "$work/report.txt"; then
  echo "  the round trips did not finish; host log:"
  tail -20 "$work/host.log"
  status=1
fi

echo "== start-up: exec to main window mapped ($starts run(s), fresh data folder each)"
for run in $(seq 1 "$starts"); do
  d=$work/start$run
  start=$(date +%s%N)
  XDG_DATA_HOME=$d/data XDG_CONFIG_HOME=$d/config XDG_CACHE_HOME=$d/cache "$program" > "$d.log" 2>&1 &
  pid=$!
  mapped=""
  while [ $(( $(date +%s%N) - start )) -lt $(( start_wait * 1000000000 )) ]; do
    if xwininfo -name "岚苇" 2>/dev/null | grep -q 'IsViewable'; then mapped=$(date +%s%N); break; fi
    sleep 0.005
  done
  kill -KILL $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  if [ -n "$mapped" ]; then
    echo "  run $run: $(( (mapped - start) / 1000000 )) ms"
  else
    echo "  run $run: not mapped within $start_wait s; its log:"
    tail -20 "$d.log"
    status=1
  fi
done
exit $status
