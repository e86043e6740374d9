#!/usr/bin/env bash
# page_bench.sh [BUILD_DIR] [--runs N]
#
# The control page's own work on a full card in headless Chromium: the list
# shown after its answer, a deletion's update, at full speed and with the
# processor slowed 4x (page_bench.py says what and how). Installs what it
# needs when run as root (else names it), builds the demo's programs in
# BUILD_DIR (default build/host), and prints the figures; never fails on
# them.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$source_dir"

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
need_packages g++ cmake make util-linux busybox chromium chromium-driver python3-selenium

build_dir=build/host
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    build_dir=$1
    shift
fi
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target cardkeep linkcycle devbox devbox_standin recorder_sim -j 2 >/dev/null
exec /usr/bin/python3 bench/page/page_bench.py "$build_dir" "$@"
