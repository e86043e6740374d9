# HTTP stage of test.sh (sourced): the end-to-end tests through BusyBox httpd,
# the demo's own test, the load run and the short soak run. They need busybox and curl, which the
# host build does without: it leaves these tests out when either is missing,
# so this stage installs both and runs them.

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux busybox curl

stage "HTTP end-to-end tests, demo, load and soak (BusyBox httpd in the device sandbox)"
build_host
ctest --test-dir build/host --output-on-failure -j "$jobs" -L '^(http|load|soak)$'
