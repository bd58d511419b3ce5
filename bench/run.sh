#!/usr/bin/env bash
# Measures the client -> node chain beside nginx direct, tinyproxy -> tinyproxy,
# squid -> squid and a bare two-hop socat relay, all on loopback, and prints
# one table (with the targets as ratios, PASS/FAIL) plus a TSV file under
# bench/results/. See bench/README.md.
#
#   ./bench/run.sh                          # installs, builds build/, runs (~5 min + build)
#   TARVEX_BUILD_DIR=build-x ./bench/run.sh # uses an existing build, no build step
#   BENCH_DURATION=3 ./bench/run.sh         # shorter loads while developing
#
# Extra arguments go to bench/bench.py (./bench/run.sh --help lists them).
# Exit status: 0 when the run completed, whatever the figures; not 0 only
# when the harness itself failed.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for tool in nginx:nginx wrk:wrk squid:squid tinyproxy:tinyproxy socat:socat \
            curl:curl openssl:openssl python3:python3; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || need+=("${tool#*:}")
done
if [ "${#need[@]}" -gt 0 ]; then
  echo "[bench] installing ${need[*]}" >&2
  # The packages' own services would take fixed ports: the harness runs its
  # own instances, so they must not start (and are stopped below if they did).
  services_were_off=()
  for svc in nginx squid tinyproxy; do
    pgrep -x "$svc" >/dev/null 2>&1 || services_were_off+=("$svc")
  done
  apt-get update -q >&2
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${need[@]}" >&2
  for svc in "${services_were_off[@]}"; do
    if pgrep -x "$svc" >/dev/null 2>&1; then
      echo "[bench] stopping the $svc service that the package started" >&2
      service "$svc" stop >/dev/null 2>&1 || true
      if command -v systemctl >/dev/null 2>&1; then
        systemctl disable "$svc" >/dev/null 2>&1 || true
      fi
    fi
  done
fi

if [ -n "${TARVEX_BUILD_DIR:-}" ]; then
  build="$TARVEX_BUILD_DIR"
else
  # As ./scripts/build.sh configures build/, but only the two programs the
  # run needs: the test binaries would double the time on a fresh machine.
  ./scripts/deps.sh >&2
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j2 --target tarvex tarvex-devadmin >&2
  build=build
fi

# The idle-tunnel burst holds up to 10,000 tunnels: two sockets each in every
# hop. Where the hard cap cannot be raised, bench.py fits the burst under it.
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && [ "$hard" -lt 65536 ]; then
  ulimit -Hn 65536 2>/dev/null || true
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

export PYTHONDONTWRITEBYTECODE=1
exec python3 bench/bench.py --build-dir "$build" "$@"
