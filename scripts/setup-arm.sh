#!/usr/bin/env bash
# Installs what the 32-bit ARM target (armhf) needs on top of scripts/setup.sh:
# the cross compiler, qemu-user to run the target's programs on this machine,
# and the armhf -dev packages of every library the build links.
# Idempotent: when everything is present it only checks and returns.
# (No gcc-multilib/g++-multilib: they conflict with the cross compiler.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

tools=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user file)
target_libraries=(
  libjsoncpp-dev libboost-dev libboost-date-time-dev libmodbus-dev
  libsqlite3-dev libmosquitto-dev libssl-dev libcpp-httplib-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${tools[@]}"; do
  installed "$package" || missing+=("$package")
done
for package in "${target_libraries[@]}"; do
  installed "$package:armhf" || missing+=("$package:armhf")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup-arm: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
