#!/bin/bash
# Whole transfers through SimpleSender and SimpleReceiver on 127.0.0.1, one
# process per side, against references measured in the same run:
#   1. one large file into tmpfs (engine cost) vs the bare TLS stream bench;
#   2. the same file onto disk vs dd ... conv=fsync;
#   3. many small files vs tar | socat TLS | tar x, and rsync -a over ssh.
# Prints figures and ratios; never fails on a timing.
#   bench/transfer/run.sh [build-dir] [big-bytes] [small-files]
# big-bytes 0 runs only the small-files case. Every wall time runs from the
# start of the first process to the end of the last: process start, key
# generation and the TLS handshake are in both ours and the tar pipe's.
# BENCH_DISK_DIR picks the disk directory (default /var/tmp); BENCH_TMPFS_ONLY=1
# stops after the tmpfs case; BENCH_ROUNDS (default 3) sets its rounds.
set -euo pipefail
. "$(dirname "$0")/../common/bench.sh"
BUILD=${1:-build}
BIG=${2:-2147483648}
SMALL=${3:-20000}
TB=$BUILD/bench/transfer/transfer_bench
TLS=$BUILD/bench/tls_stream/tls_stream_bench
for b in "$TB" "$TLS"; do
  [ -x "$b" ] || { echo "build $b first (cmake --build $BUILD --target transfer_bench tls_stream_bench)"; exit 2; }
done
SHM=$(mktemp -d /dev/shm/qv-bench.XXXXXX)
DISK=$(mktemp -d "${BENCH_DISK_DIR:-/var/tmp}/qv-bench.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$SHM" "$DISK"
}
trap cleanup EXIT

mbs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

# transfer <dst> <src>...: one send and one receive process; prints their
# lines and sets SECS to the wall time of the pair.
transfer() {
  local dst=$1
  shift
  local start
  start=$(now)
  "$TB" send 0 "$@" >"$SHM/send.out" &
  local sp=$!
  PIDS+=("$sp")
  wait_for "$SHM/send.out" listening
  local port
  port=$(awk '/listening/ {print $2}' "$SHM/send.out")
  "$TB" recv "127.0.0.1:$port" "$dst" >"$SHM/recv.out"
  wait "$sp"
  SECS=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
  grep -v listening "$SHM/send.out"
  cat "$SHM/recv.out"
}
recv_mbs() { sed -n 's/.* = \([0-9.]*\) MB\/s.*/\1/p' "$SHM/recv.out"; }

