#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. --quick skips the
# ThreadSanitizer stage; --windows adds the Windows build with its tests
# under Wine (not yet green, so not part of the default run).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
windows=0
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --windows) windows=1 ;;
  esac
done
./scripts/build.sh
if [ "$quick" = 0 ]; then
  # Many threads on one account, watched by ThreadSanitizer.
  cmake -S . -B build-tsan -G Ninja -DTARVEX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-tsan -j"$(nproc)" --target algo_stress_test
  (cd build-tsan && ctest -L tsan --output-on-failure --timeout 600)
fi
(cd build && ctest -j2 --output-on-failure --timeout 300)
if [ "$windows" = 1 ]; then
  ./scripts/test-windows.sh
fi
