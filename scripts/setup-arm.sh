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
  libsqlite3-dev libmosquitto-dev libssl-dev libcpp-httplib-dev libcivetweb-dev
  libgtest-dev libgmock-dev libsystemd-dev libargon2-dev
  # What prometheus-cpp's CMake package needs, and its libraries (below).
  zlib1g-dev libcurl4-openssl-dev
  libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0 libprometheus-cpp-push1.0
)
# Not here: libsnmp-dev and libpq-dev, whose armhf packages cannot be
# installed beside the build machine's own (scripts/test.sh --arm builds
# without the SNMP outlet and the central sink).
# prometheus-cpp-dev cannot be installed for armhf beside the build machine's
# own: each depends on the civetweb program of its architecture, and dpkg
# keeps one of those. Its armhf files (with the libraries its CMake package
# checks for) are unpacked into this folder instead, which the toolchain file
# searches; the headers are the same for every architecture.
unpacked=build-arm-packages
unpacked_packages=(prometheus-cpp-dev libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0
                   libprometheus-cpp-push1.0)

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

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-arm: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The unpacked files are those of the armhf libraries installed now.
version=$(dpkg-query -W -f='${Version}' libprometheus-cpp-core1.0:armhf)
stamp="$unpacked/prometheus-cpp-dev.version"
if ! installed prometheus-cpp-dev:armhf && [ "$(cat "$stamp" 2>/dev/null)" != "$version" ]; then
  echo "setup-arm: unpacking prometheus-cpp-dev:armhf $version into $unpacked/"
  downloads=$(mktemp -d)
  trap 'rm -rf "$downloads"' EXIT
  (cd "$downloads" && apt-get download -qq "${unpacked_packages[@]/%/:armhf=$version}")
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  for deb in "$downloads"/*.deb; do
    dpkg-deb -x "$deb" "$unpacked"
  done
  echo "$version" > "$stamp"
fi
