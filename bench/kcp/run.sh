#!/usr/bin/env bash
# KCP sessions (10/3 error correction, stream mode, the tunnel's settings) through a UDP relay
# that loses datagrams with a fixed seed: our session against the reference Go library, both
# sending B MiB one way to a sink of their own kind, at 0 %, 2 % and 10 % loss. Reports MiB/s
# and CPU seconds per GiB of sender plus receiver (the relay not counted), alternating the two
# systems `rounds` times and taking medians. Then the memory of idle sessions: the RSS of one
# process holding 1 and N sessions, and its CPU while they idle. Last, TCP at 2 % loss for
# comparison (needs nft from scripts/setup-bench).
# Usage: bench/kcp/run.sh [MiB] [rounds] [idle sessions]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
mib=${1:-64}
rounds=${2:-3}
idle_n=${3:-1000}
bench_build kcp_session_bench kcp_lossy_relay
ours=$dir/bench/kcp/kcp_session_bench
go=$dir/bench/kcp/kcp_ref_peer
relay=$dir/bench/kcp/kcp_lossy_relay
bench_workspace
hz=$(getconf CLK_TCK)
bytes=$((mib * 1048576))

# One transfer: prints "MiB/s CPU-s/GiB".
transfer() {  # peer-binary loss
  local bin=$1 loss=$2 sink relay_pid sink_pid port rport out t0 t1
  "$bin" server-sink >"$work/sink" 2>/dev/null &
  sink_pid=$!
  pids+=("$sink_pid")
  for _ in $(seq 50); do [ -s "$work/sink" ] && break; sleep 0.1; done
  port=$(head -1 "$work/sink")
  "$relay" "$port" "$loss" 7 >"$work/relay" &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 50); do [ -s "$work/relay" ] && break; sleep 0.1; done
  rport=$(head -1 "$work/relay")
  t0=$(bench_cpu_ticks "$sink_pid")
  # The client reports its own CPU time for the transfer, without building the data to send.
  "$bin" client-send "$rport" "$bytes" >"$work/client" 2>/dev/null || true
  t1=$(bench_cpu_ticks "$sink_pid")
  kill "$sink_pid" "$relay_pid" 2>/dev/null || true
  wait "$sink_pid" "$relay_pid" 2>/dev/null || true
  out=$(cat "$work/client")
  awk -v out="$out" -v mib="$mib" -v ticks="$((t1 - t0))" -v hz="$hz" 'BEGIN {
    split(out, f, " "); if (f[1] != "ok") { print "failed failed"; exit }
    printf "%.1f %.2f\n", f[2] / 1048576, (ticks / hz + f[3]) / (mib / 1024) }'
}

echo "KCP session, $mib MiB one way, $rounds rounds (medians)"
printf '%-6s %-6s %10s %12s\n' loss peer "MiB/s" "CPU-s/GiB"
for loss in 0 0.02 0.10; do
  : >"$work/ours" && : >"$work/go"
  for _ in $(seq "$rounds"); do
    transfer "$ours" "$loss" >>"$work/ours"
    transfer "$go" "$loss" >>"$work/go"
  done
  [ "$loss" = 0.02 ] && cp "$work/ours" "$work/ours2"
  for peer in ours go; do
    printf '%-6s %-6s %10s %12s\n' "$loss" "$peer" "$(cut -d' ' -f1 "$work/$peer" | bench_median)" \
      "$(cut -d' ' -f2 "$work/$peer" | bench_median)"
  done
done

# Idle sessions: RSS of a process with 1 and with N sessions, and its CPU over 5 s of idling.
"$ours" server-sink >"$work/sink" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/sink" ] && break; sleep 0.1; done
port=$(head -1 "$work/sink")
idle_rss() {  # sessions -> prints "RSS-KiB CPU-ticks-over-5s"
  "$ours" idle "$port" "$1" 12 >"$work/idle" &
  local p=$!
  for _ in $(seq 300); do grep -q open "$work/idle" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  local c0 r c1
  c0=$(bench_cpu_ticks "$p")
  sleep 5
  c1=$(bench_cpu_ticks "$p")
  r=$(bench_rss_kib "$p")
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  echo "$r $((c1 - c0))"
}
read -r rss1 cpu1 < <(idle_rss 1)
read -r rssn cpun < <(idle_rss "$idle_n")
awk -v a="$rss1" -v b="$rssn" -v n="$idle_n" -v c="$cpun" -v hz="$hz" 'BEGIN {
  printf "idle: RSS %d KiB with 1 session, %d KiB with %d: %.1f KiB per session; CPU over 5 s idle with %d: %.2f s\n",
    a, b, n, (b - a) / (n - 1), n, c / hz }'
# TCP at the same loss: it cannot go through a datagram relay, so it runs in a network namespace
# of its own whose loopback (MTU 1500, like a real link) drops 2 % of TCP packets at random, both
# directions (nftables; the kernel here has no netem). One socat copies to another.
tcp_lossy() {  # prints MiB/s
  unshare -n bash -c '
    set -e
    ip link set lo mtu 1500 up
    nft add table inet loss
    nft add chain inet loss input "{ type filter hook input priority 0; }"
    nft add rule inet loss input meta l4proto tcp numgen random mod 100 "<" 2 drop
    socat -u TCP-LISTEN:9000,reuseaddr OPEN:/dev/null,wronly &
    sink=$!
    sleep 0.2
    t0=$(date +%s.%N)
    head -c '"$bytes"' /dev/zero | socat -u STDIN TCP:127.0.0.1:9000
    wait $sink
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" -v mib='"$mib"' "BEGIN { printf \"%.1f\\n\", mib / (b - a) }"'
}
if command -v nft >/dev/null && unshare -n true 2>/dev/null; then
  : >"$work/tcp"
  for _ in $(seq "$rounds"); do tcp_lossy >>"$work/tcp" || echo failed >>"$work/tcp"; done
  tcp=$(bench_median <"$work/tcp")
  ours2=$(cut -d' ' -f1 "$work/ours2" | bench_median)
  awk -v t="$tcp" -v k="$ours2" 'BEGIN {
    printf "tcp at 2 %% loss (socat, own namespace): %s MiB/s; ours at 2 %% is %.2fx of it\n", t, k / t }'
else
  echo "tcp at 2 % loss: not measured (needs nft from scripts/setup-bench and network namespaces)"
fi
