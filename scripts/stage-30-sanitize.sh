# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage: from test.sh
# Sanitizer stage of test.sh (sourced): the whole build and test suite with
# AddressSanitizer and UndefinedBehaviorSanitizer. Every report ends the
# process that made it (-fno-sanitize-recover=all, ASan's default), so it
# fails its test.

need_packages g++ cmake make libgtest-dev libgmock-dev libssl-dev util-linux

stage "sanitizer build and tests (ASan + UBSan)"
cmake -S . -B build/asan -DRECORDER_SANITIZE=ON -DRECORDER_WERROR=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
