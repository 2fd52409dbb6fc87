#!/usr/bin/env bash
# From the collector window, kdcall's desktop_take_open_canvas answers null and the login-item and
# update-restart commands answer "unavailable" without touching the data folder.
set -euo pipefail
kdcall=$1
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
out=$("$kdcall" --data "$data" --window collector desktop_take_open_canvas '{}' desktop_autostart '{}' \
  desktop_autostart '{"enabled":true}' desktop_reopen_after_update '{"pending":true}')
expected='{"ok":null}
{"err":"unavailable"}
{"err":"unavailable"}
{"err":"unavailable"}'
if [ "$out" != "$expected" ]; then
  printf 'unexpected replies:\n%s\n' "$out" >&2
  exit 1
fi
if [ -e "$data/reopen-after-update" ]; then
  echo "the collector wrote the update-restart marker" >&2
  exit 1
fi
