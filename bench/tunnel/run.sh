#!/usr/bin/env bash
# The tunnel end to end on loopback: keloway-devserver as the tunnel server and the tunnel
# service (TLS with the head byte, yamux) as the agent, with proxies plain and with encryption
# and compression. Each figure is printed next to its reference from the same run:
#   bulk MiB/s over 1 and 64 connections   direct loopback copy, ssh -R to a local sshd
#   HTTP requests/s, p50/p99 with wrk       wrk direct to the same nginx
#   agent RSS with 1000 idle connections    the agent's RSS before they opened
#   devserver restart to proxies serving    -
# Every process runs one worker thread.
# Usage: bench/tunnel/run.sh [wrk seconds] [bulk MiB] [sections, comma-separated: mem,bulk,http,restart]
#        [HTTP rounds: with more than one, direct and tunnel runs alternate and the median ratios follow]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
secs=${1:-5}
mib=${2:-512}
sections=${3:-mem,bulk,http,restart}
http_rounds=${4:-1}
want() { [[ ",$sections," == *",$1,"* ]]; }
idle=1000
scripts/setup-bench
bench_build keloway-devserver tunnel_bench_agent tunnel_bench_load
devserver="$dir/tools/devserver/keloway-devserver"
agent="$dir/bench/tunnel/tunnel_bench_agent"
load="$dir/bench/tunnel/tunnel_bench_load"

bench_workspace
# Idle connections hold a descriptor at the holder, the devserver, the agent and the sink each.
ulimit -n "$(ulimit -Hn)"

