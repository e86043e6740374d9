# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage: from test.sh
# Fuzz stage of test.sh (sourced): the libFuzzer targets of fuzz/, built with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer, each run over
# its committed seeds plus new inputs for a bounded time (RECORDER_FUZZ_SECONDS,
# default 20 per target). Long campaigns: fuzz/run_campaign.sh.

need_packages cmake make clang libclang-rt-14-dev libssl-dev

stage "fuzz targets (libFuzzer, ASan + UBSan), ${RECORDER_FUZZ_SECONDS:-20} s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DRECORDER_SANITIZE=ON -DRECORDER_BUILD_FUZZ=ON \
    -DBUILD_TESTING=OFF -DRECORDER_BUILD_DEVICE=OFF -DRECORDER_WERROR=ON
cmake --build build/fuzz -j "$jobs"
fuzz/run_campaign.sh --build build/fuzz --seconds "${RECORDER_FUZZ_SECONDS:-20}"
