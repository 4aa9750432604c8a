#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
#   scripts/setup.sh --bench   also what the benchmarks' plot needs (gnuplot)
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake g++ make pkg-config ninja-build ccache
  libjsoncpp-dev libboost-dev libboost-date-time-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev libsqlite3-dev sqlite3 libmosquitto-dev
  mosquitto mosquitto-clients openssl
  mbpoll python3-pymodbus python3-serial-asyncio socat
  # Man pages, the Debian package and its checks, the service unit's check.
  pandoc dpkg-dev fakeroot lintian systemd
  # The fuzz targets (scripts/fuzz.sh).
  clang libclang-rt-14-dev
  # The web outlet (its server, its metrics) and the metrics' check in the tests.
  libcivetweb-dev prometheus-cpp-dev prometheus
  # The status page's tests in a headless browser, and a font for its Chinese names.
  chromium fonts-wqy-microhei
  # The SNMP agent and its tests against the system's own agent, trap receiver and tools.
  libsnmp-dev snmpd snmptrapd snmp smitools
  # Webhooks, HTTPS and logins, the service's readiness and watchdog.
  libcurl4-openssl-dev libssl-dev libargon2-dev libsystemd-dev
  # The central store and its tests (a PostgreSQL server started by the tests themselves).
  libpq-dev postgresql
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(gnuplot-nox)
fi

# Installed for this machine: a package installed only for another
# architecture (scripts/setup-arm.sh adds armhf ones) does not count.
native=$(dpkg --print-architecture)
installed() {
  dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -qE "^install ok installed ($native|all)\$"
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: not root and no sudo here; as root, run:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "setup: then run this script again." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
