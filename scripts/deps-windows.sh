#!/usr/bin/env bash
# Installs what the Windows cross build needs: the mingw-w64 compiler, Wine,
# and the third-party libraries built for Windows x86-64 (yaml-cpp and OpenSSL
# from Debian's source packages, GoogleTest from the sources libgtest-dev
# ships). The libraries go into a cache outside the clone
# (TARVEX_MINGW_CACHE, default /var/cache/tarvex-mingw) and are rebuilt only
# when their Debian version or the compiler changes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${TARVEX_MINGW_CACHE:-/var/cache/tarvex-mingw}"
jobs="${TARVEX_JOBS:-2}"
triplet=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

log() { echo "deps-windows: $*" >&2; }

install_packages() {
  local pkgs=(g++-mingw-w64-x86-64-posix wine64 wine libgnutls30 cmake ninja-build
              ccache make perl dpkg-dev libboost1.81-dev libgtest-dev libgmock-dev
              python3)
  local missing=() p
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# apt-get source needs deb-src entries. They are derived from the machine's
# own Debian entries (those whose suite is this release or one of its
# updates), so no archive address is ever written down here.
ensure_deb_src() {
  if apt-cache showsrc yaml-cpp 2>/dev/null | grep -q '^Package:'; then return 0; fi
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || { log "cannot tell the Debian release"; return 1; }
  local dir=/etc/apt/sources.list.d
  local deb822="$dir/tarvex-deb-src.sources" oneline="$dir/tarvex-deb-src.list"
  local files=()
  shopt -s nullglob
  files=("$dir"/*.sources)
  shopt -u nullglob
  local f entries=""
  for f in "${files[@]}"; do
    [ "$f" = "$deb822" ] && continue
    entries+="$(awk -v rel="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; suites = ""; enabled = 1; body = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          key = tolower(line); sub(/:.*/, "", key)
          val = line; sub(/^[^:]*:[ \t]*/, "", val)
          if (key == "types") { types = val; continue }
          if (key == "suites") suites = val
          if (key == "enabled" && tolower(val) == "no") enabled = 0
          body = body line "\n"
        }
        if (!enabled || (" " types " ") !~ / deb /) next
        n = split(suites, s, /[ \t]+/); ok = 0
        for (j = 1; j <= n; j++)
          if (s[j] == rel || index(s[j], rel "-") == 1) ok = 1
        if (ok) printf "Types: deb-src\n%s\n", body
      }' "$f")"
    entries+=$'\n'
  done
  local lines=""
  files=()
  shopt -s nullglob
  files=(/etc/apt/sources.list "$dir"/*.list)
  shopt -u nullglob
  for f in "${files[@]}"; do
    [ -f "$f" ] && [ "$f" != "$oneline" ] || continue
    lines+="$(awk -v rel="$codename" '
      $1 != "deb" { next }
      {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        suite = $(i + 1)
        if (suite == rel || index(suite, rel "-") == 1) { $1 = "deb-src"; print }
      }' "$f")"
    lines+=$'\n'
  done
  if [ -z "${entries//[[:space:]]/}" ] && [ -z "${lines//[[:space:]]/}" ]; then
    log "no Debian $codename entries found to derive deb-src entries from"
    return 1
  fi
  log "adding deb-src entries derived from the configured $codename sources"
  if [ -n "${entries//[[:space:]]/}" ]; then printf '%s' "$entries" | $SUDO tee "$deb822" >/dev/null; fi
  if [ -n "${lines//[[:space:]]/}" ]; then printf '%s\n' "$lines" | $SUDO tee "$oneline" >/dev/null; fi
  $SUDO apt-get update -qq
}

# The versions of a source package that the sources offer, newest first.
source_versions() {
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ { print $2 }' | sort -Vru
}

# Names what a cached library was built from: its newest offered version and
# the compiler.
build_key() {
  echo "$1-$(source_versions "$1" | head -1)-$("$triplet-g++-posix" -dumpversion)"
}

# Fetches and unpacks Debian's source of package $1 into a fresh directory
# under $cache/work; prints the unpacked tree's path. Mirrors do not always
# carry the newest source (the security archive's sources can be missing), so
# older offered versions are tried in turn.
fetch_source() {
  local pkg="$1" work version
  work="$(mktemp -d "$cache/work/$pkg.XXXXXX")"
  for version in $(source_versions "$pkg"); do
    if (cd "$work" && apt-get source -qq "$pkg=$version" >"$work/fetch.log" 2>&1); then
      log "using $pkg $version"
      find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
      return 0
    fi
    log "could not fetch $pkg $version:"
    grep '^E:' "$work/fetch.log" >&2 || true
    find "$work" -mindepth 1 -maxdepth 1 ! -name fetch.log -exec rm -rf {} +
  done
  log "no source of $pkg could be fetched"
  return 1
}

cmake_dep() {  # source dir, build dir, extra CMake arguments...
  local src="$1" bld="$2"
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTARVEX_MINGW_CACHE="$cache" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache/prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$bld" -j"$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

build_yaml_cpp() {
  local stamp="$cache/stamps/$(build_key yaml-cpp)"
  [ -e "$stamp" ] && return 0
  log "building yaml-cpp for Windows"
  local src
  src="$(fetch_source yaml-cpp)"
  cmake_dep "$src" "$src/build-mingw" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  rm -rf "$(dirname "$src")"
  touch "$stamp"
}

build_googletest() {
  local version
  version="$(dpkg-query -W -f='${Version}' googletest)"
  local stamp="$cache/stamps/googletest-$version-$("$triplet-g++-posix" -dumpversion)"
  [ -e "$stamp" ] && return 0
  log "building GoogleTest for Windows"
  local bld
  bld="$(mktemp -d "$cache/work/googletest.XXXXXX")"
  cmake_dep /usr/src/googletest "$bld" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  rm -rf "$bld"
  touch "$stamp"
}

# OpenSSL gives the Windows build the same AES and TLS code as the Linux one.
# Only libcrypto and libssl are built (no programs, documents or tests). The
# program takes its trusted roots from the Windows certificate store and has
# no use for an openssl.cnf, so none is ever looked for: a configuration file
# in a place that other users can write would otherwise be loaded.
openssl_options=(mingw64 no-shared no-tests no-module no-engine no-autoload-config)

build_openssl() {
  local recipe
  recipe="$(echo "${openssl_options[*]}" | cksum | cut -d' ' -f1)"
  local stamp="$cache/stamps/$(build_key openssl)-$recipe"
  [ -e "$stamp" ] && return 0
  log "building OpenSSL for Windows (several minutes)"
  local src
  src="$(fetch_source openssl)"
  # ccache, where the machine has it, lets a machine that has built this
  # source before (another cache directory, a fresh clone) skip the compiles.
  local cc="$triplet-gcc-posix"
  if command -v ccache >/dev/null; then cc="ccache $cc"; fi
  (
    cd "$src"
    CC="$cc" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres" \
      ./Configure "${openssl_options[@]}" --prefix="$cache/prefix" --libdir=lib >/dev/null
    make -j"$jobs" build_libs >build.log 2>&1 || { tail -50 build.log >&2; exit 1; }
    make install_dev >install.log 2>&1 || { tail -50 install.log >&2; exit 1; }
  )
  rm -rf "$(dirname "$src")"
  touch "$stamp"
}

# The Windows build sees the Boost headers through a directory that holds
# nothing else, so that no Linux system header is found beside them.
link_boost() {
  mkdir -p "$cache/boost/include"
  ln -sfn /usr/include/boost "$cache/boost/include/boost"
}

install_packages
ensure_deb_src
$SUDO mkdir -p "$cache"
[ -w "$cache" ] || $SUDO chown "$(id -u):$(id -g)" "$cache"
mkdir -p "$cache/stamps" "$cache/work" "$cache/prefix"
# One run at a time builds into the cache; a second one waits for it.
exec 9>"$cache/.lock"
flock 9
link_boost
build_yaml_cpp
build_googletest
build_openssl
rm -rf "$cache/work"/*
