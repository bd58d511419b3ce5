#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux tests, the
# Linux packages, the ThreadSanitizer stage and the Windows x86-64 build with
# its tests, its zips and their contents under Wine (scripts/test-windows.sh).
# --quick skips the ThreadSanitizer and Windows stages. A failed stage does not stop the ones after it; the last
# lines name each stage with its outcome and time, and the exit status is
# non-zero when any stage failed.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

summary=()
status=0
stage() {  # name, command...
  local name="$1" start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local took=$((SECONDS - start)) outcome=passed
  if [ "$rc" != 0 ]; then outcome=FAILED; status=1; fi
  summary+=("$(printf '  %-10s %-7s %3dm%02ds' "$name" "$outcome" $((took / 60)) $((took % 60)))")
}

# Many threads on one account, watched by ThreadSanitizer.
tsan() {
  cmake -S . -B build-tsan -G Ninja -DTARVEX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build-tsan -j"$(nproc)" --target algo_stress_test &&
    (cd build-tsan && ctest -L tsan --output-on-failure --timeout 600)
}

linux_tests() { (cd build && ctest -j2 --output-on-failure --timeout 300); }

# The .deb and the tarball made from the build, unpacked and checked; the
# refusals of the Windows zip script, which need no Windows build.
package_tests() {
  local build="$PWD/build"
  ./scripts/deps.sh dpkg-dev &&
    (cd tests/package && TARVEX_BUILD_DIR="$build" \
      python3 -m unittest -v test_linux_package test_windows_zip.RefusalTest)
}

total=$SECONDS
stage build ./scripts/build.sh
if [ "$quick" = 0 ]; then stage tsan tsan; fi
stage linux linux_tests
stage package package_tests
if [ "$quick" = 0 ]; then stage windows ./scripts/test-windows.sh; fi

echo "== stages:"
printf '%s\n' "${summary[@]}"
took=$((SECONDS - total))
printf '  %-10s %-7s %3dm%02ds\n' all "$([ "$status" = 0 ] && echo passed || echo FAILED)" \
  $((took / 60)) $((took % 60))
exit "$status"
