# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, wanted: from test.sh
# Board stage of test.sh (sourced): the shipped programs on a booted ARM
# board. The ARM build (build/arm, as the arm stage configures it) also makes
# the board: Debian's armhf kernel and busybox-static, downloaded and
# unpacked into build/arm/board-packages (emulation/board/fetch-packages;
# nothing armhf is installed here), an initramfs with the static release
# programs (scripts/release armv7 armv5te) and no C library, and a FAT card; then the tests labelled board boot it under
# qemu-system-arm and query it over HTTP (tests/board). The boot times are
# printed at the end.

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux curl chromium chromium-driver python3-selenium
need_packages --no-install-recommends g++-arm-linux-gnueabihf libc6-dev-armhf-cross g++-arm-linux-gnueabi qemu-user \
    qemu-system-arm dosfstools mtools cpio

stage "the booted board: ARM kernel, BusyBox, FAT card (qemu-system-arm)"
emulation/board/fetch-packages build/arm/board-packages
# The board serves the release programs (made already when the release stage ran).
scripts/release armv7 armv5te
cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake \
    -DRECORDER_WERROR=ON -DRECORDER_BUILD_DEVICE=OFF -DRECORDER_BUILD_BOARD=ON
cmake --build build/arm -j "$jobs" --target board_image board_test_card
# One test at a time: they share the board.
board_status=0
ctest --test-dir build/arm --output-on-failure -L '^board$' || board_status=$?
for boot_log in build/arm/tests/board/run*/boot.log build/arm/tests/board/run*/report-*.txt; do
    [ -e "$boot_log" ] && sed "s|^|$(basename "$(dirname "$boot_log")"): |" "$boot_log"
done
[ "$board_status" -eq 0 ]
