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

# One Wine server serves the whole run (the launcher starts it, with its
# system processes): starting a test then takes a fraction of a second
# instead of several.
stage "wine"
export WINEPREFIX="$build/wine" TARVEX_WINE_LINGER=600
unset DISPLAY WAYLAND_DISPLAY
"$build/wine-run" cmd /c exit
trap 'WINEPREFIX="$build/wine" /usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT

stage "tests"
status=0
# A list left by an earlier run must not pass for this run's failures: when
# ctest stops before any test (a test program that fails while its tests
# are listed), there is no list, and everything runs once more below.
rm -f "$build/Testing/Temporary/LastTestsFailed.log"
(cd "$build" && ctest -j"$jobs" --output-on-failure --timeout 120 "$@") || status=$?

# A test that cannot run under Wine skips itself (GoogleTest's GTEST_SKIP,
# Python's skipTest) with its reason; list them all, so that no skip goes
# unseen.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  skips="$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
    /: Skipped\r?$/ { grab = 1; reason = ""; next }
    grab && /^\[/ { print "  " name ": " reason; grab = 0; next }
    grab { sub(/\r$/, ""); if ($0 != "") reason = reason (reason == "" ? "" : " ") $0; next }
    / \.\.\. skipped / {
      test = $0; sub(/ \(.*/, "", test); sub(/^ +/, "", test)
      reason = $0; sub(/^.* \.\.\. skipped /, "", reason)
      print "  " name " " test ": " reason
    }' "$log" | sort -u)"
  if [ -n "$skips" ]; then
    echo "== windows: tests skipped under Wine, with their reasons:"
    echo "$skips"
  fi
fi

# Under Wine a program has now and then ended at once with status 1 and no
# output, before its first line. What failed runs once more; a test that
# passes then is named, so that the flake stays in view, and a real fault
# fails twice.
if [ "$status" != 0 ]; then
  if [ -f "$build/Testing/Temporary/LastTestsFailed.log" ]; then
    failed="$(cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')"
    echo "== windows: running once more what failed: $failed"
    status=0
    (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 120) || status=$?
  else
    failed="all (no test ran)"
    echo "== windows: no test ran; running them all once more"
    status=0
    (cd "$build" && ctest -j"$jobs" --output-on-failure --timeout 120 "$@") || status=$?
  fi
  if [ "$status" = 0 ]; then
    echo "== windows: passed only on the second run under Wine: $failed"
  fi
fi

# A development zip and a release zip for a made-up service address, and
# what they hold; the release tarvex.exe runs under Wine.
stage "package"
if dev_zip="$(./scripts/package-windows.sh --dev)" &&
  release_zip="$(./scripts/package-windows.sh https://admin.tarvex.test/)"; then
  (cd tests/package && TARVEX_DEV_ZIP="$dev_zip" TARVEX_RELEASE_ZIP="$release_zip" \
    TARVEX_LAUNCHER="$build/wine-run" python3 -m unittest -v test_windows_zip) || status=1
else
  status=1
fi
exit "$status"
