# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, build_host: from test.sh
# Browser stage of test.sh (sourced): the control page (web/) in headless
# Chromium (through WebDriver) and in headless Firefox ESR (through
# tests/web/firefox_bridge.mjs), against the demo device (BusyBox httpd, the
# programs as built, the recorder simulator), with axe-core's accessibility
# check. The host build leaves these tests out while a browser, its driver
# or the npm packages are missing, so this stage installs them and runs the
# tests labelled browser.
# The npm packages (puppeteer-core, axe-core; test-only, versions pinned in
# tests/web/package-lock.json) go to tests/web/node_modules, ignored by git.
# No install script runs and nothing downloads a browser: puppeteer-core
# drives Debian's firefox-esr.
# Each run leaves screenshots at 360 and 1280 pixels in
# build/host/tests/web/screenshots (Firefox's in its firefox/ folder).

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux busybox chromium chromium-driver python3-selenium firefox-esr
# Debian's node and npm, unless the machine has them from elsewhere.
command -v node >/dev/null || need_packages nodejs
command -v npm >/dev/null || need_packages npm

stage "control page in headless Chromium and Firefox (demo device in the sandbox)"
(cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
build_host
ctest --test-dir build/host --output-on-failure -j "$jobs" -L '^browser$'
echo "screenshots: build/host/tests/web/screenshots/page-360.png, page-1280.png (firefox/ beside them)"
