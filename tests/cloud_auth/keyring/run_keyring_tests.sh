#!/bin/sh
# Runs the Secret Service tests against a private keyring, in two phases, each in a keyring session
# of its own (tests/support/with_keyring.sh: a session bus, a gnome-keyring daemon with a fresh
# login keyring unlocked with a test password, a temporary home). When the tools are missing the
# program runs once without them and skips. Usage: run_keyring_tests.sh <test program>
set -u
program="$1"
with_keyring="$(dirname "$0")/../../support/with_keyring.sh"

status=0
for filter in '-SystemVaultLocked.*' 'SystemVaultLocked.*'; do
  KD_KEYRING_TIME_LIMIT=100 sh "$with_keyring" "$program" --gtest_filter="$filter"
  phase=$?
  if [ "$phase" -eq 77 ]; then
    KD_KEYRING_TOOLS_MISSING=1 exec "$program"
  fi
  [ "$phase" -eq 0 ] || status=1
done
exit $status