if [ "$BIG" -gt 0 ]; then
# tls_stream <file> <extra command...>: one bare TLS stream of $BIG bytes
# (written to <file> unless it is ""), with the extra command running beside
# it; sets TLS_MBS and BOTH_SECS (the wall time until both are done).
tls_stream() {
  local out=$1
  shift
  local start
  start=$(now)
  "$@" &
  local extra=$!
  "$TLS" recv 0 $out >"$SHM/tls.out" &
  PIDS+=($!)
  local tlsp=$!
  wait_for "$SHM/tls.out" listening
  "$TLS" send "127.0.0.1:$(awk '/listening/ {print $2}' "$SHM/tls.out")" "$BIG" >"$SHM/tls-send.out"
  wait "$tlsp"
  wait "$extra"
  BOTH_SECS=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
  TLS_MBS=$(sed -n 's/^recv: .* = \([0-9.]*\) MB\/s.*/\1/p' "$SHM/tls.out")
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# On a virtual machine that hands freed memory back to its host, the first
# write to such memory costs a fault in the host, several times the copy
# itself. Writing and deleting a file of the same size just before a timed
# write into tmpfs gives that write memory the host backs, as a long-running
# machine has; BENCH_COLD_TMPFS=1 skips it.
warm_tmpfs() {
  [ "${BENCH_COLD_TMPFS:-0}" = 1 ] && return 0
  head -c "$BIG" /dev/zero >"$SHM/warm.bin"
  rm -f "$SHM/warm.bin"
}

ROUNDS=${BENCH_ROUNDS:-3}
mkdir -p "$SHM/src"
head -c "$BIG" /dev/urandom >"$SHM/src/big.bin"
echo "== one file of $BIG bytes into tmpfs vs the bare TLS stream, $ROUNDS alternating rounds"
: >"$SHM/ratios"
: >"$SHM/bounds"
: >"$SHM/written"
for round in $(seq "$ROUNDS"); do
  tls_stream "" true
  echo "round $round: bare TLS stream $TLS_MBS MB/s"
  sed 's/^/  /' "$SHM/tls-send.out" "$SHM/tls.out" | grep -v listening
  ALONE=$BOTH_SECS
  BARE_MBS=$TLS_MBS
  # The least a receiver of a file does: the same stream, each piece written
  # to a tmpfs file as it arrives.
  warm_tmpfs
  tls_stream "$SHM/stream.bin" true
  rm -f "$SHM/stream.bin"
  echo "  bare TLS stream written to tmpfs: $TLS_MBS MB/s, receiver $(sed -n 's/.*cpu [0-9.]* s = \([0-9.]*\) cpu-s.*/\1/p' "$SHM/tls.out") cpu-s/GiB"
  echo "$TLS_MBS" >>"$SHM/written"
  warm_tmpfs
  transfer "$SHM/out" "$SHM/src/big.bin" >"$SHM/pair.out"
  sed 's/^/  /' "$SHM/pair.out"
  cmp -s "$SHM/src/big.bin" "$SHM/out/big.bin" || echo "!! received file differs"
  rm -rf "$SHM/out"
  awk -v a="$(recv_mbs)" -v b="$BARE_MBS" 'BEGIN { printf "%.3f\n", a / b }' | tee -a "$SHM/ratios" |
    sed 's/^/  ratio to the bare stream: /'
  # What the machine allows at best: the same stream while a plain copy does
  # the file work of both sides (read the source, write the target) beside it.
  warm_tmpfs
  tls_stream "" cp "$SHM/src/big.bin" "$SHM/copy.bin"
  rm -f "$SHM/copy.bin"
  awk -v a="$ALONE" -v b="$BOTH_SECS" 'BEGIN { printf "%.3f\n", a / b }' | tee -a "$SHM/bounds" |
    sed 's/^/  bound: bare stream alone vs stream and cp together (wall): /'
done
echo "median ratio to the bare TLS stream: $(median <"$SHM/ratios") (target >= 0.85)"
echo "median bound (stream + plain copy, no engine): $(median <"$SHM/bounds")"
echo "median bare TLS stream written to tmpfs: $(median <"$SHM/written") MB/s"
[ "${BENCH_TMPFS_ONLY:-0}" = 1 ] && exit 0

echo "== reference: dd bs=1M conv=fsync of $BIG bytes to $DISK"
START=$(now)
dd if=/dev/zero of="$DISK/dd.bin" bs=1M count=$((BIG >> 20)) conv=fsync status=none
DD_SECS=$(awk -v s="$START" -v e="$(now)" 'BEGIN { print e - s }')
DD_MBS=$(mbs "$BIG" "$DD_SECS")
echo "dd: $BIG bytes in $DD_SECS s = $DD_MBS MB/s"
rm -f "$DISK/dd.bin"
sync

echo "== one file of $BIG bytes onto disk ($DISK), forced to disk before the rename"
transfer "$DISK/out" "$SHM/src/big.bin"
cmp -s "$SHM/src/big.bin" "$DISK/out/big.bin" || echo "!! received file differs"
awk -v a="$(recv_mbs)" -v b="$DD_MBS" 'BEGIN { printf "ratio to dd conv=fsync: %.2f (target >= 0.8)\n", a / b }'
rm -rf "$DISK/out" "$SHM/src"
sync
fi

DIRS=200
echo "== $SMALL files of 4 KiB in $DIRS directories, tmpfs to disk"
python3 - "$SHM/small" "$SMALL" "$DIRS" <<'PY'
import os, sys
root, n, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    os.makedirs(f"{root}/d{d:03d}", exist_ok=True)
for i in range(n):
    with open(f"{root}/d{i % dirs:03d}/f{i:05d}", "wb") as f:
        f.write(os.urandom(4096))
PY
BYTES=$((SMALL * 4096))

transfer "$DISK/ours" "$SHM/small"
OURS=$SECS
echo "quorvale: wall $OURS s"
diff -r "$SHM/small" "$DISK/ours/small" >/dev/null || echo "!! received tree differs"

socat_tls_files "$SHM"
mkdir -p "$DISK/tar"
SPORT=$(free_port)
START=$(now)
OPENSSL_CONF="$SHM/openssl.cnf" socat -d -d -b 131072 -u \
  "OPENSSL-LISTEN:$SPORT,bind=127.0.0.1,reuseaddr,cert=$SHM/both.pem,verify=0" \
  SYSTEM:"tar xf - -C $DISK/tar" 2>"$SHM/socat.log" &
SOCATP=$!
PIDS+=("$SOCATP")
wait_for "$SHM/socat.log" "listening on"
tar cf - -C "$SHM" small | OPENSSL_CONF="$SHM/openssl.cnf" socat -b 131072 -u STDIN \
  "OPENSSL:127.0.0.1:$SPORT,verify=0" 2>/dev/null
wait "$SOCATP"
TAR=$(awk -v s="$START" -v e="$(now)" 'BEGIN { print e - s }')
echo "tar | socat TLS | tar x: wall $TAR s"
diff -r "$SHM/small" "$DISK/tar/small" >/dev/null || echo "!! tar tree differs"
awk -v a="$OURS" -v b="$TAR" 'BEGIN { printf "ratio to tar|socat|tar: %.2f (target <= 1.25)\n", a / b }'

if command -v rsync >/dev/null && [ -x /usr/sbin/sshd ]; then
  SSH="$SHM/ssh"
  mkdir -p "$SSH" /run/sshd
  ssh-keygen -q -t ed25519 -N "" -f "$SSH/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$SSH/client_key"
  cp "$SSH/client_key.pub" "$SSH/authorized_keys"
  SSHPORT=$(free_port)
  cat >"$SSH/sshd_config" <<CFG
ListenAddress 127.0.0.1
Port $SSHPORT
HostKey $SSH/host_key
AuthorizedKeysFile $SSH/authorized_keys
PidFile $SSH/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
StrictModes no
CFG
  /usr/sbin/sshd -D -f "$SSH/sshd_config" -E "$SSH/sshd.log" &
  PIDS+=($!)
  sleep 0.5
  SSHCMD="ssh -p $SSHPORT -i $SSH/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
  START=$(now)
  if rsync -a -e "$SSHCMD" "$SHM/small" "$(id -un)@127.0.0.1:$DISK/rsync/"; then
    RSYNC=$(awk -v s="$START" -v e="$(now)" 'BEGIN { print e - s }')
    echo "rsync -a over ssh: wall $RSYNC s ($(ssh -V 2>&1 | cut -d, -f1))"
    diff -r "$SHM/small" "$DISK/rsync/small" >/dev/null || echo "!! rsync tree differs"
    awk -v a="$OURS" -v b="$RSYNC" 'BEGIN { printf "ratio to rsync over ssh: %.2f (target < 1)\n", a / b }'
  else
    echo "rsync over ssh to 127.0.0.1 failed; see $SSH/sshd.log"
  fi
else
  echo "rsync or sshd not installed: rsync comparison skipped"
fi
