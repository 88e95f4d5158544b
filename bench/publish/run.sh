#!/usr/bin/env bash
# `keloway publish` and `keloway start` through the release binaries against keloway-devserver
# on loopback (the hosted side: console, tunnel server, public HTTP port), each figure next to
# references from the same run:
#   http  wrk with keep-alive, 1 and 32 connections, to a local nginx published with
#         `publish http://...`: requests/s, p50/p99 and CPU per request of the agent (and the
#         devserver), next to wrk direct to nginx, nginx as a reverse proxy and pagekite
#         (front end and back end on loopback, same origin)
#   bulk  `publish tcp://` of a local sink, reached the way a user reaches it: `keloway bind`
#         of the public http URL (a plain public side, as the forwarded port of ssh -R is);
#         MiB/s over 1 and 64 connections and CPU seconds per GiB of agent + devserver (bind
#         on its own) next to ssh + sshd for `ssh -R` and a direct copy
#   mem   `keloway start` with 10 idle web endpoints: RSS, RSS per open public (keep-alive)
#         connection, and the time from the start to the first request served
# The processes under test (devserver, agent, nginx reverse proxy, pagekite, ssh and sshd) run
# on processor 1; wrk, the origin nginx, the load, the sink and bind on processor 0
# (KYR_BENCH_NOPIN=1 leaves placement to the scheduler). The systems take turns, `rounds`
# times, and the goals are checked on the medians of the ratios of each round.
# Usage: bench/publish/run.sh [wrk seconds] [bulk MiB] [rounds] [sections: http,bulk,mem]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
secs=${1:-5}
mib=${2:-512}
rounds=${3:-3}
sections=${4:-http,bulk,mem}
want() { [[ ",$sections," == *",$1,"* ]]; }
held_conns=1000
scripts/setup-bench
bench_build keloway keloway-devserver tunnel_bench_load
bin=$(cd "$dir" && pwd)
keloway=$bin/src/cli/keloway
devserver=$bin/tools/devserver/keloway-devserver
load=$bin/bench/tunnel/tunnel_bench_load

bench_workspace
bench_pinning
# Every held public connection takes descriptors in the holder, the devserver and the agent.
ulimit -n "$(ulimit -Hn)"
hz=$(getconf CLK_TCK)

