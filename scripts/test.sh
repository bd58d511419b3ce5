#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux tests, the
# Linux packages, the ThreadSanitizer stage, the whole Linux suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target for
# TARVEX_FUZZ_SECONDS (30) each, and the Windows x86-64 build with its tests,
# its zips and their contents under Wine (scripts/test-windows.sh). --quick
# skips all but the build, the Linux tests and the packages. A failed stage
# does not stop the ones after it; the last lines name each stage with its
# outcome and time, and the exit status is non-zero when any stage failed.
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

# Many threads on one account, and the proxy engine's servers, watched by
# ThreadSanitizer (the tests labelled tsan; tests/tsan.supp says what it
# cannot judge).
tsan() {
  cmake -S . -B build-tsan -G Ninja -DTARVEX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build-tsan -j"$(nproc)" --target algo_stress_test proxy_engine_test proxy_relay_edges_test proxy_failover_test proxy_target_pool_test proxy_keep_app_test \
      proxy_answer_wait_test &&
    (cd build-tsan && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp" \
      ctest -L tsan --output-on-failure --timeout 600)
}

# The whole Linux suite, integration tests included, under AddressSanitizer
# with leak checks and UndefinedBehaviorSanitizer. Every finding stops its
# program; the reports go to files, so that one in a program an integration
# test started and then gave up on still fails the stage.
asan() {
  local reports="$PWD/build-asan/sanitizer-reports" rc=0
  # Stack frames outlive their return, and start-up code may not read the
  # globals of a file that is not yet set up.
  local asan_options="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
  asan_options+=":check_initialization_order=1:strict_init_order=1"
  cmake -S . -B build-asan -G Ninja -DTARVEX_ASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build-asan -j"$(nproc)" || return 1
  rm -rf "$reports"
  mkdir -p "$reports"
  (cd build-asan &&
    ASAN_OPTIONS="$asan_options:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    ctest -j2 --output-on-failure --timeout 600) || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "== sanitizer reports:"
    cat "$reports"/*
    rc=1
  fi
  return "$rc"
}

# Every fuzz target: its seed corpus replayed, then TARVEX_FUZZ_SECONDS of
# new inputs. A failing input is added to the seed corpus (fuzz.sh).
fuzz() {
  local rc=0 target
  for target in $(ls fuzz/corpus); do
    ./scripts/fuzz.sh "$target" "${TARVEX_FUZZ_SECONDS:-30}" || rc=1
  done
  return "$rc"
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
if [ "$quick" = 0 ]; then
  stage asan asan
  stage fuzz fuzz
fi
if [ "$quick" = 0 ]; then stage windows ./scripts/test-windows.sh; fi

echo "== stages:"
printf '%s\n' "${summary[@]}"
took=$((SECONDS - total))
printf '  %-10s %-7s %3dm%02ds\n' all "$([ "$status" = 0 ] && echo passed || echo FAILED)" \
  $((took / 60)) $((took % 60))
exit "$status"
