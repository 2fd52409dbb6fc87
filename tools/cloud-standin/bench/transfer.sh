#!/usr/bin/env bash
# Throughput of the stand-in alone over loopback with curl: a 64 MiB asset sent as eight 8 MiB
# PUT parts (one connection), then read back as eight ranged GETs (one connection), plain HTTP and
# TLS. Prints MB/s (10^6 bytes per second) per round. Usage: bash bench/transfer.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

part=$((8 * 1024 * 1024))
head -c $((8 * part)) /dev/urandom >"$work/asset"
for n in 1 2 3 4 5 6 7 8; do
  dd if="$work/asset" of="$work/part$n" bs=$part skip=$((n - 1)) count=1 status=none
  sha256sum "$work/part$n" | cut -d' ' -f1 >"$work/part$n.sha"
done
total=$((8 * part))

now() { date +%s.%N; }
rate() { python3 -c "import sys; print(f'{$total / (float(sys.argv[2]) - float(sys.argv[1])) / 1e6:.0f}')" "$1" "$2"; }

run() {
  local mode=$1 scheme=http extra=() curl_tls=()
  if [ "$mode" = tls ]; then scheme=https; extra=(--tls-dir "$work/tls"); curl_tls=(--cacert "$work/tls/ca.pem"); fi
  rm -f "$work/port"
  node --import tsx src/main.ts --port-file "$work/port" "${extra[@]}" >/dev/null &
  pid=$!
  for _ in $(seq 1 150); do [ -s "$work/port" ] && break; sleep 0.1; done
  local base="$scheme://127.0.0.1:$(cat "$work/port")"
  local api="$base/api/cloud/v1"
  local cred
  cred=$(curl -s "${curl_tls[@]}" -H 'Content-Type: application/json' -d '{"email":"bench@b.c"}' "$base/__standin/sessions" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["credential"])')
  local h=(-H 'X-KelpDawn-Client: native-v1' -H 'Accept: application/json' -H "Authorization: Bearer $cred")
  for round in $(seq 1 "$rounds"); do
    local upload upload_id asset_id
    upload=$(curl -s "${curl_tls[@]}" "${h[@]}" -H 'Content-Type: application/json' \
      -d "{\"bytes\":$total,\"mutationId\":\"$(cat /proc/sys/kernel/random/uuid)\"}" "$api/assets/uploads")
    upload_id=$(echo "$upload" | python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadId"])')
    asset_id=$(echo "$upload" | python3 -c 'import json,sys; print(json.load(sys.stdin)["assetId"])')
    local put=() get=()
    for n in 1 2 3 4 5 6 7 8; do
      [ $n -gt 1 ] && put+=(--next)
      put+=(-s -o /dev/null -f "${curl_tls[@]}" "${h[@]}" -H 'Content-Type: application/octet-stream'
        -H "X-Content-SHA256: $(cat "$work/part$n.sha")" -T "$work/part$n" "$api/assets/uploads/$upload_id/parts/$n")
      [ $n -gt 1 ] && get+=(--next)
      get+=(-s -f "${curl_tls[@]}" "${h[@]}" -H 'Accept-Encoding: identity'
        -H "Range: bytes=$(((n - 1) * part))-$((n * part - 1))" -o "$work/got$n" "$api/assets/$asset_id/download")
    done
    local t0 t1 t2
    t0=$(now); curl "${put[@]}"; t1=$(now)
    curl -s -f "${curl_tls[@]}" "${h[@]}" -H 'Content-Type: application/json' -d '{}' -o /dev/null "$api/assets/uploads/$upload_id/complete"
    t2=$(now); curl "${get[@]}"; local t3; t3=$(now)
    cat "$work"/got{1..8} | cmp -s - "$work/asset" || { echo "bench: downloaded bytes differ" >&2; exit 1; }
    echo "$mode round $round: PUT $(rate "$t0" "$t1") MB/s, ranged GET $(rate "$t2" "$t3") MB/s"
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

run plain
run tls
