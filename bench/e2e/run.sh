#!/bin/bash
# The whole program as a user runs it, in a lab of its own: two network
# namespaces joined by one veth pair (MTU 1500), 10.78.0.1/24 (A, the sender's
# side) and 10.78.0.2/24 (B, the receiver's side). Nothing is created in this
# machine's network namespace but the two namespaces (named qvbench-<pid>-a/b),
# and every process that talks to the network runs inside them.
#
#   bench/e2e/run.sh [transfer|connect|all|clean] [build-dir]     (root)
#
# transfer: `quorvale send` in A and `quorvale receive CODE -a 10.78.0.1` in B
#   (one HOME each, --relay none) beside the references, in alternating rounds:
#   a socat TLS 1.3 TLS_AES_128_GCM_SHA256 pipe of the raw bytes, tar | socat
#   TLS | tar x, rsync -a over ssh (an sshd of its own in A, throwaway keys) and
#   dd bs=1M conv=fsync; on one large file and a tree of 4 KiB files, into a
#   tmpfs the script mounts and onto disk. The clock runs from the start of the
#   receiving side (the listening side is up already, as a sender waiting for
#   its receiver is) until both sides have ended. One table: median seconds,
#   MiB/s, the ratio to the case's reference within each round (median over
#   rounds), CPU seconds (user + sys, children included) and peak RSS per side.
# connect: receiver start to its "Connected via" line, by code without -a,
#   BENCH_CONNECT_RUNS runs with multicast and as many with 224.0.0.0/4
#   dropped by nftables in both namespaces; min, median, p90, max.
# clean: deletes the namespaces and mounts left by runs that no longer live.
#
# Settings (environment): BENCH_ROUNDS (3), BENCH_BIG (2 GiB), BENCH_FILES
# (20000), BENCH_CONNECT_RUNS (20), BENCH_QUICK=1 (1 round, 256 MiB, 2000 files,
# 5 connect runs), BENCH_DISK_DIR (/var/tmp: the disk destination),
# BENCH_CASES (file-tmpfs file-disk tree-tmpfs tree-disk), BENCH_TOOLS (all:
# quorvale socat-pipe tar-socat rsync-ssh dd-fsync), BENCH_COLD_TMPFS=1
# (no tmpfs warm-up, see warm_tmpfs), BENCH_TIMEOUT (600 s per process),
# BENCH_NO_NAMES=1 (no name resolution in the lab, see lab_names).
# Needs: iproute2, nftables, socat, openssl, rsync, openssh-server and -client,
# GNU time, python3; run as root it installs the missing ones with apt-get.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../common/bench.sh"

MODE=${1:-all}
BUILD=${2:-build/release}
PREFIX=qvbench
NSA=$PREFIX-$$-a
NSB=$PREFIX-$$-b
ADDR_A=10.78.0.1
ADDR_B=10.78.0.2
SOCAT_PORT=4431
SSH_PORT=2222
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  ROUNDS=${BENCH_ROUNDS:-1} BIG=${BENCH_BIG:-268435456} FILES=${BENCH_FILES:-2000}
  CONNECT_RUNS=${BENCH_CONNECT_RUNS:-5}
else
  ROUNDS=${BENCH_ROUNDS:-3} BIG=${BENCH_BIG:-2147483648} FILES=${BENCH_FILES:-20000}
  CONNECT_RUNS=${BENCH_CONNECT_RUNS:-20}
fi
CASES=${BENCH_CASES:-file-tmpfs file-disk tree-tmpfs tree-disk}
TMO=${BENCH_TIMEOUT:-600}
TIMEFMT="%e %U %S %M"

die() {
  echo "e2e: $*" >&2
  exit 2
}