https=18800 tunnel=18801 vhost=18802 vhost_tls=18803 agent_api=18804 origin=18805 rproxy=18806
pk=18807 sink=18808 sshd_port=18809 ssh_fwd=18810 bind_port=18811
worker=dev base_domain=keloway.test
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ ${#pin_relay[@]} -gt 0 ] && echo "pinned: processes under test on processor 1, load and origin on processor 0"

# ---- the hosted side: a plan without practical limits, and an agent with 10 web endpoints ----
endpoints=$(for i in $(seq 10); do
  printf '"web%d": {"enabled": true, "type": "http", "wan": {"subDomain": "web%d", "domain": "corp.test"}, "lan": {"address": "http://127.0.0.1:%d"}}\n' \
    "$i" "$i" $origin
done | paste -sd,)
cat >"$work/scenario.json" <<JSON
{
  "credentials": {"email": "bench@example.com", "token": "bench-token", "agentName": "bench"},
  "plan": {"name": "Bench", "allow": {"e2eEncryption": true, "customDomain": true},
           "limits": {"data": "1000GiB", "bandwidth": "1000000MB", "domain": 20, "aliveConnection": 100000,
                      "connection": 100000000, "request": 1000000000, "agent": 3, "endpoint": 20,
                      "timeoutDuration": "0s"}},
  "balance": {"validTill": "$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)", "dataBalance": 1000000000000000,
              "extraDataBalance": 0},
  "zones": [{"name": "in-blr", "description": "Bangalore, India"}],
  "server": {"id": "srv-$worker", "enabled": true, "public": true, "name": "$worker", "zone": "in-blr",
             "worker": "$worker", "token": "$token", "port": $tunnel},
  "agent": {"id": "a1", "email": "bench@example.com", "name": "bench", "enabled": true,
            "endpoints": {$endpoints},
            "agentApi": {"localAddress": "127.0.0.1:0", "accessToken": "$token"},
            "server": {"name": "$worker", "namespace": "keloway", "worker": "$worker", "port": $tunnel,
                       "token": "$token", "remotePorts": {"agent": $agent_api}}}
}
JSON
"${pin_relay[@]}" "$devserver" --port $https --scenario "$work/scenario.json" --cert-dir "$work/certs" \
  --port-file "$work/ports" --tunnel --tunnel-port $tunnel --vhost-http-port $vhost --vhost-https-port $vhost_tls \
  --tunnel-token "$token" --subdomain-host "free-tier.$worker.$base_domain" >/dev/null 2>"$work/devserver.log" &
devserver_pid=$!
pids+=($devserver_pid)
for _ in $(seq 500); do [ -s "$work/ports" ] && break; sleep 0.01; done
[ -s "$work/ports" ] || { cat "$work/devserver.log" >&2; echo "keloway-devserver did not start" >&2; exit 1; }

# keloway as a user runs it: its own HOME, the console by URL, the tunnel server's name
# resolved to loopback through nss_wrapper, the devserver's CA trusted.
mkdir -p "$work/home"
echo "127.0.0.1 $worker.$base_domain" >"$work/hosts"
kenv=(env -u KYR_AGENT_NAME -u KYR_EMAIL -u KYR_TOKEN -u KYR_ZONE -u http_proxy -u https_proxy -u HTTP_PROXY
  -u HTTPS_PROXY HOME="$work/home" SSL_CERT_FILE="$work/certs/ca.crt" KELOWAY_CONSOLE_URL="https://127.0.0.1:$https"
  KELOWAY_DOWNLOAD_URL="https://127.0.0.1:$https" KELOWAY_GEO_URL="https://127.0.0.1:$https"
  KELOWAY_BASE_DOMAIN=$base_domain LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_HOSTS="$work/hosts")
"${kenv[@]}" "$keloway" login --email bench@example.com --token bench-token --agent-name bench >"$work/login.log" 2>&1 ||
  { cat "$work/login.log" >&2; exit 1; }

# Starts `keloway publish <url>` on processor 1; sets `publish_pid` and `publish_host`, the
# public host name of its summary, and `publish_ms`, the time from the start to the summary.
publish() {  # name url
  local t0
  t0=$(date +%s%N)
  "${pin_relay[@]}" "${kenv[@]}" "$keloway" publish "$2" >"$work/$1.out" 2>"$work/$1.err" &
  publish_pid=$!
  pids+=($publish_pid)
  publish_host=
  for _ in $(seq 1000); do
    publish_host=$(awk '/Remote URL \/ HTTP / {sub("http://", "", $NF); print $NF}' "$work/$1.out")
    [ -n "$publish_host" ] && break
    kill -0 $publish_pid 2>/dev/null || break
    sleep 0.01
  done
  [ -n "$publish_host" ] || { cat "$work/$1.err" "$work/$1.out" >&2; echo "keloway publish $2 did not come up" >&2; exit 1; }
  publish_ms=$((($(date +%s%N) - t0) / 1000000))
}
# The median over the lines of a file of an awk expression of its columns.
median_in() { awk "{print $2}" "$1" | bench_median; }  # file expression
cpu_us_per() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN {printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0)}'; }