https=18600 tunnel=18601 vhost=18602 sink=18603 ngx=18604 sshd_port=18605 ssh_fwd=18606
bulk=18611 bulk_ez=18612 idle_pub=18613 idle_ez=18614
token=tunnel-bench-token
ez=encryption,compression
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- peers -------------------------------------------------------------------------------
echo '{}' >"$work/scenario.json"
devserver_pid=
start_devserver() {
  rm -f "$work/ports"
  "$devserver" --port $https --scenario "$work/scenario.json" --cert-dir "$work/certs" --port-file "$work/ports" \
    --tunnel --tunnel-port $tunnel --vhost-http-port $vhost --tunnel-token $token >/dev/null 2>>"$work/devserver.log" &
  devserver_pid=$!
  pids+=($devserver_pid)
  for _ in $(seq 1000); do [ -f "$work/ports" ] && return 0; sleep 0.005; done
  echo "devserver did not start" >&2
  exit 1
}
start_agent() {  # log name, then --proxy arguments; sets agent_pid
  local name=$1
  shift
  "$agent" --server-port $tunnel --token $token --ca-file "$work/certs/ca.crt" "$@" >>"$work/$name.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

"$load" sink $sink & pids+=($!)

chmod 755 "$work"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  # Keep-alive for the whole run: a new connection through the tunnel is a new work connection.
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$ngx; location / { return 200 "hello from the LAN\n"; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null & nginx_pid=$!
pids+=($nginx_pid)

# Remote forwarding through a local sshd, the reference for the bulk figures.
bench_ssh_forward $sshd_port $ssh_fwd $sink

start_devserver

# ---- memory: a fresh agent per proxy kind, 1000 idle public connections -----------------
mem_line() {  # label proxy-argument public-port
  start_agent "mem-$1" --proxy "$2"
  local pid=$agent_pid
  "$load" wait-ready 20 "tcp:$3" >/dev/null
  sleep 1
  local base held holder
  base=$(bench_rss_kib "$pid")
  "$load" hold "$3" $idle >"$work/hold.out" & holder=$!
  pids+=($holder)
  for _ in $(seq 600); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
  grep -q held "$work/hold.out" || { echo "holder did not get $idle connections" >&2; exit 1; }
  sleep 1
  held=$(bench_rss_kib "$pid")
  stop "$holder"
  stop "$pid"
  awk -v l="$1" -v b="$base" -v h="$held" -v n=$idle 'BEGIN {
    per = (h - b) / n
    printf "agent RSS %-13s idle %6.1f MiB, with %d idle conns %6.1f MiB: %5.1f KiB/conn (goal <= 64: %s)\n",
      l, b / 1024, n, h / 1024, per, (per <= 64 ? "met" : "missed")
  }'
}
if want mem; then
  echo
  mem_line "plain" "tcp:idle:$sink:$idle_pub" $idle_pub
  mem_line "enc+zip" "tcp:idle-ez:$sink:$idle_ez:$ez" $idle_ez
fi

# ---- the benchmark agent -----------------------------------------------------------------
start_agent agent --proxy "tcp:bulk:$sink:$bulk" --proxy "tcp:bulk-ez:$sink:$bulk_ez:$ez" \
  --proxy "http:web:$ngx:web.bench.test" --proxy "http:web-ez:$ngx:web-ez.bench.test:$ez"
main_agent=$agent_pid
ready_targets=("tcp:$bulk" "tcp:$bulk_ez" "http:$vhost:web.bench.test" "http:$vhost:web-ez.bench.test")
"$load" wait-ready 20 "${ready_targets[@]}" >/dev/null
"$load" wait-ready 10 "tcp:$ssh_fwd" >/dev/null

# ---- bulk throughput -------------------------------------------------------------------------
want bulk && echo
want bulk && for conns in 1 64; do
  direct=$("$load" send $sink $conns "$mib")
  ssh_procs=($ssh_pid $(bench_descendants $sshd_pid))
  s0=$(bench_cpu_ticks "${ssh_procs[@]}")
  ssh_r=$("$load" send $ssh_fwd $conns "$mib")
  s1=$(bench_cpu_ticks "${ssh_procs[@]}")
  t0=$(bench_cpu_ticks $main_agent $devserver_pid)
  plain=$("$load" send $bulk $conns "$mib")
  t1=$(bench_cpu_ticks $main_agent $devserver_pid)
  both=$("$load" send $bulk_ez $conns "$mib")
  t2=$(bench_cpu_ticks $main_agent $devserver_pid)
  awk -v c=$conns -v d="$direct" -v s="$ssh_r" -v p="$plain" -v e="$both" 'BEGIN {
    printf "bulk %2d conn: direct %7.0f MiB/s | ssh -R %6.0f MiB/s | tunnel %6.0f MiB/s = %.2fx ssh (goal >= 2: %s) | enc+zip %6.0f MiB/s = %.2fx ssh (%s)\n",
      c, d, s, p, p / s, (p / s >= 2 ? "met" : "missed"), e, e / s, (e / s >= 2 ? "met" : "missed")
  }'
  # CPU per GiB of agent and devserver together: steadier than throughput on a busy machine.
  awk -v c=$conns -v m="$mib" -v hz="$(getconf CLK_TCK)" -v a="$t0" -v b="$t1" -v e="$t2" -v s="$((s1 - s0))" 'BEGIN {
    printf "bulk %2d conn: CPU per GiB: ssh+sshd %.2f s | agent+devserver: tunnel %.2f s, enc+zip %.2f s\n",
      c, s / hz * 1024 / m, (b - a) / hz * 1024 / m, (e - b) / hz * 1024 / m
  }'
done

