#!/usr/bin/env bash
# `keloway bind` -> WebSocket -> the agent's tcp2ws bridge -> a TCP sink, all on loopback,
# next to the same path relayed by two socat hops and a direct copy from the same run:
#   bulk MiB/s over 1 and 16 connections, and CPU seconds per GiB of the two relaying processes
# Usage: bench/bridge/run.sh [MiB per run]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
mib=${1:-1024}
command -v socat >/dev/null || { echo "socat is needed: apt-get install socat" >&2; exit 1; }
bench_build keloway tunnel_bench_load bridge_bench_tcp2ws
keloway="$dir/src/cli/keloway"
load="$dir/bench/tunnel/tunnel_bench_load"
bridge="$dir/bench/bridge/bridge_bench_tcp2ws"

bench_workspace
sink=18701 bind_port=18702 hop1=18703 hop2=18704
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

"$load" sink $sink & pids+=($!)
"$bridge" 127.0.0.1:$sink 2 >"$work/bridge.addr" 2>"$work/bridge.log" & bridge_pid=$!
pids+=($bridge_pid)
for _ in $(seq 500); do [ -s "$work/bridge.addr" ] && break; sleep 0.01; done
HOME=$work "$keloway" bind "ws://$(head -1 "$work/bridge.addr")" --local-address 127.0.0.1:$bind_port \
  >"$work/bind.log" 2>&1 & bind_pid=$!
pids+=($bind_pid)
socat TCP-LISTEN:$hop2,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:$sink & socat2=$!
socat TCP-LISTEN:$hop1,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:$hop2 & socat1=$!
pids+=($socat1 $socat2)
"$load" wait-ready 20 "tcp:$bind_port" "tcp:$hop1" >/dev/null

# CPU time (user + system, with reaped children: socat forks one per connection) in ticks.
cpu_ticks() { for p in "$@"; do cut -d' ' -f14-17 "/proc/$p/stat"; done | awk '{t += $1 + $2 + $3 + $4} END {print t}'; }
hz=$(getconf CLK_TCK)

for conns in 1 16; do
  direct=$("$load" send $sink $conns "$mib")
  s0=$(cpu_ticks $socat1 $socat2)
  relay=$("$load" send $hop1 $conns "$mib")
  s1=$(cpu_ticks $socat1 $socat2)
  b0=$(cpu_ticks $bind_pid $bridge_pid)
  ws=$("$load" send $bind_port $conns "$mib")
  b1=$(cpu_ticks $bind_pid $bridge_pid)
  awk -v c=$conns -v d="$direct" -v s="$relay" -v w="$ws" -v m="$mib" -v hz="$hz" \
      -v sc=$((s1 - s0)) -v bc=$((b1 - b0)) 'BEGIN {
    printf "bulk %2d conn: direct %6.0f MiB/s | socat x2 %6.0f MiB/s | bind+tcp2ws %6.0f MiB/s = %.2fx socat (goal >= 1: %s)\n",
      c, d, s, w, w / s, (w / s >= 1 ? "met" : "missed")
    printf "bulk %2d conn: CPU per GiB: socat x2 %.2f s | bind+tcp2ws %.2f s\n", c, sc / hz * 1024 / m, bc / hz * 1024 / m
  }'
done
