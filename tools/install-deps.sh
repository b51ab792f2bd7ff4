#!/usr/bin/env bash
# Installs what building and testing vorna_sdk needs on a fresh Debian machine:
# system packages (only when missing) and the Python test tools.
set -euo pipefail

apt_packages=(
  g++ cmake pkg-config
  libasio-dev libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libdbus-1-dev dbus-daemon
  libfmt-dev libssl-dev libgtest-dev
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check -r "$(dirname "$0")/requirements-test.txt"
