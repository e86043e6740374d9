#!/usr/bin/env bash
# Instructions per byte of this library's AES and of its peers, counted by
# valgrind's callgrind over a 1 MiB message (repeatable where wall time is
# noisy). Only the function that runs the workload is counted: key set-up
# and table generation are not.
#
#   bench/cipher/callgrind.sh [build-dir] [operations...]
#
# build-dir: a build configured with -DRECORDER_BUILD_BENCH=ON (default
# build/bench). Operations: block-enc block-dec cbc-enc cbc-dec cfb-enc
# cfb-dec ofb-enc ofb-dec (default: all). Needs valgrind.
set -euo pipefail

build=${1:-build/bench}
shift || true
ops=("$@")
[ ${#ops[@]} -gt 0 ] || ops=(block-enc block-dec cbc-enc cbc-dec cfb-enc cfb-dec ofb-enc ofb-dec)
driver=$build/bench/cipher/cipher_icount
[ -x "$driver" ] || { echo "no $driver: configure with -DRECORDER_BUILD_BENCH=ON and build cipher_icount" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

bytes=$((1 << 20))
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Instructions per byte of one workload. OpenSSL is held to its table path
# (no AES-NI, no SSSE3), the peer that matches a device without AES
# instructions.
count() {
    OPENSSL_ia32cap='~0x200020200000000' valgrind --tool=callgrind --callgrind-out-file="$out" \
        --toggle-collect=measured_run "$driver" "$1" "$2" "$3" "$bytes" >/dev/null 2>&1 \
        || { echo "failed: $*" >&2; return 1; }
    awk -v n="$bytes" '/^summary:/ { printf "%.2f", $2 / n }' "$out"
}

printf '%-10s %-7s %8s %8s %8s %10s %10s\n' operation key ours mbedtls openssl /mbedtls /openssl
for op in "${ops[@]}"; do
    for bits in 128 256; do
        ours=$(count ours "$op" "$bits")
        mbed=$(count mbedtls "$op" "$bits")
        ossl=$(count openssl "$op" "$bits")
        awk -v op="$op" -v bits="$bits" -v a="$ours" -v m="$mbed" -v o="$ossl" \
            'BEGIN { printf "%-10s aes%-4s %8s %8s %8s %10.2f %10.2f\n", op, bits, a, m, o, a / m, a / o }'
    done
done
