# shellcheck shell=bash
# need_packages [apt-get option...] package...
# Sourced by test.sh and the benchmark scripts: installs the Debian packages
# that are missing when run as root (apt-get update first), otherwise prints
# the command that installs them and exits.
need_packages() {
    local options=() missing=()
    while [[ ${1-} == -* ]]; do
        options+=("$1")
        shift
    done
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "== installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${options[@]}" "${missing[@]}"
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${options[*]} ${missing[*]}" >&2
        exit 1
    fi
}
