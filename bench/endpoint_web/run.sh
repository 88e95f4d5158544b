#!/usr/bin/env bash
# Reverse proxy: requests/s, p99 latency and CPU time per request (user + system time of the
# serving process around the wrk run) through the proxy to a small local HTTP service, next to
# the service direct and nginx proxying the same service.
# File browser: download throughput of a 1 GiB sparse file next to nginx serving it.
# All processes use one worker thread. Usage: bench/endpoint_web/run.sh [seconds] [connections]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
secs=${1:-5}
conns=${2:-32}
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

"$bin" service $svc & pids+=($!)
"$bin" proxy $kyr "http://127.0.0.1:$svc" & pids+=($!)
"$bin" files $files "$work" & pids+=($!)
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null & pids+=($!)
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time of a process
rps() {  # port pid -> "requests/s p99 cpu-us-per-request" (CPU time of the process at pid)
  local before after
  before=$(cpu_ticks "$2")
  wrk -t1 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$1/" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /requests in/ {n=$1}
    END {printf "%s %s %.1f\n", r, p, ticks / hz * 1e6 / n}' "$work/wrk.out"
}
download() {  # port -> MB/s
  curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big.bin" | awk '{printf "%.0f", $1 / 1048576}'
}

# nginx's worker, not its master, serves the requests.
ngx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
read -r direct_rps direct_p99 direct_cpu <<<"$(rps $svc "${pids[0]}")"
read -r kyr_rps kyr_p99 kyr_cpu <<<"$(rps $kyr "${pids[1]}")"
read -r ngx_rps ngx_p99 ngx_cpu <<<"$(rps $ngx "$ngx_worker")"
echo "service direct:      $direct_rps req/s  p99 $direct_p99  CPU $direct_cpu us/request"
echo "nginx reverse proxy: $ngx_rps req/s  p99 $ngx_p99  CPU $ngx_cpu us/request"
echo "keloway proxy:       $kyr_rps req/s  p99 $kyr_p99  CPU $kyr_cpu us/request"
awk -v a="$kyr_rps" -v b="$ngx_rps" 'BEGIN { printf "proxy / nginx:       %.2f\n", a / b }'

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