# clean: namespaces and mounts of runs whose script is gone.
clean_stale() {
  local f ns pid p m
  for f in /run/netns/$PREFIX-*-a /run/netns/$PREFIX-*-b; do
    [ -e "$f" ] || continue
    ns=$(basename "$f")
    pid=${ns#$PREFIX-}
    pid=${pid%-*}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    kill -0 "$pid" 2>/dev/null && continue
    for p in $(ip netns pids "$ns"); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" && echo "deleted namespace $ns"
    rm -rf "/etc/netns/$ns"
  done
  # The tmpfs is mounted with the source name qvbench-<pid>.
  awk -v p="$PREFIX-" 'index($1, p) == 1 { print $1, $2 }' /proc/mounts | while read -r src m; do
    pid=${src#$PREFIX-}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    kill -0 "$pid" 2>/dev/null && continue
    umount "$m" && echo "unmounted $m"
  done
  for m in /tmp/$PREFIX-* "${BENCH_DISK_DIR:-/var/tmp}"/$PREFIX-*; do
    [ -d "$m" ] || continue
    pid=$(basename "$m")
    pid=${pid#$PREFIX-}
    pid=${pid%%-*}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    kill -0 "$pid" 2>/dev/null && continue
    mountpoint -q "$m/tmpfs" || { rm -rf "$m" && echo "removed $m"; }
  done
}
if [ "$MODE" = clean ]; then
  clean_stale
  exit 0
fi
case "$MODE" in transfer | connect | all) ;; *) die "usage: run.sh [transfer|connect|all|clean] [build-dir]" ;; esac
[ "$(id -u)" = 0 ] || die "needs root (network namespaces, tmpfs, drop_caches, sshd)"

QV=$BUILD/src/app/quorvale
[ -x "$QV" ] || die "build $QV first (ninja -C $BUILD quorvale)"
QV=$(realpath "$QV")

need_packages() {
  local missing=()
  command -v socat >/dev/null || missing+=(socat)
  command -v rsync >/dev/null || missing+=(rsync)
  command -v nft >/dev/null || missing+=(nftables)
  [ -x /usr/sbin/sshd ] || missing+=(openssh-server)
  command -v ssh >/dev/null || missing+=(openssh-client)
  [ -x /usr/bin/time ] || missing+=(time)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
}
need_packages

# Everything of this run lives in WORK (throwaway keys, HOMEs, logs) and in
# the tmpfs T inside it (sources, the tmpfs destination); DISK is the disk
# destination.
WORK=$(mktemp -d "/tmp/$PREFIX-$$-XXXXXX")
T=$WORK/tmpfs
DISK=$(mktemp -d "${BENCH_DISK_DIR:-/var/tmp}/$PREFIX-$$-disk.XXXXXX")
MADE_RUN_SSHD=0
MADE_ETC_NETNS=0
# The two ends of every socat TLS link (the suite is pinned in socat_setup).
LISTEN="OPENSSL-LISTEN:$SOCAT_PORT,bind=$ADDR_A,reuseaddr,cert=$WORK/both.pem,verify=0"
CONNECT="OPENSSL:$ADDR_A:$SOCAT_PORT,verify=0"

# Every way out: the processes of the lab (all started here, as the namespaces
# were made here), the tmpfs, the namespaces, the files.
cleanup() {
  local rc=$? ns p
  set +e
  trap - EXIT INT TERM
  for ns in "$NSA" "$NSB"; do
    [ -e "/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns"); do kill -KILL "$p" 2>/dev/null; done
  done
  # Only jobs that still run: an ended one's number may be another's now.
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  mountpoint -q "$T" && { umount "$T" || umount -l "$T"; }
  for ns in "$NSA" "$NSB"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns"
    rm -rf "/etc/netns/$ns"
  done
  [ "$MADE_ETC_NETNS" = 1 ] && rmdir /etc/netns 2>/dev/null
  rm -rf "$WORK" "$DISK"
  [ "$MADE_RUN_SSHD" = 1 ] && rmdir /run/sshd 2>/dev/null
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "e2e: interrupted"; exit 130' INT
trap 'exit 143' TERM

# run_fg <command...>: a command the script waits for, run in the background
# and awaited with the wait builtin, so that Ctrl+C or TERM reach the trap at
# once: bash defers a trap while a foreground command runs (and forgets SIGINT
# when that command survives it, as GNU time and timeout's child do). Its
# standard input stays the caller's (a job's default would be /dev/null).
run_fg() {
  "$@" <&0 &
  local p=$!
  wait "$p"
}

in_a() { ip netns exec "$NSA" "$@"; }
in_b() { ip netns exec "$NSB" "$@"; }

lab_up() {
  ip netns add "$NSA"
  ip netns add "$NSB"
  # The pair is made inside A with its peer moved straight into B.
  ip -n "$NSA" link add eth0 mtu 1500 type veth peer name eth0 netns "$NSB"
  local ns addr
  for ns in "$NSA:$ADDR_A" "$NSB:$ADDR_B"; do
    addr=${ns#*:}
    ns=${ns%%:*}
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$addr/24" dev eth0
    ip -n "$ns" link set eth0 up
    # A default route as on a real network (the source address towards it is
    # eth0's); the other namespace does not forward, so nothing goes further.
    ip -n "$ns" route add default dev eth0
  done
  lab_names
  for _ in $(seq 100); do
    ip -n "$NSA" -o link show eth0 | grep -q 'state UP' && ip -n "$NSB" -o link show eth0 | grep -q 'state UP' &&
      return 0
    sleep 0.05
  done
  die "the veth pair does not come up"
}

# Name lookups in the lab as on a network with a working resolver: the two
# addresses have names (ip netns exec puts /etc/netns/<ns>/* over /etc), and
# a DNS query finds nothing listening on the namespace's own loopback, so it
# fails at once. BENCH_NO_NAMES=1 leaves the machine's resolver, unreachable
# from the lab: a reverse lookup then runs into its time limit.
lab_names() {
  [ "${BENCH_NO_NAMES:-0}" = 1 ] && return 0
  local ns
  [ -d /etc/netns ] || { mkdir -p /etc/netns && MADE_ETC_NETNS=1; }
  for ns in "$NSA" "$NSB"; do
    mkdir -p "/etc/netns/$ns"
    printf '127.0.0.1 localhost\n::1 localhost\n%s qvbench-a\n%s qvbench-b\n' "$ADDR_A" "$ADDR_B" \
      >"/etc/netns/$ns/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
  done
}

drop_multicast() {
  local ns
  for ns in "$NSA" "$NSB"; do
    ip netns exec "$ns" nft -f - <<'NFT'
add table inet qvbench
add chain inet qvbench input { type filter hook input priority 0; policy accept; }
add chain inet qvbench output { type filter hook output priority 0; policy accept; }
add rule inet qvbench input ip daddr 224.0.0.0/4 counter drop
add rule inet qvbench output ip daddr 224.0.0.0/4 counter drop
NFT
  done
}

# The packets the rules of both namespaces dropped.
dropped_multicast() {
  local ns
  for ns in "$NSA" "$NSB"; do ip netns exec "$ns" nft list table inet qvbench; done |
    awk '/counter packets/ { for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
}

allow_multicast() {
  local ns
  for ns in "$NSA" "$NSB"; do
    ip netns exec "$ns" nft -f - <<<"add table inet qvbench
delete table inet qvbench"
  done
}

# poll <seconds> <command...>: until the command succeeds, every 50 ms;
# false when the time is up.
poll() {
  local i n=$(($1 * 20))
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

gone() { ! kill -0 "$1" 2>/dev/null; }
has_line() { grep -q -e "$2" "$1" 2>/dev/null; }
listening() { [ -n "$(ip netns exec "$1" ss -Hltn "sport = :$2")" ]; }

# wait_gone <pid> <seconds>: until the process has ended.
wait_gone() { poll "$2" gone "$1"; }

# wait_listen <ns> <port>: until a TCP socket listens on the port.
wait_listen() { poll 10 listening "$1" "$2"; }

# wait_line <file> <pattern> <seconds> <pid>: until a line matches (grep -e);
# false as soon as the process that writes the file has ended without it.
line_or_gone() { has_line "$1" "$2" || gone "$3"; }
wait_line() {
  poll "$3" line_or_gone "$1" "$2" "$4" && has_line "$1" "$2"
}

# Ends whatever still runs in the lab after a failed run (all of it ours).
kill_lab_processes() {
  local ns p
  for ns in "$NSA" "$NSB"; do
    for p in $(ip netns pids "$ns"); do kill -KILL "$p" 2>/dev/null || true; done
  done
}

# cpu_of <time-file>: user + sys seconds; rss_of: peak RSS in KiB.
cpu_of() { [ -s "$1" ] && tail -n1 "$1" | awk '{ printf "%.3f", $2 + $3 }' || echo -; }
rss_of() { [ -s "$1" ] && tail -n1 "$1" | awk '{ print $4 }' || echo -; }
# read_sides: SCPU, RCPU, SRSS and RRSS from the time files of a run.
read_sides() {
  SCPU=$(cpu_of "$R/send.time") RCPU=$(cpu_of "$R/recv.time")
  SRSS=$(rss_of "$R/send.time") RRSS=$(rss_of "$R/recv.time")
}

elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }

environment() {
  echo "== environment"
  echo "date:    $(date -u '+%F %T UTC')"
  echo "kernel:  $(uname -sr)"
  echo "cpu:     $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "memory:  $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
  echo "openssl: $(openssl version)"
  echo "socat:   $(socat -V | sed -n 's/^socat version \([^ ]*\).*/\1/p')"
  echo "rsync:   $(rsync --version | head -n1 | awk '{ print $3 }')"
  echo "ssh:     $(ssh -V 2>&1 | cut -d, -f1) (cipher aes128-gcm@openssh.com)"
  echo "program: $QV ($(in_b env HOME="$WORK/home-b" "$QV" version 2>&1 | head -n1))"
  echo "disk:    $DISK ($(df -hT "$DISK" | awk 'NR == 2 { print $1, $2 }'))"
  echo "lab:     $NSA $ADDR_A <-veth mtu 1500-> $NSB $ADDR_B"
  if [ "${BENCH_NO_NAMES:-0}" = 1 ]; then
    echo "names:   the machine's resolver, unreachable from the lab (BENCH_NO_NAMES=1)"
  else
    echo "names:   lab hosts file (qvbench-a, qvbench-b), DNS refused at once"
  fi
}

# One throwaway certificate for socat, its suite pinned by OPENSSL_CONF; the
# run checks what a connection really negotiates.
socat_setup() {
  socat_tls_files "$WORK"
  export OPENSSL_CONF=$WORK/openssl.cnf
  in_a socat -u "$LISTEN" STDOUT >/dev/null 2>&1 &
  local lp=$!
  wait_listen "$NSA" "$SOCAT_PORT" || die "socat does not listen"
  echo hello | in_b socat -d -d -u STDIN "$CONNECT" 2>"$WORK/socat-check.log" || true
  wait "$lp" || true
  SOCAT_TLS="$(sed -n 's/.*SSL proto version used: //p' "$WORK/socat-check.log" | head -n1)"
  SOCAT_TLS+=" $(sed -n 's/.*SSL connection using //p' "$WORK/socat-check.log" | head -n1)"
  echo "socat TLS: $SOCAT_TLS (a pipe's negotiated version and suite)"
}

# An sshd of its own inside A, on a lab port, with a throwaway host key and a
# throwaway client key; the client reads no configuration and no known hosts.
ssh_setup() {
  local s=$WORK/ssh
  mkdir -p "$s"
  chmod 700 "$s"
  ssh-keygen -q -t ed25519 -N "" -f "$s/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$s/client_key"
  cp "$s/client_key.pub" "$s/authorized_keys"
  cat >"$s/sshd_config" <<CFG
ListenAddress $ADDR_A:$SSH_PORT
HostKey $s/host_key
AuthorizedKeysFile $s/authorized_keys
PidFile $s/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
CFG
  # sshd needs its privilege separation directory; made only when missing.
  if [ ! -d /run/sshd ]; then
    mkdir -m 755 /run/sshd
    MADE_RUN_SSHD=1
  fi
  SSHCMD="ssh -F /dev/null -p $SSH_PORT -i $s/client_key -o IdentitiesOnly=yes -o BatchMode=yes"
  SSHCMD+=" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
  SSHCMD+=" -c aes128-gcm@openssh.com"
}

# ---- one timed run per tool --------------------------------------------------
# Each sets SECS, SCPU, RCPU, SRSS, RRSS ("-" where a side has no process) and
# STATUS ("ok" or why not). SRC is a file or a directory, DST the directory to
# receive into (empty, made by the caller).
R=$WORK/run

run_quorvale() {
  local src=$1 dst=$2 sp rrc=0 src_rc=0 code start
  rm -rf "$R" && mkdir -p "$R"
  # The program flushes each piece of its output, so the code shows in the file
  # at once.
  HOME=$WORK/home-a in_a /usr/bin/time -f "$TIMEFMT" -o "$R/send.time" timeout -k 5 "$TMO" \
    "$QV" send --relay none "$src" >"$R/send.out" 2>&1 </dev/null &
  sp=$!
  if ! wait_line "$R/send.out" '>>> [0-9]\{6\} <<<' 60 "$sp"; then
    STATUS=no-code
    kill_lab_processes
    return 0
  fi
  code=$(sed -n 's/.*>>> \([0-9]\{6\}\) <<<.*/\1/p' "$R/send.out" | head -n1)
  start=$(now)
  HOME=$WORK/home-b run_fg in_b /usr/bin/time -f "$TIMEFMT" -o "$R/recv.time" timeout -k 5 "$TMO" \
    "$QV" receive "$code" -a "$ADDR_A" -o "$dst" --relay none >"$R/recv.out" 2>&1 </dev/null || rrc=$?
  # A sender whose receiver failed would wait for ever.
  if [ "$rrc" != 0 ] && ! wait_gone "$sp" 10; then kill_lab_processes; fi
  wait "$sp" || src_rc=$?
  SECS=$(elapsed "$start" "$(now)")
  STATUS=ok
  [ "$rrc" = 0 ] || STATUS=receive-exit-$rrc
  [ "$src_rc" = 0 ] || STATUS=send-exit-$src_rc
  read_sides
}

# socat_pair <sending side> <receiving side>: two shell command lines, the
# first in A listening on the socat port ($LISTEN), the second in B ($CONNECT).
socat_pair() {
  local lp rrc=0 lrc=0 start
  rm -rf "$R" && mkdir -p "$R"
  in_a /usr/bin/time -f "$TIMEFMT" -o "$R/send.time" timeout -k 5 "$TMO" sh -c "$1" 2>"$R/send.log" &
  lp=$!
  wait_listen "$NSA" "$SOCAT_PORT" || { STATUS=no-listener; kill_lab_processes; return 0; }
  start=$(now)
  run_fg in_b /usr/bin/time -f "$TIMEFMT" -o "$R/recv.time" timeout -k 5 "$TMO" sh -c "$2" \
    2>"$R/recv.log" || rrc=$?
  wait "$lp" || lrc=$?
  SECS=$(elapsed "$start" "$(now)")
  STATUS=ok
  [ "$rrc" = 0 ] && [ "$lrc" = 0 ] || STATUS=exit-$lrc-$rrc
  read_sides
}

run_socat_pipe() {
  socat_pair "exec socat -b 131072 -U $LISTEN OPEN:$(printf %q "$1"),rdonly" \
    "exec socat -b 131072 -u $CONNECT CREATE:$(printf %q "$2/$(basename "$1")")"
}

run_tar_socat() {
  socat_pair "tar cf - -C $(printf %q "$(dirname "$1")") $(printf %q "$(basename "$1")") |
    socat -b 131072 -U $LISTEN STDIN" \
    "socat -b 131072 -u $CONNECT STDOUT | tar xf - -C $(printf %q "$2")"
}

# A fresh sshd per run, so that its rusage (the connection's children, rsync
# --server among them, included once reaped) is the sender side's.
run_rsync() {
  local src=$1 dst=$2 sp rrc=0 start pid
  rm -rf "$R" && mkdir -p "$R"
  rm -f "$WORK/ssh/sshd.pid"
  # Its own session: nothing sshd signals can reach this script.
  in_a setsid /usr/bin/time -f "$TIMEFMT" -o "$R/send.time" /usr/sbin/sshd -D -f "$WORK/ssh/sshd_config" \
    -E "$R/sshd.log" &
  sp=$!
  wait_listen "$NSA" "$SSH_PORT" || { STATUS=no-sshd; kill_lab_processes; return 0; }
  start=$(now)
  run_fg in_b /usr/bin/time -f "$TIMEFMT" -o "$R/recv.time" timeout -k 5 "$TMO" \
    rsync -a -e "$SSHCMD" "$(id -un)@$ADDR_A:$src" "$dst/" >"$R/recv.log" 2>&1 || rrc=$?
  SECS=$(elapsed "$start" "$(now)")
  # Let sshd reap the connection's process before it is told to stop.
  sleep 0.3
  pid=$(cat "$WORK/ssh/sshd.pid" 2>/dev/null || true)
  [ -n "$pid" ] && { kill -TERM "$pid" 2>/dev/null || true; }
  wait_gone "$sp" 5 || kill_lab_processes
  wait "$sp" || true
  STATUS=ok
  [ "$rrc" = 0 ] || STATUS=rsync-exit-$rrc
  read_sides
}

# The local write reference: no network, the writer is the receiving side.
run_dd() {
  local src=$1 dst=$2 rc=0 start
  rm -rf "$R" && mkdir -p "$R"
  start=$(now)
  run_fg /usr/bin/time -f "$TIMEFMT" -o "$R/recv.time" dd if="$src" of="$dst/$(basename "$src")" bs=1M \
    conv=fsync status=none || rc=$?
  SECS=$(elapsed "$start" "$(now)")
  STATUS=ok
  [ "$rc" = 0 ] || STATUS=dd-exit-$rc
  SCPU=- SRSS=- RCPU=$(cpu_of "$R/recv.time") RRSS=$(rss_of "$R/recv.time")
}

# ---- cases ----------------------------------------------------------------
make_sources() {
  mkdir -p "$T/src"
  echo "making a file of $BIG bytes and a tree of $FILES files of 4 KiB (200 directories) in tmpfs"
  run_fg head -c "$BIG" /dev/urandom >"$T/src/big.bin"
  run_fg python3 - "$T/src/tree" "$FILES" 200 <<'PY'
import os, sys
root, n, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    os.makedirs(f"{root}/d{d:03d}", exist_ok=True)
for i in range(n):
    with open(f"{root}/d{i % dirs:03d}/f{i:05d}", "wb") as f:
        f.write(os.urandom(4096))
PY
}

# On a virtual machine that hands freed memory back to its host, the first
# write to such memory costs a fault in the host, several times the copy
# itself. Writing and deleting a file of the same size just before a timed
# write into tmpfs gives that write memory the host backs, as a long-running
# machine has; every tool gets the same. BENCH_COLD_TMPFS=1 skips it.
warm_tmpfs() {
  [ "${BENCH_COLD_TMPFS:-0}" = 1 ] && return 0
  run_fg head -c "$1" /dev/zero >"$T/warm.bin"
  rm -f "$T/warm.bin"
}

# A disk destination starts with the page cache dropped and nothing dirty.
fresh_disk() {
  run_fg sync
  [ -w /proc/sys/vm/drop_caches ] && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
}

# case_tools <case>: the tools of a case, its reference first (only those of
# BENCH_TOOLS when it is set).
case_tools() {
  local t
  for t in $(all_case_tools "$1"); do
    [ -z "${BENCH_TOOLS:-}" ] || [[ " $BENCH_TOOLS " == *" $t "* ]] && echo -n "$t "
  done
  echo
}

all_case_tools() {
  case "$1" in
    file-tmpfs) echo "socat-pipe quorvale tar-socat rsync-ssh" ;;
    file-disk) echo "dd-fsync quorvale socat-pipe tar-socat rsync-ssh" ;;
    tree-*) echo "rsync-ssh quorvale tar-socat" ;;
  esac
}

