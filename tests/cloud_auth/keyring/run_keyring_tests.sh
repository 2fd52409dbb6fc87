#!/bin/sh
# Runs the Secret Service tests against a private keyring: for each phase a session bus of its own
# (dbus-run-session) and a gnome-keyring daemon with a fresh login keyring, unlocked with a test
# password, in a temporary home. Every step is time-limited so a broken setup fails instead of
# hanging. Usage: run_keyring_tests.sh <test program>
set -u
program="$1"

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1 ||
   ! command -v dbus-send >/dev/null 2>&1; then
  KD_KEYRING_TOOLS_MISSING=1 exec "$program"
fi

# One phase: the tests matching a filter, in a keyring session of their own.
run_phase() {
  filter="$1"
  home=$(mktemp -d) || return 1
  mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
  chmod 700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" KD_FILTER="$filter" KD_PROGRAM="$program" \
    timeout -k 5 100 dbus-run-session -- sh -c '
      printf "%s" kd-keyring-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      daemon=$!
      # Wait (bounded) until the daemon owns the Secret Service name on this bus.
      tries=0
      until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
          echo "gnome-keyring-daemon did not start" >&2
          kill "$daemon" 2>/dev/null
          exit 1
        fi
        sleep 0.1
      done
      KD_KEYRING_SESSION=1 timeout -k 5 60 "$KD_PROGRAM" --gtest_filter="$KD_FILTER"
      status=$?
      kill "$daemon" 2>/dev/null
      wait "$daemon" 2>/dev/null
      exit $status
    '
  status=$?
  rm -rf "$home"
  return $status
}

status=0
run_phase '-SystemVaultLocked.*' || status=1
run_phase 'SystemVaultLocked.*' || status=1
exit $status