# ---- HTTP -------------------------------------------------------------------------------------
if want http; then
  echo
  bench_nginx origin "  server { listen 127.0.0.1:$origin; location / { return 200 \"hello from the LAN\\n\"; } }" "${pin_load[@]}"
  origin_worker=$nginx_worker
  bench_nginx rproxy "  upstream lan { server 127.0.0.1:$origin; keepalive 64; }
  server { listen 127.0.0.1:$rproxy;
           location / { proxy_pass http://lan; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }" "${pin_relay[@]}"
  rproxy_worker=$nginx_worker
  pk_secret=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  "${pin_relay[@]}" pagekite --clean --nullui --isfrontend --ports=$pk --protos=http \
    --domain="http:pk.bench.test:$pk_secret" --logfile="$work/pk-fe.log" >/dev/null 2>&1 &
  pk_fe=$!
  pids+=($pk_fe)
  sleep 0.5
  "${pin_relay[@]}" pagekite --clean --nullui --frontend=127.0.0.1:$pk \
    --service_on="http:pk.bench.test:127.0.0.1:$origin:$pk_secret" --logfile="$work/pk-be.log" >/dev/null 2>&1 &
  pk_be=$!
  pids+=($pk_be)
  publish web "http://127.0.0.1:$origin"
  web_agent=$publish_pid web_host=$publish_host
  "$load" wait-ready 30 "http:$pk:pk.bench.test" "http:$vhost:$web_host" >/dev/null
  echo "publish http://127.0.0.1:$origin as $web_host: summary after $publish_ms ms"

  # One wrk run against a system; prints "requests/s p50 p99 cpu-us-per-request [cpu2-us-per-request]"
  # with the CPU of the first process group and, when given, of the second.
  measure() {  # conns url host "pids..." ["pids..."]
    local hdr=() c0 c1 d0 d1 out
    [ -n "$3" ] && hdr=(-H "Host: $3")
    c0=$(bench_cpu_ticks $4)
    d0=$(bench_cpu_ticks ${5:-})
    out=$(bench_wrk "$1" "$secs" "$2" "${hdr[@]}")
    c1=$(bench_cpu_ticks $4)
    d1=$(bench_cpu_ticks ${5:-})
    read -r r p50 p99 n <<<"$out"
    echo "$r $p50 $p99 $(cpu_us_per $((c1 - c0)) "$n") $(cpu_us_per $((d1 - d0)) "$n")"
  }
  for conns in 1 32; do
    : >"$work/http-$conns"
    for round in $(seq "$rounds"); do
      read -r d_r d_p50 d_p99 d_cpu _ <<<"$(measure $conns "http://127.0.0.1:$origin/" "" "$origin_worker")"
      read -r n_r n_p50 n_p99 n_cpu _ <<<"$(measure $conns "http://127.0.0.1:$rproxy/" "" "$rproxy_worker")"
      read -r p_r p_p50 p_p99 p_cpu _ <<<"$(measure $conns "http://127.0.0.1:$pk/" pk.bench.test "$pk_fe $pk_be")"
      read -r k_r k_p50 k_p99 k_cpu k_dcpu <<<"$(measure $conns "http://127.0.0.1:$vhost/" "$web_host" "$web_agent" "$devserver_pid")"
      printf 'http c=%-2d round %d (load %s)\n' $conns "$round" "$(cut -d' ' -f1 /proc/loadavg)"
      printf '  %-22s %8.0f req/s  p50 %6.0f us  p99 %6.0f us  CPU/request %6.1f us %s\n' \
        "direct to nginx" "$d_r" "$d_p50" "$d_p99" "$d_cpu" "(origin)" \
        "nginx reverse proxy" "$n_r" "$n_p50" "$n_p99" "$n_cpu" "(proxy)" \
        "pagekite" "$p_r" "$p_p50" "$p_p99" "$p_cpu" "(front end + back end)" \
        "keloway publish" "$k_r" "$k_p50" "$k_p99" "$k_cpu" "(agent; devserver $k_dcpu us)"
      echo "$k_r $p_r $n_r $d_r $k_cpu $n_cpu $k_p50 $d_p50 $n_p50" >>"$work/http-$conns"
    done
    median_of() { median_in "$work/http-$conns" "$1"; }
    awk -v c=$conns -v n="$rounds" -v kp="$(median_of '$1 / $2')" -v kn="$(median_of '$1 / $3')" \
      -v kd="$(median_of '$1 / $4')" -v cpu="$(median_of '$5 / $6')" -v add="$(median_of '$7 - $8')" \
      -v addn="$(median_of '$9 - $8')" 'BEGIN {
      printf "http c=%-2d medians of %d rounds: keloway = %.2fx pagekite req/s (goal >= 3: %s), %.2fx nginx proxy, %.0f%% of direct\n",
        c, n, kp, (kp >= 3 ? "met" : "missed"), kn, 100 * kd
      printf "http c=%-2d medians of %d rounds: agent CPU/request = %.2fx nginx proxy (goal <= 1.5: %s)\n",
        c, n, cpu, (cpu <= 1.5 ? "met" : "missed")
      if (c == 1) printf "http c=1  medians of %d rounds: p50 added by keloway %+.0f us (goal <= 200: %s), by nginx proxy %+.0f us\n",
        n, add, (add <= 200 ? "met" : "missed"), addn
    }'
  done
  echo "publish agent RSS after the HTTP runs: $(($(bench_rss_kib $web_agent) / 1024)) MiB"
fi

# ---- bulk through publish tcp:// and bind --------------------------------------------------
if want bulk; then
  echo
  "${pin_load[@]}" "$load" sink $sink &
  pids+=($!)
  bench_ssh_forward $sshd_port $ssh_fwd $sink "${pin_relay[@]}"
  publish tcp "tcp://127.0.0.1:$sink"
  tcp_agent=$publish_pid
  echo "publish tcp://127.0.0.1:$sink as $publish_host: summary after $publish_ms ms; bind http://$publish_host"
  # The public name resolves to loopback for bind as it does on the user's machine; the port
  # is the devserver's public HTTP port.
  echo "127.0.0.1 $publish_host" >>"$work/hosts"
  "${pin_load[@]}" "${kenv[@]}" "$keloway" bind "http://$publish_host:$vhost" --local-address 127.0.0.1:$bind_port \
    >"$work/bind.log" 2>&1 &
  bind_pid=$!
  pids+=($bind_pid)
  "$load" wait-ready 30 "tcp:$ssh_fwd" "tcp:$bind_port" >/dev/null

  for conns in 1 64; do
    : >"$work/bulk-$conns"
    for round in $(seq "$rounds"); do
      direct=$("$load" send $sink $conns "$mib")
      ssh_procs=($ssh_pid $(bench_descendants $sshd_pid))
      s0=$(bench_cpu_ticks "${ssh_procs[@]}")
      ssh_r=$("$load" send $ssh_fwd $conns "$mib")
      s1=$(bench_cpu_ticks "${ssh_procs[@]}")
      k0=$(bench_cpu_ticks $tcp_agent $devserver_pid)
      b0=$(bench_cpu_ticks $bind_pid)
      kel=$("$load" send $bind_port $conns "$mib")
      k1=$(bench_cpu_ticks $tcp_agent $devserver_pid)
      b1=$(bench_cpu_ticks $bind_pid)
      awk -v c=$conns -v r="$round" -v d="$direct" -v s="$ssh_r" -v k="$kel" -v m="$mib" -v hz="$hz" \
        -v sc=$((s1 - s0)) -v kc=$((k1 - k0)) -v bc=$((b1 - b0)) -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        printf "bulk %2d conn round %d (load %s): direct %6.0f MiB/s | ssh -R %5.0f MiB/s, ssh+sshd %.2f CPU-s/GiB | publish+bind %5.0f MiB/s, agent+devserver %.2f CPU-s/GiB, bind %.2f\n",
          c, r, l, d, s, sc / hz * 1024 / m, k, kc / hz * 1024 / m, bc / hz * 1024 / m
      }'
      echo "$kel $ssh_r $((k1 - k0)) $((s1 - s0))" >>"$work/bulk-$conns"
    done
    awk -v c=$conns -v n="$rounds" -v t="$(median_in "$work/bulk-$conns" '$1 / $2')" \
      -v cpu="$(median_in "$work/bulk-$conns" '$3 / $4')" 'BEGIN {
      printf "bulk %2d conn medians of %d rounds: throughput %.2fx ssh -R%s; agent+devserver CPU/GiB %.2fx ssh+sshd (goal < 1: %s)\n",
        c, n, t, (c == 64 ? sprintf(" (goal >= 2: %s)", t >= 2 ? "met" : "missed") : ""), cpu, (cpu < 1 ? "met" : "missed")
    }'
  done
  echo "publish tcp agent RSS after the bulk runs: $(($(bench_rss_kib $tcp_agent) / 1024)) MiB"
