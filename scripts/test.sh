#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. --quick skips the
# Windows stage.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
for a in "$@"; do [ "$a" = --quick ] && quick=1; done
./scripts/build.sh
(cd build && ctest -j2 --output-on-failure --timeout 300)
if [ "$quick" = 0 ] && [ -x scripts/test-windows.sh ]; then
  ./scripts/test-windows.sh
fi
