#!/usr/bin/env bash
# Installs the Debian packages the Linux build and tests need, if missing.
set -euo pipefail
pkgs=(cmake g++ ninja-build ccache pkg-config libboost1.81-dev libboost-json1.81-dev
      libyaml-cpp-dev libssl-dev libgtest-dev libgmock-dev curl ca-certificates openssl
      python3 "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
