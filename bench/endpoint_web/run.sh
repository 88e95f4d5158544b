#!/usr/bin/env bash
# Reverse proxy: requests/s, latency percentiles and CPU time per request (user + system time
# of the serving process around the wrk run) through the proxy to a small local HTTP service,
# next to the service direct and nginx proxying the same service; the two proxies take turns,
# `rounds` times each.
# File browser: download throughput of a 1 GiB sparse file next to nginx serving it.
# All processes use one worker thread. With two or more processors the proxy under test (ours
# or nginx) runs alone on processor 1 and the service and wrk share processor 0: otherwise where
# the scheduler happens to place three busy processes on two processors decides the tail
# latency more than the proxies do. The file servers and curl are placed the same way.
# KYR_BENCH_NOPIN=1 leaves placement to the scheduler.
# Usage: bench/endpoint_web/run.sh [seconds] [connections] [rounds]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
secs=${1:-5}
conns=${2:-32}
rounds=${3:-3}
bench_build endpoint_web_bench_server
bin="$dir/bench/endpoint_web/endpoint_web_bench_server"

bench_workspace

svc=18531 kyr=18532 ngx=18533 files=18534 ngxfiles=18535
truncate -s 1G "$work/big.bin"
# nginx started as root serves as an unprivileged worker user.
chmod 755 "$work"
chmod 644 "$work/big.bin"

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  upstream lan { server 127.0.0.1:$svc; keepalive 64; }
  server {
    listen 127.0.0.1:$ngx;
    location / { proxy_pass http://lan; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
  # sendfile on a sparse temporary file runs at well under half the speed of plain reads
  # here, so nginx gets its faster setting.
  server { listen 127.0.0.1:$ngxfiles; root $work; sendfile off; }
}
CONF

pin_proxy=() pin_load=()
if [ -z "${KYR_BENCH_NOPIN:-}" ] && [ "$(nproc)" -ge 2 ]; then
  pin_proxy=(taskset -c 1) pin_load=(taskset -c 0)
fi
"${pin_load[@]}" "$bin" service $svc & pids+=($!)
"${pin_proxy[@]}" "$bin" proxy $kyr "http://127.0.0.1:$svc" & pids+=($!)
"${pin_proxy[@]}" "$bin" files $files "$work" & pids+=($!)
"${pin_proxy[@]}" nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null & pids+=($!)
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time of a process
# wrk's own summary gives no 99.9th percentile; this script prints the percentiles in µs.
cat >"$work/percentiles.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("percentiles %d %d %d %d\n", latency:percentile(50), latency:percentile(90),
                         latency:percentile(99), latency:percentile(99.9)))
end
LUA
rps() {  # port pid -> "requests/s p50 p90 p99 p99.9 cpu-us-per-request" (CPU time of the process at pid)
  local before after
  before=$(cpu_ticks "$2")
  "${pin_load[@]}" wrk -t1 -c"$conns" -d"${secs}s" -s "$work/percentiles.lua" "http://127.0.0.1:$1/" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /Requests\/sec/ {r=$2} /^percentiles/ {p=sprintf("%.2fms %.2fms %.2fms %.2fms", $2/1e3, $3/1e3, $4/1e3, $5/1e3)}
    /requests in/ {n=$1}
    END {printf "%s %s %.1f\n", r, p, ticks / hz * 1e6 / n}' "$work/wrk.out"
}
show() {  # label "requests/s p50 p90 p99 p99.9 cpu"
  read -r r p50 p90 p99 p999 cpu <<<"$2"
  printf "%-20s %9s req/s  p50 %s  p90 %s  p99 %s  p99.9 %s  CPU %s us/request\n" "$1" "$r" "$p50" "$p90" "$p99" "$p999" "$cpu"
}
download() {  # port -> MB/s
  "${pin_load[@]}" curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big.bin" | awk '{printf "%.0f", $1 / 1048576}'
}

# nginx's worker, not its master, serves the requests.
ngx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
[ ${#pin_proxy[@]} -gt 0 ] && echo "pinned: proxy under test on processor 1, service and wrk on processor 0"
show "service direct:" "$(rps $svc "${pids[0]}")"
for round in $(seq "$rounds"); do
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  ngx_out=$(rps $ngx "$ngx_worker")
  kyr_out=$(rps $kyr "${pids[1]}")
  show "  nginx reverse proxy:" "$ngx_out"
  show "  keloway proxy:" "$kyr_out"
  read -r ngx_rps _ _ ngx_p99 _ <<<"$ngx_out"
  read -r kyr_rps _ _ kyr_p99 _ <<<"$kyr_out"
  awk -v a="$kyr_rps" -v b="$ngx_rps" -v p="${kyr_p99%ms}" -v q="${ngx_p99%ms}" \
    'BEGIN { printf "  proxy / nginx:      %.2f req/s, %.2f p99\n", a / b, p / q }'
done

ngx_mb=$(download $ngxfiles)
kyr_mb=$(download $files)
kyr_rss=$(awk '/VmHWM/ {print $2 / 1024 " MiB"}' "/proc/${pids[2]}/status")
echo "nginx 1 GiB download:   $ngx_mb MiB/s"
echo "keloway 1 GiB download: $kyr_mb MiB/s (file server peak RSS $kyr_rss)"
awk -v a="$kyr_mb" -v b="$ngx_mb" 'BEGIN { printf "download / nginx:       %.2f\n", a / b }'

# 1 GiB each way through the proxy: the proxy's peak memory must stay small.
down=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$kyr/big")
up=$(curl -s -o /dev/null -T "$work/big.bin" -w '%{size_upload}' "http://127.0.0.1:$kyr/upload")
proxy_rss=$(awk '/VmHWM/ {print $2 / 1024 " MiB"}' "/proc/${pids[1]}/status")
echo "proxy streamed down $down and up $up bytes; proxy peak RSS $proxy_rss"
