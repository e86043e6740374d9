# shellcheck shell=bash
# The ARM instruction counter, sourced by the scripts beside it: builds the
# qemu-user plugin (icount_plugin.c), checks it on the loop of known length
# (known_loop.S), and runs ARM programs under qemu-arm with it.
#
# The emulated processor is a Cortex-A7, as on the device: qemu-arm's default
# would offer later extensions (the AES instructions among them) to code
# that looks for them at run time. Dynamic programs find the target's loader
# and C library in the cross compiler's sysroot.

# A script that counts on another processor sets counter_emulator after
# sourcing this file (startup.sh).
counter_emulator=(qemu-arm -cpu cortex-a7 -L /usr/arm-linux-gnueabihf)

# counter_setup WORKDIR: builds the plugin into WORKDIR and checks that it
# counts the known loop exactly; exits on a miscount.
counter_setup() {
    local here out expected got args
    here=$(dirname "${BASH_SOURCE[0]}")
    mkdir -p "$1"
    counter_dir=$(cd "$1" && pwd)
    gcc -O2 -Wall -Wextra -shared -fPIC -o "$counter_dir/icount_plugin.so" "$here/icount_plugin.c"
    arm-linux-gnueabihf-gcc -nostdlib -static -no-pie -o "$counter_dir/known_loop" "$here/known_loop.S"
    out=$counter_dir/known_loop.count
    # One and three arguments: 2 * (argc << 16) + 2 in the region, + 9 in all.
    for args in "" "a b"; do
        rm -f "$out"
        # shellcheck disable=SC2086 # the arguments only set argc
        count_region "$out" "$counter_dir/known_loop" count_start count_stop "$counter_dir/known_loop" $args
        local argc=$(( $(wc -w <<<"$args") + 1 ))
        expected="insns $((2 * (argc << 16) + 9)) region $((2 * (argc << 16) + 2))"
        got=$(cat "$out")
        if [ "$got" != "$expected" ]; then
            echo "the instruction counter is off on the known loop: '$got', expected '$expected'" >&2
            exit 1
        fi
    done
    echo "counter checked: the known loop of $((2 << 16)) and $((6 << 16)) instructions counts exactly" >&2
}

# symbol_addr PROGRAM SYMBOL: the address of SYMBOL in hexadecimal, without
# the Thumb bit.
symbol_addr() {
    local value
    value=$(arm-linux-gnueabihf-nm "$1" | awk -v s="$2" '$3 == s { print $1; exit }')
    [ -n "$value" ] || { echo "no symbol $2 in $1" >&2; exit 1; }
    printf '%x' $((0x$value & ~1))
}

# count_all OUT COMMAND...: runs the ARM COMMAND under the counter; appends
# "insns N" to OUT. Further qemu-arm options may precede the program.
count_all() {
    local out=$1
    shift
    "${counter_emulator[@]}" -plugin "$counter_dir/icount_plugin.so,out=$out" "$@"
}

# count_region OUT PROGRAM START STOP COMMAND...: as count_all, and also
# counts from each entry of the function START to the next entry of STOP
# (symbols of PROGRAM, a static non-PIE program): "insns N region R".
count_region() {
    local out=$1 program=$2 start stop
    start=$(symbol_addr "$program" "$3")
    stop=$(symbol_addr "$program" "$4")
    shift 4
    "${counter_emulator[@]}" -plugin "$counter_dir/icount_plugin.so,out=$out,start=$start,stop=$stop" "$@"
}
