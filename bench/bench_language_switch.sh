#!/usr/bin/env bash
# A change of the interface language in the real program with a large canvas open (WebKitGTK under
# Xvfb, a keyring session of its own, a stand-in cloud): see bench/bench_language_switch.py.
#   bench/bench_language_switch.sh [BUILD_DIR] [SIZES] [--smoke]   (defaults: build, 352,4000)
# --smoke (or KD_BENCH_SMOKE=1): the smallest size, one change to each language, no figure judged.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1100x24" "$0" "$@"
fi
build=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
[ -x "$build/bin/kelpdawn_gui_host" ] || { echo "build $build/bin/kelpdawn_gui_host first" >&2; exit 1; }
export KD_KEYRING_TIME_LIMIT=${KD_KEYRING_TIME_LIMIT:-3600}
exec sh tests/support/with_keyring.sh python3 bench/bench_language_switch.py "$(realpath "$build")" "$@"
