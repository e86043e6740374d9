#!/usr/bin/env bash
# demo_test.sh SOURCE_DIR BUILD_DIR
#
# The one-command demo (emulation/demo/run-demo) on a finished build tree: it
# comes up, serves the control page at /, answers its own curl lines, and Ctrl-C leaves nothing behind (no
# process of its sandbox, so no queue and no mount either; no state folder;
# the port free again). A taken port, a missing program and a bad port number
# each end it at once with a message that says so.
set -uo pipefail

source_dir=$1
build_dir=$2
demo=$source_dir/emulation/demo/run-demo
work=$(mktemp -d)
failures=0
demo_pid=
blocker_pid=

cleanup() {
    [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null
    [ -n "$blocker_pid" ] && kill -TERM "$blocker_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

check() {  # check DESCRIPTION EXPECTED ACTUAL
    if [ "$2" == "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1"
        echo "  expected: $(printf '%q' "$2")"
        echo "  actual:   $(printf '%q' "$3")"
        failures=$((failures + 1))
    fi
}

free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        if ! timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    echo "no free port found" >&2
    exit 1
}

# Runs the demo with a time limit; prints its status and output.
run_briefly() {
    local status=0 output
    output=$(timeout 20 "$demo" --build-dir "$build_dir" --no-build "$@" 2>&1) || status=$?
    echo "$status"
    echo "$output"
}

# --- the demo comes up, serves, and goes without a trace ---------------------
port=$(free_port)
key=T3stKey
# Its own process group, as a terminal gives it: Ctrl-C reaches every member.
: >"$work/demo.out"
setsid "$demo" --build-dir "$build_dir" --no-build --port "$port" --key "$key" >"$work/demo.out" 2>&1 &
demo_pid=$!
for _ in $(seq 300); do
    grep -q '^Ctrl-C stops everything' "$work/demo.out" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^Ctrl-C stops everything' "$work/demo.out"; then
    echo "FAILED: the demo did not come up:"
    cat "$work/demo.out"
    exit 1
fi
check "the demo key is printed" "Demo key: $key" "$(grep '^Demo key:' "$work/demo.out")"
check "the control page's URL comes first" "Control page: http://127.0.0.1:$port/   (key below)" \
    "$(head -n 1 "$work/demo.out")"
check "the control page is served at /" "$(cat "$source_dir/web/index.html")" \
    "$(curl -s --noproxy '*' "http://127.0.0.1:$port/")"

# Every curl line it printed runs as printed.
mapfile -t lines < <(grep "^  curl " "$work/demo.out")
check "a curl line for each command" 8 "${#lines[@]}"
for line in "${lines[@]}"; do
    out=$(cd "$work" && timeout 15 bash -c "${line#  }" 2>&1)
    case $line in
    *key=wrong*) check "$line" 3 "${out: -1}" ;;
    *linkcycle*) check "$line" $'HTTP/1.1 200 OK\r' "${out%%$'\n'*}" ;;
    *) check "$line" 0 "${out: -1}" ;;
    esac
done

# No slot of the key file is empty, so the empty key is refused; the file is
# renamed into place, leaving nothing beside it.
out=$(curl -s --noproxy '*' "http://127.0.0.1:$port/cgi-bin/cardkeep?key=&get_filelist=true")
check "the empty key is refused" 3 "${out: -1}"
demo_state=$(sed -n 's/^Logs: *\([^ ]*\)\/requests\.log.*$/\1/p' "$work/demo.out")
check "the key file is in place, nothing beside it" "Info.bin" \
    "$(cd "$demo_state/tmp" 2>/dev/null && ls -d Info.bin*)"

# child_of PARENT NAME: the pid of PARENT's child called NAME.
child_of() {
    local dir stat fields
    for dir in /proc/[0-9]*; do
        stat=$(cat "$dir/stat" 2>/dev/null) || continue
        read -ra fields <<<"${stat##*) }"  # state, ppid, ...
        [ "${fields[1]}" == "$1" ] && [ "$(cat "$dir/comm" 2>/dev/null)" == "$2" ] && echo "${dir#/proc/}"
    done
}
# The sandbox's processes: those sharing its PID namespace.
devbox_pid=$(child_of "$demo_pid" devbox)
init_pid=$(child_of "$devbox_pid" devbox)
namespace=$(readlink "/proc/$init_pid/ns/pid")
# Each as "pid start-time": a namespace's id, and a pid, may be given again
# once the sandbox is gone, so only the same process counts as left over.
identity() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return
    read -ra fields <<<"${stat##*) }"
    echo "$1 ${fields[19]}"  # field 22 of stat: start time
}
members() {
    for dir in /proc/[0-9]*; do
        [ "$(readlink "$dir/ns/pid" 2>/dev/null)" == "$namespace" ] && identity "${dir#/proc/}"
    done
}
still_running() {  # the processes of the list given on stdin that still exist
    local pid start
    while read -r pid start; do
        [ "$(identity "$pid")" == "$pid $start" ] && echo "$pid"
    done
}
sandbox=$(members)
count=$(echo "$sandbox" | grep -c .)
if [ "$count" -lt 4 ]; then  # init, simulator, httpd, hostapd, the waiting command
    echo "FAILED: only $count processes found in the demo's sandbox"
    failures=$((failures + 1))
fi
state=$(sed -n 's/^Card: *\(.*\)\/mmc .*/\1/p' "$work/demo.out")

kill -INT -- "-$demo_pid"
status=0
timeout 15 tail --pid="$demo_pid" -f /dev/null || status=$?
check "Ctrl-C ends the demo within seconds" 0 "$status"
wait "$demo_pid"
check "exit status after Ctrl-C" 0 "$?"
demo_pid=
check "no process of the sandbox is left" "" "$(still_running <<<"$sandbox")"
check "the state folder is removed" "" "$(ls -d "$state" 2>/dev/null)"
check "the port is free again" 7 "$(curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/"; echo $?)"
check "a goodbye line" "Stopped: web server, recorder simulator and hostapd ended with the sandbox; state removed." \
    "$(tail -n 1 "$work/demo.out")"

# --- bad input: a clear message at once -------------------------------------
port=$(free_port)
mkdir -p "$work/www"
busybox httpd -f -p "127.0.0.1:$port" -h "$work/www" &
blocker_pid=$!
for _ in $(seq 50); do
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
    sleep 0.1
done
mapfile -t result < <(run_briefly --port "$port")
check "port in use: status" 1 "${result[0]}"
check "port in use: message" "run-demo: port $port on 127.0.0.1 is in use; pick another with --port" "${result[*]:1}"
kill -TERM "$blocker_pid"
wait "$blocker_pid" 2>/dev/null
blocker_pid=

mkdir -p "$work/empty-build"
mapfile -t result < <(timeout 20 "$demo" --build-dir "$work/empty-build" --no-build 2>&1; echo "status $?")
check "missing program: message" \
    "run-demo: $work/empty-build/cardkeep/cardkeep is missing (build it, or drop --no-build)" "${result[0]}"
check "missing program: status" "status 1" "${result[1]}"

mapfile -t result < <(run_briefly --port 70000)
check "bad port: status" 2 "${result[0]}"
check "bad port: message" "run-demo: --port needs a number from 1 to 65535, not '70000'" "${result[1]}"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
