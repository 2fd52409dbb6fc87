#!/bin/sh
# Runs a command on a session bus of its own (dbus-run-session) with a gnome-keyring daemon that
# holds a fresh login keyring, unlocked with a test password, in a temporary home: the real Secret
# Service for a test (the Secret Service store's tests, the main-window GUI tests). Every step is
# time-limited (the whole session by KD_KEYRING_TIME_LIMIT seconds, 600 by default) so a broken
# setup fails instead of hanging; the limits, written for an idle eight-core machine, stretch by
# KD_TEST_TIME_SCALE as CTest's limit of the test does. Exits 77 (a skip) when the tools are missing.
# Usage: with_keyring.sh <program> [arguments...]
set -u
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1 ||
   ! command -v dbus-send >/dev/null 2>&1; then
  echo "keyring tools missing: dbus-run-session, dbus-send or gnome-keyring-daemon" >&2
  exit 77
fi
. "$(dirname "$0")/time_scale.sh"
time_limit=$(stretched "${KD_KEYRING_TIME_LIMIT:-600}")
start_tries=$(stretched 100)
home=$(mktemp -d) || exit 1
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
XDG_RUNTIME_DIR="$home/run" \
  KD_START_TRIES="$start_tries" timeout -k 5 "$time_limit" dbus-run-session -- sh -c '
    printf "%s" kd-keyring-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    # Wait (bounded) until the daemon owns the Secret Service name on this bus.
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      if [ "$tries" -gt "$KD_START_TRIES" ] || ! kill -0 "$daemon" 2>/dev/null; then
        echo "gnome-keyring-daemon did not start" >&2
        kill "$daemon" 2>/dev/null
        exit 1
      fi
      sleep 0.1
    done
    unset KD_START_TRIES
    KD_KEYRING_SESSION=1 "$@"
    status=$?
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    exit $status
  ' with_keyring "$@"
status=$?
rm -rf "$home"
exit $status
