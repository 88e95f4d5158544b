#!/usr/bin/env bash
# HTTP/2 through the agent's TLS listener: requests/s and latency percentiles with h2load
# against the reverse proxy behind our HTTP/2 server, next to nginx with "http2" proxying the
# same small local HTTP service; the two take turns, `rounds` times each. Both use one worker
# thread and the same certificate (the files-mode pair our server generates). With two or more
# processors the server under test runs alone on processor 1, the service and h2load share
# processor 0 (KYR_BENCH_NOPIN=1 leaves placement to the scheduler).
# Usage: bench/http2/run.sh [seconds] [connections] [streams per connection] [rounds]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
secs=${1:-5}
conns=${2:-16}
streams=${3:-10}
rounds=${4:-3}
command -v h2load >/dev/null || { echo "h2load (nghttp2-client) is not installed" >&2; exit 1; }
nginx -V 2>&1 | grep -q http_v2_module || { echo "this nginx has no http2 module" >&2; exit 1; }
bench_build http2_bench_server endpoint_web_bench_server
bin="$dir/bench/http2/http2_bench_server"
service_bin="$dir/bench/endpoint_web/endpoint_web_bench_server"

bench_workspace
svc=18631 kyr=18632 ngx=18633
# nginx started as root reads as an unprivileged worker user.
chmod 755 "$work"

pin_server=() pin_load=()
if [ -z "${KYR_BENCH_NOPIN:-}" ] && [ "$(nproc)" -ge 2 ]; then
  pin_server=(taskset -c 1) pin_load=(taskset -c 0)
fi
"${pin_load[@]}" "$service_bin" service $svc & pids+=($!)
"${pin_server[@]}" "$bin" $kyr "http://127.0.0.1:$svc" "$work/cert" & pids+=($!)
for _ in $(seq 100); do
  cert=$(find "$work/cert" -name '*_generated.crt' 2>/dev/null | head -1)
  [ -n "$cert" ] && [ -f "${cert%.crt}.key" ] && break
  sleep 0.1
done
[ -n "$cert" ] || { echo "no certificate was generated" >&2; exit 1; }
chmod 755 "$work/cert"
chmod 644 "$cert" "${cert%.crt}.key"

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  # nginx ends a connection after 1000 requests by default, and h2load does not reconnect.
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  # Enough idle upstream connections for every stream h2load keeps open, so that nginx does
  # not open and close service connections per request.
  upstream lan { server 127.0.0.1:$svc; keepalive 512; }
  server {
    listen 127.0.0.1:$ngx ssl http2;
    ssl_certificate $cert;
    ssl_certificate_key ${cert%.crt}.key;
    http2_max_concurrent_streams 250;
    location / { proxy_pass http://lan; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
"${pin_server[@]}" nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null & pids+=($!)
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time of a process
load() {  # port pid -> "requests/s p50 p99 p99.9 cpu-us-per-request failed"
  local before after
  rm -f "$work/h2load.log"
  before=$(cpu_ticks "$2")
  "${pin_load[@]}" h2load -D "$secs" --warm-up-time=1 -c "$conns" -m "$streams" -t 1 \
    --log-file="$work/h2load.log" "https://127.0.0.1:$1/" >"$work/h2load.out"
  after=$(cpu_ticks "$2")
  # The log holds one line per request: start, status, microseconds to the end of the answer.
  local pcts
  pcts=$(cut -f3 "$work/h2load.log" | sort -n | awk '{v[NR]=$1} END {
    printf "%.2fms %.2fms %.2fms", v[int(NR*0.5)]/1e3, v[int(NR*0.99)]/1e3, v[int(NR*0.999)]/1e3}')
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v pcts="$pcts" '
    /^finished in/ {r=$4} /^requests:/ {n=$8; f=$10}
    END {printf "%s %s %.1f %s\n", r, pcts, ticks / hz * 1e6 / (n ? n : 1), f}' "$work/h2load.out"
}
show() {  # label "requests/s p50 p99 p99.9 cpu failed"
  read -r r p50 p99 p999 cpu failed <<<"$2"
  printf "%-22s %10s req/s  p50 %s  p99 %s  p99.9 %s  CPU %s us/request  failed %s\n" \
    "$1" "$r" "$p50" "$p99" "$p999" "$cpu" "$failed"
}

ngx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
[ ${#pin_server[@]} -gt 0 ] && echo "pinned: server under test on processor 1, service and h2load on processor 0"
echo "h2load: $conns connections x $streams streams, ${secs}s per run"
for round in $(seq "$rounds"); do
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  ngx_out=$(load $ngx "$ngx_worker")
  kyr_out=$(load $kyr "${pids[1]}")
  show "  nginx http2 proxy:" "$ngx_out"
  show "  keloway http2 proxy:" "$kyr_out"
  read -r ngx_rps _ ngx_p99 _ <<<"$ngx_out"
  read -r kyr_rps _ kyr_p99 _ <<<"$kyr_out"
  awk -v a="$kyr_rps" -v b="$ngx_rps" -v p="${kyr_p99%ms}" -v q="${ngx_p99%ms}" \
    'BEGIN { printf "  keloway / nginx:      %.2f req/s, %.2f p99\n", a / b, p / q }'
done
