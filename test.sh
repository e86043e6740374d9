#!/usr/bin/env bash
# Builds everything and runs every test. Run as root on a fresh Debian 12
# machine it first installs the packages it needs; otherwise it names them.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)
packages=(g++ cmake make libgtest-dev libgmock-dev libssl-dev util-linux)

need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "== installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

stage() { echo; echo "== $*"; }

host_tests() {
    stage "host build and tests"
    cmake -S . -B build/host -DRECORDER_WERROR=ON
    cmake --build build/host -j "$jobs"
    ctest --test-dir build/host --output-on-failure -j "$jobs"
}

need_packages "${packages[@]}"
host_tests
