# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, build_host: from test.sh
# Browser stage of test.sh (sourced): the control page (web/) in headless
# Chromium, driven through WebDriver, against the demo device (BusyBox httpd,
# the programs as built, the recorder simulator). The host build leaves these
# tests out while chromium, chromedriver, python3-selenium or busybox is
# missing, so this stage installs them and runs the tests labelled browser.
# Each run leaves screenshots at 360 and 1280 pixels in
# build/host/tests/web/screenshots.

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux busybox chromium chromium-driver python3-selenium

stage "control page in headless Chromium (demo device in the sandbox)"
build_host
ctest --test-dir build/host --output-on-failure -j "$jobs" -L '^browser$'
echo "screenshots: build/host/tests/web/screenshots/page-360.png, page-1280.png"
