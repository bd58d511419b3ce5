#!/usr/bin/env bash
# Makes the Windows release artefact: build-win/dist/tarvex-VERSION-windows-x86_64.zip
# with tarvex.exe, a sample configuration and a README for Windows users.
# Builds tarvex.exe first (installing what is missing); prints the zip's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${TARVEX_WIN_BUILD:-$root/build-win}"
export TARVEX_MINGW_CACHE="${TARVEX_MINGW_CACHE:-/var/cache/tarvex-mingw}"

./scripts/deps-windows.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTARVEX_MINGW_CACHE="$TARVEX_MINGW_CACHE" >/dev/null
cmake --build "$build" --target tarvex -j"${TARVEX_JOBS:-2}" >/dev/null

version="$(sed -n 's/^project(tarvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "package-windows: cannot read the version" >&2; exit 1; }
name="tarvex-v$version-windows-x86_64"
stage="$build/dist/$name"
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage"

# Debug sections and symbols are of no use to a Windows user (stack dumps
# show addresses) and make up most of the file.
x86_64-w64-mingw32-strip --strip-all -o "$stage/tarvex.exe" "$build/tarvex.exe"

# The texts get Windows line ends so that every editor shows them as lines.
sed 's/\r*$/\r/' examples/tarvex.yaml >"$stage/tarvex.yaml"
sed 's/\r*$/\r/' packaging/windows/README.txt >"$stage/README.txt"

# The program must start and know its version before it is shipped.
if [ -x "$build/wine-run" ]; then
  shown="$("$build/wine-run" "$stage/tarvex.exe" version | tr -d '\r')"
  if [ "$shown" != "v$version" ]; then
    echo "package-windows: tarvex.exe version printed '$shown', expected v$version" >&2
    exit 1
  fi
fi

python3 - "$stage" "$stage.zip" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
top = os.path.basename(stage)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name in sorted(os.listdir(stage)):
        z.write(os.path.join(stage, name), f"{top}/{name}")
PY
echo "$stage.zip"
