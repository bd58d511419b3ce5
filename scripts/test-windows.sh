#!/usr/bin/env bash
# Builds the Windows x86-64 programs and their tests with mingw-w64 into
# build-win/ (installing what is missing first) and runs every test under
# headless Wine. Exits non-zero on any failure. Extra arguments pass to ctest.
#
# Environment: TARVEX_WIN_BUILD (build directory, default build-win),
# TARVEX_MINGW_CACHE (libraries built for Windows, default
# /var/cache/tarvex-mingw), TARVEX_JOBS (parallel jobs, default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${TARVEX_WIN_BUILD:-$root/build-win}"
jobs="${TARVEX_JOBS:-2}"
export TARVEX_MINGW_CACHE="${TARVEX_MINGW_CACHE:-/var/cache/tarvex-mingw}"

stage() { echo "== windows: $* ($(date +%T))"; }

stage "dependencies"
./scripts/deps-windows.sh

stage "configure"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTARVEX_MINGW_CACHE="$TARVEX_MINGW_CACHE" >/dev/null

stage "build"
cmake --build "$build" -j"$jobs"

# One Wine server serves the whole run: starting a test then takes a fraction
# of a second instead of several.
stage "wine"
export WINEPREFIX="$build/wine" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver=/usr/lib/wine/wineserver64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
fi
"$wineserver" -w
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT

stage "tests"
status=0
(cd "$build" && ctest -j"$jobs" --output-on-failure --timeout 300 "$@") || status=$?

# A test that cannot run under Wine skips itself; say which and why, so that
# no skip goes unseen.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q 'SKIPPED\|^SKIP' "$log"; then
  echo "== windows: skipped tests and their reasons:"
  awk '
    / Test: / { name = $0; sub(/.* Test: /, "", name) }
    /\[  SKIPPED \]/ && !/ms\)$/ && !/listed below/ && !/^\[  SKIPPED \] [0-9]+ test/ { print "  " name ": " $0 }
    /^SKIP:/ { print "  " name ": " substr($0, 7) }' "$log" | sort -u
fi
exit "$status"
