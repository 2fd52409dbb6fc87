#!/usr/bin/env bash
# Runs one disabled benchmark case of the main-window GUI test program under Xvfb (when no display
# is set) and a keyring session of its own, printing its "bench" lines and any failure. Fails when
# the case fails or prints no figure (a filter that matched no case).
#   bench/gui_benchmark.sh BUILD_DIR CASE   (the case's own settings come in the environment)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
case_name=$2
tests=$build/bin/main_window_gui_tests
[ -x "$tests" ] || { echo "build $tests first" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
sh tests/support/with_keyring.sh "$tests" --gtest_filter="$case_name" --gtest_also_run_disabled_tests 2>&1 | tee "$log" |
  grep --line-buffered -E '^bench|FAILED|Failure|error'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "$case_name failed ($status); its output ends:" >&2
  tail -40 "$log" >&2
  exit "$status"
fi
grep -q '^bench' "$log" || { echo "$case_name printed no figure" >&2; tail -40 "$log" >&2; exit 1; }
