#!/usr/bin/env bash
# Configures and builds the Linux tree into build/ (extra CMake arguments pass through).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build -j"$(nproc)"
