# shellcheck shell=bash
# Sourced by the emulation layer's bash scripts (run-demo, run-board,
# make-image): usage prints the script's opening comment, from its second line
# to the first empty one, without the comment marks, on standard error, and
# exits with status 2 (a bad command line).
usage() {
    sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2
    exit 2
}
