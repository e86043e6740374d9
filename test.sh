#!/usr/bin/env bash
# Builds everything and runs every test. Run as root on a fresh Debian 12
# machine it first installs the packages it needs; otherwise it names them.
#
# The host build and its tests run first; every further stage (ARM, sanitizers,
# fuzzing, ...) is a file scripts/stage-NN-<name>.sh, sourced in order, which
# may call need_packages and stage. Set ONLY_STAGES="host arm" to run a subset.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# need_packages [apt-get option...] package...
need_packages() {
    local options=() missing=()
    while [[ ${1-} == -* ]]; do
        options+=("$1")
        shift
    done
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "== installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${options[@]}" "${missing[@]}"
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${options[*]} ${missing[*]}" >&2
        exit 1
    fi
}

stage() { echo; echo "== $*"; }

wanted() { [ -z "${ONLY_STAGES:-}" ] || [[ " $ONLY_STAGES " == *" $1 "* ]]; }

if wanted host; then
    need_packages g++ cmake make libgtest-dev libgmock-dev libssl-dev util-linux
    stage "host build and tests"
    cmake -S . -B build/host -DRECORDER_WERROR=ON
    cmake --build build/host -j "$jobs"
    ctest --test-dir build/host --output-on-failure -j "$jobs"
fi

for file in scripts/stage-*.sh; do
    [ -e "$file" ] || continue
    name=$(basename "$file" .sh)
    name=${name#stage-[0-9][0-9]-}
    wanted "$name" || continue
    # shellcheck source=/dev/null
    source "$file"
done
