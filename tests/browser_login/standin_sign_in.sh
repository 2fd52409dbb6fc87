#!/bin/sh
# Browser sign-in end to end: kdcall against the stand-in cloud service, with curl as the browser.
#
#   standin_sign_in.sh KDCALL STANDIN_DIR
#
# kdcall runs cloud_auth_browser_start and then cloud_auth_browser_finish in one process, and prints
# each reply as one line as soon as its call ends. While the finish waits for the callback, this
# script reads the start's line, takes the sign-in address from it and lets curl follow it in the
# background: the stand-in's page (automatic mode) sends curl on to the loopback callback, which
# must answer 204, and the finish must then reply a CloudStatus with generation 1.
set -u
kdcall=$1
standin=$2

if ! command -v node >/dev/null 2>&1 || ! command -v curl >/dev/null 2>&1 || [ ! -d "$standin/node_modules" ]; then
  echo "stand-in tools missing"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kd-browser-XXXXXX")
standin_pid=
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$standin" && exec node --import tsx src/main.ts --port-file "$work/port" --auto-approve --max-lifetime 120) \
  >"$work/standin.log" 2>&1 &
standin_pid=$!
i=0
while [ ! -s "$work/port" ] && [ $i -lt 200 ]; do
  sleep 0.1
  i=$((i + 1))
done
if [ ! -s "$work/port" ]; then
  echo "the stand-in did not start:"
  cat "$work/standin.log"
  exit 1
fi
port=$(cat "$work/port")

mkdir "$work/data"
"$kdcall" --data "$work/data" --cloud "http://127.0.0.1:$port" \
  cloud_auth_browser_start '{}' cloud_auth_browser_finish '{}' cloud_auth_metadata '{}' | {
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$work/replies"
    url=$(printf '%s' "$line" | sed -n 's/^{"ok":{"expiresAt":[0-9]*,"url":"\([^"]*\)"}}$/\1/p')
    if [ -n "$url" ]; then
      curl -s -L -o /dev/null -w '%{http_code}' --max-time 20 "$url" >"$work/curl" &
    fi
  done
  wait  # for curl
}

status=0
echo "replies:"
cat "$work/replies"
echo "curl: $(cat "$work/curl" 2>/dev/null)"
start=$(sed -n 1p "$work/replies")
finish=$(sed -n 2p "$work/replies")
metadata=$(sed -n 3p "$work/replies")
case "$start" in
  '{"ok":{"expiresAt":'*',"url":"http://127.0.0.1:'"$port"'/auth?desktop='*) ;;
  *) echo "FAIL: start reply"; status=1 ;;
esac
if [ "$(cat "$work/curl" 2>/dev/null)" != "204" ]; then
  echo "FAIL: the callback did not answer 204"
  status=1
fi
case "$finish" in
  '{"ok":{"accountId":"account_'*'"generation":1,"mode":"local","offline":false,"signInUnreadable":false,"signedOutReason":null}}') ;;
  *) echo "FAIL: finish reply"; status=1 ;;
esac
case "$metadata" in
  *'"generation":1,'*) ;;
  *) echo "FAIL: metadata after the sign-in"; status=1 ;;
esac

# A cancelled sign-in: the cancel answers null at once and a finish then finds nothing registered;
# an argument of the wrong type gets the shell's text.
mkdir "$work/data2"
"$kdcall" --data "$work/data2" --cloud "http://127.0.0.1:$port" \
  cloud_auth_browser_start '{"language":5}' cloud_auth_browser_start '{"language":"zh-TW"}' \
  cloud_auth_browser_cancel '{}' cloud_auth_browser_finish '{}' cloud_auth_metadata '{}' >"$work/replies2"
echo "replies of the cancelled run:"
cat "$work/replies2"
expect_line() {
  if [ "$(sed -n "$1p" "$work/replies2")" != "$2" ]; then
    echo "FAIL: line $1 of the cancelled run"
    status=1
  fi
}
case "$(sed -n 1p "$work/replies2")" in
  '{"err":"invalid args `language` for command `cloud_auth_browser_start`: '*) ;;
  *) echo "FAIL: wrong argument type"; status=1 ;;
esac
case "$(sed -n 2p "$work/replies2")" in
  '{"ok":{"expiresAt":'*) ;;
  *) echo "FAIL: second start"; status=1 ;;
esac
expect_line 3 '{"ok":null}'
expect_line 4 '{"err":"cloud_auth_request_required"}'
case "$(sed -n 5p "$work/replies2")" in
  *'"generation":0,'*) ;;
  *) echo "FAIL: metadata after the cancel"; status=1 ;;
esac

[ $status -eq 0 ] && echo "browser sign-in through kdcall: ok"
exit $status
