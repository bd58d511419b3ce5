#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program locally with the
# sample configuration (logs to standard error). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM
if [ -x build/tarvex-devadmin ]; then
  build/tarvex-devadmin -listen 127.0.0.1:8866 -data examples/devadmin.yaml &
  pids+=($!)
fi
build/tarvex -logtostderr -conf examples/tarvex.yaml &
pids+=($!)
echo "tarvex is running with examples/tarvex.yaml (local proxy on 127.0.0.1:3000); Ctrl-C stops it."
wait