case_line() {
  case "$1" in
    file-tmpfs) echo "$1 $BIG socat-pipe one file of $BIG bytes, tmpfs to tmpfs" ;;
    file-disk) echo "$1 $BIG dd-fsync one file of $BIG bytes, tmpfs to disk ($DISK)" ;;
    tree-tmpfs) echo "$1 $((FILES * 4096)) rsync-ssh $FILES files of 4 KiB in 200 directories, tmpfs to tmpfs" ;;
    tree-disk) echo "$1 $((FILES * 4096)) rsync-ssh $FILES files of 4 KiB in 200 directories, tmpfs to disk ($DISK)" ;;
  esac
}

# same <src> <dst-dir>: whether dst-dir holds a copy of src.
same() {
  local got=$2/$(basename "$1")
  if [ -d "$1" ]; then run_fg diff -rq "$1" "$got" >/dev/null 2>&1; else run_fg cmp -s "$1" "$got"; fi
}

one_run() {
  local cs=$1 tool=$2 round=$3 src dst
  case "$cs" in file-*) src=$T/src/big.bin ;; *) src=$T/src/tree ;; esac
  case "$cs" in *-tmpfs) dst=$T/dst ;; *) dst=$DISK/dst ;; esac
  rm -rf "$dst"
  mkdir -p "$dst"
  case "$cs" in
    file-tmpfs) warm_tmpfs "$BIG" ;;
    *-disk) fresh_disk ;;
  esac
  SECS=0 SCPU=- RCPU=- SRSS=- RRSS=- STATUS=not-run
  case "$tool" in
    quorvale) run_quorvale "$src" "$dst" ;;
    socat-pipe) run_socat_pipe "$src" "$dst" ;;
    tar-socat) run_tar_socat "$src" "$dst" ;;
    rsync-ssh) run_rsync "$src" "$dst" ;;
    dd-fsync) run_dd "$src" "$dst" ;;
  esac
  if [ "$STATUS" = ok ] && ! same "$src" "$dst"; then STATUS=differs; fi
  if [ "$STATUS" != ok ] && [ -d "$R" ]; then
    mkdir -p "$WORK/failed"
    cp -r "$R" "$WORK/failed/$cs-$tool-$round"
    echo "  !! $cs $tool round $round: $STATUS; its outputs:"
    tail -n 5 "$R"/*.out "$R"/*.log 2>/dev/null | sed 's/^/     /' || true
  fi
  printf '%s %s %s %s %s %s %s %s %s\n' "$cs" "$tool" "$round" "$SECS" "$SCPU" "$RCPU" "$SRSS" "$RRSS" \
    "$STATUS" >>"$WORK/results"
  printf '  %-10s %-10s round %s: %8.2f s  cpu snd %s rcv %s  rss KiB snd %s rcv %s  %s\n' "$cs" "$tool" \
    "$round" "$SECS" "$SCPU" "$RCPU" "$SRSS" "$RRSS" "$STATUS"
  rm -rf "$dst"
}

transfer_bench() {
  local round cs tools t
  socat_setup
  ssh_setup
  make_sources
  : >"$WORK/results"
  : >"$WORK/cases"
  for cs in $CASES; do case_line "$cs" >>"$WORK/cases"; done
  echo "== transfer: $ROUNDS alternating rounds (the order of the tools reverses every other round)"
  for round in $(seq "$ROUNDS"); do
    echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"
    for cs in $CASES; do
      tools=$(case_tools "$cs")
      [ $((round % 2)) = 0 ] && tools=$(echo "$tools" | tr ' ' '\n' | tac | tr '\n' ' ')
      for t in $tools; do one_run "$cs" "$t" "$round"; done
    done
  done
  echo
  echo "== transfer table (load at the end $(cut -d' ' -f1-3 /proc/loadavg))"
  python3 "$HERE/report.py" table "$WORK/results" "$WORK/cases"
  [ -d "$WORK/failed" ] && echo "(outputs of failed runs were in $WORK/failed, removed on exit)"
  rm -rf "$T/src/big.bin"
}

# ---- connect time -----------------------------------------------------------
# connect_run <name>: one sender and one receiver by code alone. Appends to
# $WORK/<name>.log the seconds from the receiver's start to its first
# "Connected via" line (the session's log line, printed as the connection is
# won), to $WORK/<name>.ok those to its "✅ Connected via" line (the status
# line a user reads, printed after the connection facts are gathered), or
# "fail" to both.
connect_run() {
  local name=$1 sp t ok
  rm -rf "$R" "$T/cdst" && mkdir -p "$R" "$T/cdst"
  HOME=$WORK/home-a in_a python3 "$HERE/stamp.py" "$R/send.out" timeout -k 5 60 \
    "$QV" send --relay none "$T/src/one.txt" &
  sp=$!
  if ! wait_line "$R/send.out" 'Waiting for receiver' 20 "$sp"; then
    echo fail >>"$WORK/$name.log"
    echo fail >>"$WORK/$name.ok"
    echo "  !! the sender did not start; $(tail -n3 "$R/send.out" | tr '\n' ' ')"
    kill_lab_processes
    wait "$sp" || true
    return 0
  fi
  code=$(sed -n 's/.*>>> \([0-9]\{6\}\) <<<.*/\1/p' "$R/send.out" | head -n1)
  HOME=$WORK/home-b run_fg in_b python3 "$HERE/stamp.py" "$R/recv.out" timeout -k 5 30 \
    "$QV" receive "$code" -o "$T/cdst" --relay none || true
  wait_gone "$sp" 10 || kill_lab_processes
  wait "$sp" || true
  t=$(awk '$1 !~ /^#/ && /Connected via/ { print $1; exit }' "$R/recv.out")
  ok=$(awk '$1 !~ /^#/ && /✅ Connected via/ { print $1; exit }' "$R/recv.out")
  if [ -z "$VIA" ] && [ -n "$ok" ]; then
    VIA=$(grep 'Connected via' "$R/recv.out" | cut -d' ' -f2- | sed 's/^ *//' | paste -sd'|')
  fi
  echo "${t:-fail}" >>"$WORK/$name.log"
  echo "${ok:-fail}" >>"$WORK/$name.ok"
  if [ -n "$ok" ]; then
    printf ' %.3f/%.3f' "${t:-0}" "$ok"
  else
    echo
    echo "  !! not connected; receiver said: $(tail -n4 "$R/recv.out" | cut -d' ' -f2- | tr '\n' '|')"
  fi
}

