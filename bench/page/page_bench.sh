#!/usr/bin/env bash
# page_bench.sh [--runs N] [--browsers chromium,firefox] [--sizes 2000,10000]
#
# The control page's own time over a full card's answers, in headless
# Chromium and Firefox ESR measured the same way (page_bench.py says what
# and how), against the browser tests' stand-in device on 127.0.0.1.
# Installs what it needs when run as root (else names it), and the test-only
# npm packages (puppeteer-core, pinned in tests/web/package-lock.json) that
# drive Firefox; prints the figures and the load average; never fails on
# them.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$source_dir"

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
need_packages chromium chromium-driver python3-selenium firefox-esr
command -v node >/dev/null || need_packages nodejs
command -v npm >/dev/null || need_packages npm
[ -f tests/web/node_modules/puppeteer-core/package.json ] ||
    (cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
exec /usr/bin/python3 bench/page/page_bench.py "$@"
