# Debian packages the build and the tests need; sourced by tools/run and tools/test-all.
# ensure_packages PKG...: installs the missing ones with apt-get when root,
# otherwise prints the apt-get line to run and fails.

VESTRAN_BUILD_PACKAGES="cmake ninja-build g++ make pkg-config libgtest-dev libbenchmark-dev libsystemd-dev \
libcpp-httplib-dev nlohmann-json3-dev libsodium-dev libssl-dev libgensio-dev libwrap0-dev"
VESTRAN_PACKAGE_PACKAGES="help2man dpkg-dev fakeroot lintian systemd adduser"
VESTRAN_WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64"
VESTRAN_TEST_PACKAGES="ser2net clang libclang-rt-14-dev wine wine64 fonts-wine xvfb xdotool socat imagemagick \
python3 python3-serial python3-crcmod python3-xlib python3-pytest x11-utils procps util-linux strace \
faketime chromium chromium-driver python3-selenium python3-prometheus-client python3-requests openssl \
mmdebstrap systemd-container e2fsprogs testssl.sh nftables iproute2"

ensure_packages() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends$missing" >&2
        return 1
    fi
    echo "Installing:$missing"
    apt-get update -q || return 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing || return 1
}
