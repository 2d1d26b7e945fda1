#!/bin/bash
# Bulk TLS throughput on loopback: the direct link (tls_stream_bench, one
# process per side) against a socat TLS pipe with the same AEAD
# (TLS_AES_128_GCM_SHA256), plus `openssl speed` of the candidate AEADs.
# Prints figures; never fails on a timing.
#   bench/tls_stream/run.sh [build-dir] [bytes]
set -euo pipefail
. "$(dirname "$0")/../common/bench.sh"
BUILD=${1:-build}
BYTES=${2:-2147483648}
BIN=$BUILD/bench/tls_stream/tls_stream_bench
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target tls_stream_bench)"; exit 2; }
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

echo "== direct TLS link, $BYTES bytes on 127.0.0.1"
"$BIN" recv 0 >"$TMP/recv.out" &
PIDS+=($!)
RECV=$!
wait_for "$TMP/recv.out" listening
PORT=$(awk '/listening/ {print $2}' "$TMP/recv.out")
"$BIN" send "127.0.0.1:$PORT" "$BYTES"
wait "$RECV"
grep -v listening "$TMP/recv.out"

echo "== socat -b 131072 TLS pipe, same bytes, TLS_AES_128_GCM_SHA256"
socat_tls_files "$TMP"
export OPENSSL_CONF="$TMP/openssl.cnf"
SPORT=$(free_port)
/usr/bin/time -f "%U %S" -o "$TMP/srecv.time" \
  socat -d -d -b 131072 -u "OPENSSL-LISTEN:$SPORT,bind=127.0.0.1,reuseaddr,cert=$TMP/both.pem,verify=0" \
  OPEN:/dev/null 2>"$TMP/srecv.log" &
PIDS+=($!)
SRECV=$!
wait_for "$TMP/srecv.log" "listening on" || true
START=$(now)
head -c "$BYTES" /dev/zero | /usr/bin/time -f "%U %S" -o "$TMP/ssend.time" \
  socat -b 131072 -u STDIN "OPENSSL:127.0.0.1:$SPORT,verify=0" 2>/dev/null
wait "$SRECV"
END=$(now)
unset OPENSSL_CONF
CIPHER=$(grep -o "SSL connection using [A-Za-z0-9_-]*" "$TMP/srecv.log" | head -1 || true)
awk -v b="$BYTES" -v s="$START" -v e="$END" -v c="$CIPHER" \
  -v sr="$(cat "$TMP/ssend.time")" -v rr="$(cat "$TMP/srecv.time")" 'BEGIN {
  secs = e - s; gib = b / 1073741824;
  split(sr, a, " "); split(rr, r, " ");
  printf "socat send: %.0f bytes in %.3f s = %.1f MB/s, cpu %.3f s = %.3f cpu-s/GiB (%s)\n", b, secs, b/secs/1e6, a[1]+a[2], (a[1]+a[2])/gib, c;
  printf "socat recv: cpu %.3f s = %.3f cpu-s/GiB\n", r[1]+r[2], (r[1]+r[2])/gib;
}'

echo "== openssl speed -aead -evp, one core, 16 KiB records (as TLS seals them)"
for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  openssl speed -aead -evp "$c" -bytes 16384 -seconds 2 2>/dev/null |
    awk -v c="$c" 'END {v = $NF; sub(/k$/, "", v); printf "%s: %.0f MB/s\n", c, v / 1000}'
done