fi

# ---- memory and start-up of keloway start ----------------------------------------------------
if want mem; then
  echo
  if ! want http; then
    bench_nginx origin "  server { listen 127.0.0.1:$origin; location / { return 200 \"hello from the LAN\\n\"; } }" "${pin_load[@]}"
  fi
  t0=$(date +%s%N)
  "${pin_relay[@]}" "${kenv[@]}" "$keloway" start >"$work/start.log" 2>&1 &
  start_pid=$!
  pids+=($start_pid)
  "$load" wait-ready 30 "http:$vhost:web1.corp.test" >/dev/null || { cat "$work/start.log" >&2; exit 1; }
  t1=$(date +%s%N)
  "$load" wait-ready 30 "http:$vhost:web10.corp.test" >/dev/null
  sleep 1
  idle=$(bench_rss_kib $start_pid)
  # What of it is the process's own memory and what mapped files (libraries) account for.
  idle_split=$(awk '/RssAnon/ {a = $2} /RssFile/ {f = $2} END {printf "%.1f MiB own, %.1f MiB mapped files", a / 1024, f / 1024}' \
    "/proc/$start_pid/status")
  # Browser-like public connections: one request each, then held open with keep-alive.
  "${pin_load[@]}" python3 - $vhost web1.corp.test $held_conns >"$work/hold.out" 2>&1 <<'PY' &
import signal, socket, sys
port, host, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    got = b""
    while b"hello from the LAN" not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(f"connection {i} closed before its answer")
        got += chunk
    held.append(s)
print(f"held {len(held)}", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
PY
  holder=$!
  pids+=($holder)
  for _ in $(seq 600); do grep -q held "$work/hold.out" 2>/dev/null && break; kill -0 $holder 2>/dev/null || break; sleep 0.1; done
  grep -q held "$work/hold.out" || { cat "$work/hold.out" >&2; echo "the holder did not get its connections" >&2; exit 1; }
  sleep 1
  busy=$(bench_rss_kib $start_pid)
  kill $holder
  awk -v ms=$(((t1 - t0) / 1000000)) -v i="$idle" -v b="$busy" -v n=$held_conns -v parts="$idle_split" 'BEGIN {
    per = (b - i) / n
    printf "keloway start, 10 web endpoints: first request served %d ms after the start\n", ms
    printf "keloway start, 10 web endpoints: idle RSS %.1f MiB (%s; goal < 10: %s)\n", i / 1024, parts, (i / 1024 < 10 ? "met" : "missed")
    printf "keloway start, 10 web endpoints: with %d open public connections %.1f MiB: %.1f KiB each (goal <= 64: %s)\n",
      n, b / 1024, per, (per <= 64 ? "met" : "missed")
  }'
fi
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
