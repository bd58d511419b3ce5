#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. --quick skips the
# ThreadSanitizer and Windows stages.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
for a in "$@"; do [ "$a" = --quick ] && quick=1; done
./scripts/build.sh
(cd build && ctest -j2 --output-on-failure --timeout 300)
if [ "$quick" = 0 ]; then
  # Many threads on one account, watched by ThreadSanitizer.
  cmake -S . -B build-tsan -G Ninja -DTARVEX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-tsan -j"$(nproc)" --target algo_stress_test
  (cd build-tsan && ctest -L tsan --output-on-failure --timeout 600)
fi
if [ "$quick" = 0 ] && [ -x scripts/test-windows.sh ]; then
  ./scripts/test-windows.sh
fi
