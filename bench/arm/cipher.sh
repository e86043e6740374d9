#!/usr/bin/env bash
# ARM instructions per byte of this library's AES beside mbed TLS's
# table-driven C (the peer of the target) and OpenSSL's ARMv4 assembly, all
# built for the device and counted under qemu-arm (counter.sh): single blocks
# (one AES_Encrypt/AES_Decrypt call per block) and CBC, CFB and OFB messages,
# 8 KiB each, both directions, AES-128 and AES-256. Key set-up and table
# generation are not counted. Prints counts and ratios; never passes or fails.
#
#   bench/arm/cipher.sh [bytes, default 8192]
#
# This library is built twice with the toolchain file's processor flags, at
# -O2 (RelWithDebInfo) and at -Os (MinSizeRel); the peers are Debian's armhf
# builds (bench/setup.sh unpacks them): mbed TLS 2.28 at -O2 for ARMv7-A
# Thumb-2, OpenSSL with OPENSSL_armcap=0, which keeps it on its integer
# assembly (no NEON bit-slicing), the closest match to a table-driven C path.
# Builds: build/arm-bench-O2, build/arm-bench-Os; counts in build/arm-bench-counts.
set -euo pipefail
cd "$(dirname "$0")/../.."

bytes=${1:-8192}
bench/setup.sh >/dev/null
# shellcheck source=bench/arm/counter.sh
source bench/arm/counter.sh
# shellcheck source=bench/arm/builds.sh
source bench/arm/builds.sh
counter_setup build/arm-bench-counts

for level in O2 Os; do
    echo "-- building this library and the driver at -$level" >&2
    arm_bench_build "$level" cipher_icount
done
flags=$(sed -n 's/^RECORDER_ARM_CPU_FLAGS:STRING=//p' build/arm-bench-O2/CMakeCache.txt)

# per_byte DRIVER IMPL OP BITS: instructions per byte of one workload. The
# driver also checks the workload's bytes against this library's; when they
# differ, the script stops (set -e does not reach into the command
# substitution that calls this, so the exit is explicit).
per_byte() {
    local out=build/arm-bench-counts/run.count
    rm -f "$out"
    OPENSSL_armcap=0 count_region "$out" "$1" measured_run measured_run_done "$1" "$2" "$3" "$4" "$bytes" >/dev/null || exit 1
    awk -v n="$bytes" '{ printf "%.2f", $4 / n }' "$out"
}

echo
echo "ARM instructions per byte, $bytes-byte runs; flags: $flags"
printf '%-10s %-7s %8s %8s %8s %8s %9s %9s %9s %9s\n' operation key "ours-O2" "ours-Os" mbedtls openssl \
    "O2/mbed" "Os/mbed" "O2/ossl" "Os/ossl"
for op in block-enc block-dec cbc-enc cbc-dec cfb-enc cfb-dec ofb-enc ofb-dec; do
    for bits in 128 256; do
        o2=$(per_byte build/arm-bench-O2/bench/cipher/cipher_icount ours "$op" "$bits")
        os=$(per_byte build/arm-bench-Os/bench/cipher/cipher_icount ours "$op" "$bits")
        mbed=$(per_byte build/arm-bench-O2/bench/cipher/cipher_icount mbedtls "$op" "$bits")
        ossl=$(per_byte build/arm-bench-O2/bench/cipher/cipher_icount openssl "$op" "$bits")
        awk -v op="$op" -v bits="$bits" -v a="$o2" -v s="$os" -v m="$mbed" -v o="$ossl" \
            'BEGIN { printf "%-10s aes%-4s %8s %8s %8s %8s %9.2f %9.2f %9.2f %9.2f\n", op, bits, a, s, m, o, a / m, s / m, a / o, s / o }'
    done
done
echo "targets: ours/mbed <= 0.80 and ours/openssl <= 1.00 in every row, at both levels"
text() { arm-linux-gnueabihf-size -t "build/arm-bench-$1/cipher/libcipher.a" | awk 'END { print $1 }'; }
echo "code of the cipher library (text bytes): -O2 $(text O2), -Os $(text Os)"
