# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, build_host: from test.sh
# Valgrind stage of test.sh (sourced): every end-to-end scenario of both
# programs (plain build, as shipped) once more with each program run under
# memcheck, through the harness's RECORDER_EMULATOR prefix. Any invalid read
# or write, use of uninitialised memory or definite leak makes the program
# exit 1 instead of its own status, which fails the scenario; the reports
# are kept in build/host/valgrind/ and printed here.

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux valgrind

stage "end-to-end scenarios under valgrind memcheck"
build_host
valgrind_logs="$PWD/build/host/valgrind"
rm -rf "$valgrind_logs"
# Sandboxed runs as an ordinary user write their reports here too.
mkdir -m 1777 -p "$valgrind_logs"
valgrind_status=0
RECORDER_EMULATOR="$PWD/scripts/valgrind-memcheck.sh $valgrind_logs" ctest --test-dir build/host --output-on-failure -j "$jobs" \
    -L '^e2e$' || valgrind_status=$?
for report in "$valgrind_logs"/memcheck.*; do
    if [ -s "$report" ]; then
        echo "== $report"
        cat "$report"
        valgrind_status=1
    fi
done
[ "$valgrind_status" -eq 0 ] || { echo "valgrind stage failed" >&2; exit 1; }
