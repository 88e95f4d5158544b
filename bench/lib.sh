# Set-up shared by the benchmark scripts: `source "$(dirname "$0")/../lib.sh"` from
# bench/<name>/run.sh. Moves to the top of the checkout and sets `dir`, the Release build
# folder with the benchmarks (KYR_BUILD_DIR overrides build/release).
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dir=${KYR_BUILD_DIR:-build/release}

# Builds the named targets in `dir`, configuring it first when needed. With KYR_BENCH_PREBUILT
# set, `dir` is taken as it is (for A/B runs against binaries kept from an earlier build).
bench_build() {
  [ -n "${KYR_BENCH_PREBUILT:-}" ] && return 0
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYR_BUILD_BENCH=ON >/dev/null
  fi
  cmake -B "$dir" -DKYR_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" --target "$@" -- -j2 >/dev/null
}

# Sets `work`, a temporary folder, and `pids`, the processes the script starts (append to it);
# both are cleaned up when the script exits, even on failure.
bench_workspace() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# ---- helpers for scripts that measure processes they start -------------------------------

# CPU time (user + system, clock ticks of `getconf CLK_TCK`) the given processes have used so far.
bench_cpu_ticks() { for p in "$@"; do cut -d' ' -f14,15 "/proc/$p/stat"; done | awk '{t += $1 + $2} END {print t + 0}'; }
bench_rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
bench_descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; bench_descendants "$c"; done; }
# The median of the numbers on standard input, one a line.
bench_median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }

# Sets `pin_relay` and `pin_load`, command prefixes that put the processes under test on
# processor 1 and the load and the origin services on processor 0 (empty with fewer than two
# processors, or with KYR_BENCH_NOPIN=1): otherwise where the scheduler happens to place the
# busy processes decides the figures more than the processes themselves do.
bench_pinning() {
  pin_relay=() pin_load=()
  if [ -z "${KYR_BENCH_NOPIN:-}" ] && [ "$(nproc)" -ge 2 ]; then
    pin_relay=(taskset -c 1) pin_load=(taskset -c 0)
  fi
}

# Starts nginx with one worker in `work` (see bench_workspace) under the given name, with the
# given text inside its http block; sets `nginx_pid` (the master) and `nginx_worker`.
bench_nginx() {  # name http-block [command prefix...]
  local name=$1 body=$2
  shift 2
  chmod 755 "$work"
  mkdir -p "$work/$name"
  cat >"$work/$name/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/$name/body;
  proxy_temp_path $work/$name/proxy;
  fastcgi_temp_path $work/$name/fcgi;
  uwsgi_temp_path $work/$name/uwsgi;
  scgi_temp_path $work/$name/scgi;
$body
}
CONF
  "$@" nginx -c "$work/$name/nginx.conf" -p "$work/$name" 2>/dev/null &
  nginx_pid=$!
  pids+=($nginx_pid)
  nginx_worker=
  for _ in $(seq 200); do
    nginx_worker=$(pgrep -P $nginx_pid | head -1) && [ -n "$nginx_worker" ] && return 0
    sleep 0.02
  done
  echo "nginx $name did not start: $(cat "$work/$name/error.log" 2>/dev/null)" >&2
  exit 1
}

# sshd on loopback with its own host key and one generated key of the current user, and
# `ssh -R 127.0.0.1:<forward port>:127.0.0.1:<target port>` through it, with the client's
# default cipher and no compression. Sets `sshd_pid` and `ssh_pid`; the per-connection sshd
# processes are the descendants of `sshd_pid`.
bench_ssh_forward() {  # sshd-port forward-port target-port [command prefix...]
  local port=$1 fwd=$2 target=$3
  shift 3
  [ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh_host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/id"
  cp "$work/id.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $work/ssh_host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
LogLevel ERROR
CONF
  "$@" "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  pids+=($sshd_pid)
  sleep 0.3
  "$@" ssh -F /dev/null -N -p "$port" -i "$work/id" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
    -R "127.0.0.1:$fwd:127.0.0.1:$target" "$(id -un)@127.0.0.1" &
  ssh_pid=$!
  pids+=($ssh_pid)
}

# One wrk run with one thread and keep-alive: prints "requests/s p50_us p99_us requests".
bench_wrk() {  # connections seconds url [wrk arguments...]
  local conns=$1 secs=$2 url=$3
  shift 3
  wrk -t1 -c"$conns" -d"${secs}s" --latency "$@" "$url" | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; return v * 1000000 }
    /Requests\/sec/ {r = $2} /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)} / requests in / {n = $1}
    END {print r + 0, p50 + 0, p99 + 0, n + 0}'
}
