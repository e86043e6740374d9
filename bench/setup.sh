#!/usr/bin/env bash
# Installs what the benchmarks need, as test.sh does for the tests. Run as
# root; otherwise it prints the commands to run.
#
#   bench/setup.sh
#
# - the host benchmarks (-DRECORDER_BUILD_BENCH=ON, callgrind.sh,
#   size_report.sh): Google Benchmark, mbed TLS, OpenSSL, hyperfine, valgrind;
# - the instruction counts on ARM (bench/arm/): the cross compiler, qemu-user
#   (without the binfmt registration its recommends would add), and the
#   device-side peers, Debian's armhf builds of mbed TLS and OpenSSL (static
#   libraries and headers) and of BusyBox. Those are unpacked into
#   build/armhf-peers, not installed: apt learns the armhf architecture only
#   to download them.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/packages.sh
source scripts/packages.sh

need_packages g++ cmake make libbenchmark-dev libmbedtls-dev libssl-dev hyperfine valgrind
need_packages --no-install-recommends g++-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user libgtest-dev

peers=build/armhf-peers
armhf_packages=(libmbedtls-dev libssl-dev busybox-static)
if [ -e "$peers/.complete" ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "The ARM peers are missing. As root, run bench/setup.sh, or:" >&2
    echo "  dpkg --add-architecture armhf && apt-get update" >&2
    echo "  apt-get download ${armhf_packages[*]/%/:armhf}   # then dpkg -x each into $peers" >&2
    exit 1
fi
unpack_packages armhf "$peers" "${armhf_packages[@]}"
touch "$peers/.complete"
echo "armhf peers unpacked in $peers"
