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

# enable_foreign_packages ARCH: lets apt see Debian's packages of another
# architecture (armhf, armel, arm64: dpkg --add-architecture, then apt-get
# update), once. Only to download them: nothing of that architecture is ever
# installed on this machine. Needs root.
enable_foreign_packages() {
    local arch=$1
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        apt-get update
    fi
}

# unpack_packages ARCH DEST package...
# Downloads Debian's ARCH builds of the packages (apt-get download) and
# unpacks each into DEST (dpkg -x), which is emptied first. Needs root; the
# caller checks.
unpack_packages() {
    local arch=$1 dest=$2 deb
    shift 2
    enable_foreign_packages "$arch"
    rm -rf "$dest"
    mkdir -p "$dest/debs"
    # apt's download user must be able to write there.
    chmod 777 "$dest/debs"
    (cd "$dest/debs" && apt-get download "${@/%/:$arch}")
    for deb in "$dest"/debs/*.deb; do
        dpkg -x "$deb" "$dest"
    done
    rm -rf "$dest/debs"
}
