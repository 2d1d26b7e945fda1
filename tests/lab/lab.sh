#!/usr/bin/env bash
# The network lab: N network namespaces joined by a bridge that lives in a
# hub namespace of its own, so nothing is created in this machine's network
# namespace except the namespaces themselves. This script is the one
# definition of the topology; the C++ lab (lab.h) runs it too.
#
#   lab.sh up N                      N namespaces <prefix>-0 .. <prefix>-(N-1); prints their names
#   lab.sh exec K cmd...             runs cmd inside namespace K
#   lab.sh add-interface K S         ethS with 10.77.S.(K+1)/24 on the bridge of segment S (S >= 1)
#   lab.sh set-address K IFACE CIDR  replaces the IPv4 address of IFACE in namespace K
#   lab.sh drop-multicast K          drops 224.0.0.0/4 in and out of namespace K
#   lab.sh drop-udp K PORT           drops UDP to or from PORT in and out of namespace K
#   lab.sh drop-tcp K PORT           drops TCP to or from PORT in and out of namespace K
#   lab.sh clear-firewall K          removes every rule of namespace K
#   lab.sh down                      deletes every namespace of the prefix (idempotent)
#
# Namespace K has lo, and eth0 with 10.77.0.(K+1)/24, the MAC address 02:77:00:00:00:(K+1)
# and the default route;
# the interface of segment S has 02:77:S:00:00:(K+1). The prefix is $QVLAB_PREFIX,
# "qvlab-sh" by default. Needs root, iproute2 and nftables.
set -euo pipefail

prefix="${QVLAB_PREFIX:-qvlab-sh}"
hub="$prefix-hub"
table="qvlab"

die() {
  echo "lab.sh: $*" >&2
  exit 2
}

number() {  # number NAME VALUE MIN MAX
  [[ "$2" =~ ^[0-9]+$ ]] && (($2 >= $3 && $2 <= $4)) || die "$1 must be a number from $3 to $4, not '$2'"
}

ns_name() { echo "$prefix-$1"; }

mac() {  # mac SEGMENT INDEX
  printf '02:77:%02x:00:00:%02x' "$1" "$2"
}

ns_exists() { [ -e "/run/netns/$1" ]; }

# A bridge for segment S in the hub, forwarding multicast to every port:
# without snooping, group datagrams flood instead of depending on IGMP state.
ensure_bridge() {
  local s="$1" br="br$1"
  ip -n "$hub" link show "$br" >/dev/null 2>&1 && return 0
  ip -n "$hub" link add "$br" address "$(mac "$s" 255)" type bridge mcast_snooping 0 stp_state 0 \
    forward_delay 0
  ip -n "$hub" link set "$br" up
}

# ethS in namespace K, joined to the bridge of segment S.
attach() {
  local k="$1" s="$2" ns
  ns="$(ns_name "$k")"
  ns_exists "$ns" || die "namespace $ns does not exist"
  ensure_bridge "$s"
  ip -n "$hub" link add "v$s-$k" mtu 1500 type veth peer name "eth$s" netns "$ns"
  ip -n "$hub" link set "v$s-$k" master "br$s" up
  ip -n "$ns" link set "eth$s" address "$(mac "$s" $((k + 1)))" mtu 1500 up
  # A replaced address keeps the interface's routes (see set-address).
  ip netns exec "$ns" sysctl -qw "net.ipv4.conf.eth$s.promote_secondaries=1"
  ip -n "$ns" addr add "10.77.$s.$((k + 1))/24" dev "eth$s"
}

down() {
  local f
  for f in /run/netns/"$prefix"-*; do
    [ -e "$f" ] || continue
    ip netns del "$(basename "$f")" 2>/dev/null || true
  done
}

up() {
  local n="$1" k ns
  number N "$n" 1 200
  down
  ip netns add "$hub"
  ip -n "$hub" link set lo up
  for ((k = 0; k < n; k++)); do
    ns="$(ns_name "$k")"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    attach "$k" 0
    # A default route as on a real network, so that the source address towards
    # it is eth0's; the hub has no uplink, so nothing routed there goes further.
    ip -n "$ns" route add default dev eth0
    echo "$ns"
  done
}

# One nft transaction in namespace K: the table with its two chains (made
# when missing), then the given statements as rules of both chains.
firewall() {
  local k="$1" ns script rule
  shift
  ns="$(ns_name "$k")"
  ns_exists "$ns" || die "namespace $ns does not exist"
  script="add table inet $table
add chain inet $table input { type filter hook input priority 0; policy accept; }
add chain inet $table output { type filter hook output priority 0; policy accept; }"
  for rule in "$@"; do
    script+="
add rule inet $table input $rule
add rule inet $table output $rule"
  done
  ip netns exec "$ns" nft -f - <<<"$script"
}

cmd="${1:-}"
[ $# -gt 0 ] && shift
case "$cmd" in
  up)
    [ $# -eq 1 ] || die "usage: lab.sh up N"
    up "$1"
    ;;
  exec)
    [ $# -ge 2 ] || die "usage: lab.sh exec K cmd..."
    number K "$1" 0 253
    ns="$(ns_name "$1")"
    shift
    exec ip netns exec "$ns" "$@"
    ;;
  add-interface)
    [ $# -eq 2 ] || die "usage: lab.sh add-interface K S"
    number K "$1" 0 253
    number S "$2" 1 254
    attach "$1" "$2"
    ;;
  set-address)
    [ $# -eq 3 ] || die "usage: lab.sh set-address K IFACE CIDR"
    number K "$1" 0 253
    ns="$(ns_name "$1")"
    # The new address goes on before the old ones go, so the interface never
    # has none (that would drop its routes), and takes over as the primary.
    old="$(ip -n "$ns" -4 -o addr show dev "$2" | awk '{print $4}')"
    ip -n "$ns" addr replace "$3" dev "$2"
    for a in $old; do
      [ "$a" = "$3" ] || ip -n "$ns" addr del "$a" dev "$2"
    done
    ;;
  drop-multicast)
    [ $# -eq 1 ] || die "usage: lab.sh drop-multicast K"
    number K "$1" 0 253
    firewall "$1" "ip daddr 224.0.0.0/4 drop"
    ;;
  drop-udp | drop-tcp)
    [ $# -eq 2 ] || die "usage: lab.sh $cmd K PORT"
    number K "$1" 0 253
    number PORT "$2" 1 65535
    proto="${cmd#drop-}"
    firewall "$1" "$proto dport $2 drop" "$proto sport $2 drop"
    ;;
  clear-firewall)
    [ $# -eq 1 ] || die "usage: lab.sh clear-firewall K"
    number K "$1" 0 253
    ns="$(ns_name "$1")"
    ns_exists "$ns" || die "namespace $ns does not exist"
    ip netns exec "$ns" nft -f - <<<"add table inet $table
delete table inet $table"
    ;;
  down)
    [ $# -eq 0 ] || die "usage: lab.sh down"
    down
    ;;
  *)
    die "usage: lab.sh up N | exec K cmd... | add-interface K S | set-address K IFACE CIDR |" \
      "drop-multicast K | drop-udp K PORT | drop-tcp K PORT | clear-firewall K | down"
    ;;
esac
