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