# connect_series <name> <label>: CONNECT_RUNS runs into $WORK/<name>.*.
connect_series() {
  local i
  : >"$WORK/$1.log"
  : >"$WORK/$1.ok"
  printf '%s (load %s):' "$2" "$(cut -d' ' -f1-3 /proc/loadavg)"
  VIA=
  for i in $(seq "$CONNECT_RUNS"); do connect_run "$1"; done
  echo
}

connect_bench() {
  mkdir -p "$T/src"
  echo "one small file" >"$T/src/one.txt"
  echo "== connect: receiver start to \"Connected via\", by code without -a, $CONNECT_RUNS runs each"
  echo "   (per run: seconds to the first \"Connected via\" line / to the \"✅ Connected via\" line)"
  connect_series mcast "multicast working"
  echo "  (a connected run said: ${VIA:-nothing})"
  drop_multicast
  connect_series nomcast "multicast dropped in both namespaces"
  echo "  (a connected run said: ${VIA:-nothing}; multicast packets dropped: $(dropped_multicast))"
  allow_multicast
  echo
  echo "== connect-time distributions (load at the end $(cut -d' ' -f1-3 /proc/loadavg))"
  python3 "$HERE/report.py" dist "with multicast, to \"✅ Connected via\" (target: median <= 1 s)" "$WORK/mcast.ok"
  python3 "$HERE/report.py" dist "with multicast, to the first \"Connected via\"" "$WORK/mcast.log"
  python3 "$HERE/report.py" dist "multicast dropped, to \"✅ Connected via\" (target: median <= 10 s)" "$WORK/nomcast.ok"
  python3 "$HERE/report.py" dist "multicast dropped, to the first \"Connected via\"" "$WORK/nomcast.log"
}

# ---- main ---------------------------------------------------------------------
main() {
  lab_up
  mkdir -p "$T" "$WORK/home-a" "$WORK/home-b"
  # The sources, the tmpfs destination and a warm-up file at once.
  mount -t tmpfs -o "size=$((3 * BIG + 3 * FILES * 8192 + (256 << 20)))" "$PREFIX-$$" "$T"
  environment
  case "$MODE" in
    transfer) transfer_bench ;;
    connect) connect_bench ;;
    all)
      transfer_bench
      echo
      connect_bench
      ;;
  esac
}

# One line, read whole before it runs: editing the file during a run cannot
# change what the run does.
main; exit
