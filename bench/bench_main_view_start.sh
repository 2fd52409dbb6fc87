#!/usr/bin/env bash
# Start-up (exec to a painted board of 10 and of 4,000 items), CPU until then and idle memory of the
# real program (GUI test host) against a bare WebKitGTK page, three runs each, under Xvfb with a
# keyring session of its own and a stand-in cloud; prints the ratios. See bench_main_view_start.py.
#   bench/bench_main_view_start.sh [BUILD_DIR] [RUNS]
# Without BUILD_DIR (or with "-") it builds the two programs in Release into build-release/ (as
# bench/run does, with the interface already in web/dist) and measures those.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:--}
runs=${2:-3}
if [ "$build" = - ]; then
  build=${KD_BENCH_BUILD_DIR:-build-release}
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_WEB=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" --target kelpdawn_gui_host bare_webkit_page >/dev/null
fi
build=$(realpath "$build")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build" "$runs"
fi
# Under load a run of every size takes well over the keyring session's default ten minutes.
export KD_KEYRING_TIME_LIMIT=${KD_KEYRING_TIME_LIMIT:-7200}
exec sh tests/support/with_keyring.sh python3 bench/bench_main_view_start.py "$build" "$runs"
