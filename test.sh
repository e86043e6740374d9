#!/usr/bin/env bash
# Builds everything and runs every test. Run as root on a fresh Debian 12
# machine it first installs the packages it needs; otherwise it names them.
#
# The host build and its tests run first; every further stage (ARM, sanitizers,
# fuzzing, ...) is a file scripts/stage-NN-<name>.sh, sourced in order, which
# may call need_packages and stage. Set ONLY_STAGES="host arm" to run a subset.
# Stages pick their tests by CTest label (README.md, "Tests"), never by test
# name.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# shellcheck source=scripts/packages.sh
source scripts/packages.sh

stage() { echo; echo "== $*"; }

wanted() { [ -z "${ONLY_STAGES:-}" ] || [[ " $ONLY_STAGES " == *" $1 "* ]]; }

# The host build in build/host, which the host stage makes and every stage
# that runs the host's tests or tools makes again (at once when it is there).
build_host() {
    cmake -S . -B build/host -DRECORDER_WERROR=ON
    cmake --build build/host -j "$jobs"
}

if wanted host; then
    need_packages g++ cmake make libgtest-dev libgmock-dev libssl-dev util-linux
    stage "host build and tests"
    build_host
    # Tests that a later stage of this run owns wait for it, so that none runs
    # twice; without that stage they run here, when they were built.
    owned_later=()
    if wanted http; then owned_later+=(http load soak); fi
    if wanted browser; then owned_later+=(browser); fi
    host_selection=()
    if [ ${#owned_later[@]} -gt 0 ]; then
        host_selection=(-LE "^($(IFS='|'; echo "${owned_later[*]}"))\$")
    fi
    ctest --test-dir build/host --output-on-failure -j "$jobs" "${host_selection[@]}"
fi

for file in scripts/stage-*.sh; do
    [ -e "$file" ] || continue
    name=$(basename "$file" .sh)
    name=${name#stage-[0-9][0-9]-}
    wanted "$name" || continue
    # shellcheck source=/dev/null
    source "$file"
done