# ---- HTTP through an "http" proxy ----------------------------------------------------------
wrk_run() {  # connections host -> "requests/s p50_us p99_us"; empty host means nginx direct
  local url="http://127.0.0.1:$vhost/" hdr=()
  if [ -z "$2" ]; then url="http://127.0.0.1:$ngx/"; else hdr=(-H "Host: $2"); fi
  wrk -t1 -c"$1" -d"${secs}s" --latency "${hdr[@]}" "$url" | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; return v * 1000000 }
    /Requests\/sec/ {r = $2} /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)} END {print r, p50, p99}'
}
want http && echo
want http && for conns in 32 1; do
  : >"$work/ratios"
  for round in $(seq "$http_rounds"); do
    # nginx's own CPU per request is the yardstick for what one hop on the way may cost.
    n0=$(bench_cpu_ticks $(bench_descendants $nginx_pid))
    read -r d_rps d_p50 d_p99 <<<"$(wrk_run $conns "")"
    n1=$(bench_cpu_ticks $(bench_descendants $nginx_pid))
    awk -v c=$conns -v r="$d_rps" -v p="$d_p50" -v q="$d_p99" -v n=$((n1 - n0)) -v hz="$(getconf CLK_TCK)" -v s="$secs" 'BEGIN {
      printf "http c=%d: nginx direct %.0f req/s, p50 %.0f us, p99 %.0f us; CPU per request: nginx %.1f us\n",
        c, r, p, q, n / hz * 1e6 / (r * s)
    }'
    for host in web.bench.test web-ez.bench.test; do
      a0=$(bench_cpu_ticks $main_agent)
      v0=$(bench_cpu_ticks $devserver_pid)
      read -r t_rps t_p50 t_p99 <<<"$(wrk_run $conns $host)"
      a1=$(bench_cpu_ticks $main_agent)
      v1=$(bench_cpu_ticks $devserver_pid)
      label=tunnel
      [ $host = web-ez.bench.test ] && label=enc+zip
      awk -v c=$conns -v l=$label -v dr="$d_rps" -v dp="$d_p50" -v r="$t_rps" -v p="$t_p50" -v q="$t_p99" \
        -v a=$((a1 - a0)) -v v=$((v1 - v0)) -v hz="$(getconf CLK_TCK)" -v s="$secs" 'BEGIN {
        printf "http c=%d %-7s %9.0f req/s = %3.0f%% of direct (goal >= 50%%: %s), p50 %.0f us (+%.0f, goal <= +200: %s), p99 %.0f us; CPU per request: agent %.1f us, devserver %.1f us\n",
          c, l, r, 100 * r / dr, (r / dr >= 0.5 ? "met" : "missed"), p, p - dp, (p - dp <= 200 ? "met" : "missed"), q,
          a / hz * 1e6 / (r * s), v / hz * 1e6 / (r * s)
      }'
      echo "$label $t_rps $d_rps" >>"$work/ratios"
    done
  done
  # The machine's swings move the direct figure as much as the tunnel's: the median of the
  # ratios of runs made one after the other is the steadier figure.
  if [ "$http_rounds" -gt 1 ]; then
    for label in tunnel enc+zip; do
      awk -v l=$label '$1 == l {print $2 / $3}' "$work/ratios" | sort -n | awk -v c=$conns -v l=$label '
        {r[NR] = $1} END {
          m = r[int((NR + 1) / 2)]
          printf "http c=%d %-7s median of %d rounds: %3.0f%% of direct (goal >= 50%%: %s)\n", c, l, NR, 100 * m, (m >= 0.5 ? "met" : "missed")
        }'
    done
  fi
done
agent_rss=$(bench_rss_kib "$main_agent")
echo "agent RSS after the bulk and HTTP runs: $((agent_rss / 1024)) MiB"

# ---- devserver restart -----------------------------------------------------------------------
# Three restarts, as the first three reconnections within a minute pause at most half a second.
want restart && echo
want restart && for round in 1 2 3; do
  t0=$(date +%s%N)
  stop "$devserver_pid"
  start_devserver
  t1=$(date +%s%N)
  "$load" wait-ready 30 "${ready_targets[@]}" >/dev/null
  t2=$(date +%s%N)
  awk -v r=$round -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
    printf "restart %d: devserver down and up %4.0f ms, all 4 proxies serving again %5.0f ms after the restart\n",
      r, (b - a) / 1e6, (c - a) / 1e6
  }'
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
