#!/usr/bin/env bash
# Start-up (exec to a painted board of 10 and of 4,000 items), CPU until then and idle memory of the
# real program (GUI test host) against a bare WebKitGTK page, three runs each, under Xvfb with a
# keyring session of its own and a stand-in cloud; prints the ratios. See bench_main_view_start.py.
#   bench/bench_main_view_start.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
runs=${2:-3}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build" "$runs"
fi
# Under load a run of every size takes well over the keyring session's default ten minutes.
export KD_KEYRING_TIME_LIMIT=${KD_KEYRING_TIME_LIMIT:-7200}
exec sh tests/support/with_keyring.sh python3 bench/bench_main_view_start.py "$build" "$runs"
