#!/bin/sh
# Runs a command on an X display of its own: a fresh Xvfb (1600x1000, 24 bits) that ends with it,
# so GUI tests run side by side without seeing each other's windows, clipboards or window managers.
# Listing a test program's tests needs no display. Exits 77 (a skip) when Xvfb is missing.
# Usage: with_display.sh <program> [arguments...]
set -u
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is missing" >&2
  exit 77
fi
. "$(dirname "$0")/time_scale.sh"
start_tries=$(stretched 600)
dir=$(mktemp -d) || exit 1
# Xvfb picks a free display number itself and writes it to the descriptor.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
tries=0
until [ -s "$dir/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt "$start_tries" ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb" 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(cat "$dir/display")" "$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$dir"
exit $status
