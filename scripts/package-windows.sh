#!/usr/bin/env bash
# Makes a Windows zip of tarvex.exe with a sample configuration and a README
# for Windows users, and prints its path.
#
#   scripts/package-windows.sh https://admin.service.example/   # release
#   scripts/package-windows.sh --dev                             # development
#
# A release zip is built for the service's admin server: tarvex.exe takes
# its URL as the default and the sample configuration names it. A zip that
# would send its users to the development admin server on the loopback
# address is made only when asked for with --dev, and is named so.
# Builds tarvex.exe first (installing what is missing): a release in
# build-win-release (TARVEX_WIN_RELEASE_BUILD), a development zip in the
# tests' build-win (TARVEX_WIN_BUILD).
set -euo pipefail
# A step that fails says which it was: the build's own output is not shown.
trap 'echo "package-windows: failed: $BASH_COMMAND (line $LINENO)" >&2' ERR
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dev_admin="http://127.0.0.1:8866/"

usage() {
  echo "usage: $0 ADMIN_URL | --dev" >&2
  echo "  ADMIN_URL  the service's admin base URL (http:// or https://, ending in /)" >&2
  echo "  --dev      a development zip for the development admin server at $dev_admin" >&2
  exit 2
}
refuse() { echo "package-windows: $*" >&2; exit 2; }

[ "$#" = 1 ] || usage
case "$1" in
  --dev) kind=dev admin="$dev_admin" ;;
  -*) usage ;;
  *) kind=release admin="$1" ;;
esac
if [ "$kind" = release ]; then
  [[ "$admin" =~ ^[Hh][Tt][Tt][Pp][Ss]?://([^/?#@[:space:]]+)(/[^[:space:]]*)?$ ]] ||
    refuse "'$admin' is not an http:// or https:// URL with a host"
  host="${BASH_REMATCH[1]}"
  [[ "$admin" == */ ]] ||
    refuse "'$admin' must end in '/': every endpoint path is appended to it"
  if [[ "$host" == \[* ]]; then host="${host%%]*}]"; else host="${host%:*}"; fi
  host="${host,,}"
  if [[ "$host" =~ ^(127\.[0-9.]+|localhost\.?|\[::1\]|\[0*:0*:0*:0*:0*:0*:0*:0*1\])$ ]]; then
    refuse "'$admin' is the loopback development address: a release zip with" \
      "it could never log in; give the service's admin URL, or --dev for a" \
      "development zip"
  fi
  build="${TARVEX_WIN_RELEASE_BUILD:-$root/build-win-release}"
  tests=OFF
else
  build="${TARVEX_WIN_BUILD:-$root/build-win}"
  tests=ON
fi
export TARVEX_MINGW_CACHE="${TARVEX_MINGW_CACHE:-/var/cache/tarvex-mingw}"

./scripts/deps-windows.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTARVEX_MINGW_CACHE="$TARVEX_MINGW_CACHE" -DTARVEX_BUILD_TESTS="$tests" \
  -DTARVEX_DEFAULT_ADMIN_URL="$admin" >/dev/null
cmake --build "$build" --target tarvex -j"${TARVEX_JOBS:-2}" >/dev/null

version="$(sed -n 's/^project(tarvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "package-windows: cannot read the version" >&2; exit 1; }
name="tarvex-v$version-windows-x86_64"
[ "$kind" = dev ] && name="tarvex-v$version-dev-windows-x86_64"
stage="$build/dist/$name"
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage"

# Debug sections and symbols are of no use to a Windows user (stack dumps
# show addresses) and make up most of the file.
x86_64-w64-mingw32-strip --strip-all -o "$stage/tarvex.exe" "$build/tarvex.exe"

# The sample configuration: the repository's, with the admin URL and the
# security key marked as values the service provides. Texts get Windows
# line ends so that every editor shows them as lines.
python3 - examples/tarvex.yaml "$kind" "$admin" >"$stage/tarvex.yaml.lf" <<'PY'
import sys
path, kind, admin = sys.argv[1:]
admin_block = {
    "release": f"""\
# Base URL of the service's admin server: a value the service provides.
# This tarvex.exe knows it already; change it only when the service tells
# you to. It must end in "/".
admin: {admin}""",
    "dev": f"""\
# Base URL of the admin server: a value the service provides. This is a
# development zip: it talks to the development admin server on this
# computer, not to the service.
admin: {admin}""",
}[kind]
key_block = """\
# The 16-byte security key: a value the service provides. Paste it between
# the quotes, or leave them empty and set the environment variable
# TARVEX_SECURITY_KEY instead. Without a key tarvex starts and logs in, but
# refuses every request (status 502).
securityKey: """ + ('""' if kind == "release" else "tarvex-demo-key1")
blocks = open(path, encoding="utf-8").read().strip("\n").split("\n\n")
replaced = set()
for i, block in enumerate(blocks):
    lines = block.splitlines()
    for key, new in (("admin:", admin_block), ("securityKey:", key_block)):
        if any(l.startswith(key) for l in lines):
            blocks[i] = new
            replaced.add(key)
if replaced != {"admin:", "securityKey:"}:
    sys.exit("package-windows: the sample configuration lacks admin or securityKey")
print("\n\n".join(blocks))
PY
sed 's/\r*$/\r/' "$stage/tarvex.yaml.lf" >"$stage/tarvex.yaml"
rm "$stage/tarvex.yaml.lf"
sed 's/\r*$/\r/' packaging/windows/README.txt >"$stage/README.txt"

# The program must start and know its version before it is shipped. Under
# Wine a program has now and then ended at once with status 1 and no output:
# a run that fails so is tried once more.
if [ -x "$build/wine-run" ]; then
  shown="$("$build/wine-run" "$stage/tarvex.exe" version | tr -d '\r')" ||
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
