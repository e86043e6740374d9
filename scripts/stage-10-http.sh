# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, build_host: from test.sh
# HTTP stage of test.sh (sourced): the end-to-end tests through BusyBox httpd,
# lighttpd and mini_httpd, the demo's own test, the load run and the short soak
# run. They need busybox, curl and the two servers, which the host build does
# without: it leaves these tests out when busybox or curl is missing, and a
# server's cases when that server is, so this stage installs them all and runs
# them. The tests start each server themselves; none runs as a system service.

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux busybox curl lighttpd mini-httpd

stage "HTTP end-to-end tests, demo, load and soak (BusyBox httpd, lighttpd, mini_httpd in the device sandbox)"
build_host
ctest --test-dir build/host --output-on-failure -j "$jobs" -L '^(http|load|soak)$'
