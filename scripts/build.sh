#!/usr/bin/env bash
# Configures and builds the Linux tree into build/ (extra CMake arguments pass
# through): every target, or only those TARVEX_BUILD_TARGETS names.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
cmake --build build -j"$(nproc)" ${TARVEX_BUILD_TARGETS:+--target $TARVEX_BUILD_TARGETS}
