#!/bin/sh
# Runs a program under valgrind memcheck for the valgrind stage (through the
# test harness's RECORDER_EMULATOR prefix):
#
#   scripts/valgrind-memcheck.sh LOG_DIR PROGRAM [ARGS...]
#
# The program's own exit status, unless memcheck finds an invalid read or
# write, a use of uninitialised memory or a definite leak: then 1, with the
# report in a file of its own under LOG_DIR (programs in different sandboxes
# share process ids, so the name comes from mktemp). LOG_DIR must be
# writable by whoever runs the program. --vgdb=no: no FIFOs in /tmp, which
# the scenarios compare.
set -eu
log_dir=$1
shift
log=$(mktemp -p "$log_dir" memcheck.XXXXXX)
exec valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-origins=yes --vgdb=no --log-file="$log" "$@"
