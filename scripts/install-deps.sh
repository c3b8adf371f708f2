#!/bin/sh
# Installs the Debian packages tavex needs. Idempotent: packages already
# present are skipped.
#   ./scripts/install-deps.sh              what building and running the program needs
#   ./scripts/install-deps.sh package      that, and what making its Debian package needs
#   ./scripts/install-deps.sh test         that, and what the tests and benchmarks use
#   ./scripts/install-deps.sh --list [package|test]  prints those packages, installs nothing
#   ./scripts/install-deps.sh --check [package|test] exits 0 when they are all installed
set -eu

BUILD_PKGS="build-essential cmake pkg-config ninja-build ccache
duktape-dev libliquid-dev libfftw3-dev libcivetweb-dev nlohmann-json3-dev libcxxopts-dev libsimpleini-dev
librtlsdr-dev libsoapysdr-dev soapysdr-tools soapysdr-module-rtlsdr libsndfile1-dev libcurl4-openssl-dev libssh2-1-dev libsqlite3-dev
libarchive-dev libhidapi-dev libusb-1.0-0-dev libzmq3-dev libmosquitto-dev libeigen3-dev"

# CPack's Debian generator: dpkg-shlibdeps (dpkg-dev) gives the package's
# dependencies, file finds the programs.
PACKAGE_PKGS="dpkg-dev file"

# Test peers, reference decoders, the headless browser and the tools the
# suite drives.
TEST_PKGS="clang libgtest-dev libgmock-dev libbenchmark-dev python3-soapysdr
mosquitto mosquitto-clients python3 python3-pytest python3-numpy python3-scipy python3-zmq python3-soundfile socat sox
direwolf gnuais gpsd-clients python3-sgp4 python3-skyfield python3-ephem faketime wrk iperf3 python3-pil imagemagick
python3-pyftpdlib python3-paramiko openssh-sftp-server sqlite3 openssl curl multimon-ng zip unzip can-utils iproute2
chromium chromium-driver python3-selenium python3-websocket python3-websockets python3-requests civetweb"
# The build-cache test clones the tree; the package test makes the .deb
# (PACKAGE_PKGS), judges it with lintian and installs it in a root that
# debootstrap makes.
TEST_PKGS="$TEST_PKGS git $PACKAGE_PKGS lintian debootstrap"
# systemd-analyze, which checks the shipped service unit; hardening-check
# (devscripts), which checks the package's programs.
TEST_PKGS="$TEST_PKGS systemd devscripts"
# Peers that some releases lack (Debian 13 has no dump1090-mutability): where
# apt has none, the tests and benchmarks that compare with them are skipped.
OPTIONAL_PKGS="dump1090-mutability"

mode=install
OPTIONAL=""
case "${1:-}" in
    --list) mode=list; shift ;;
    --check) mode=check; shift ;;
esac
case "${1:-}" in
    "") PKGS=$BUILD_PKGS ;;
    package) PKGS="$BUILD_PKGS $PACKAGE_PKGS" ;;
    test) PKGS="$BUILD_PKGS $TEST_PKGS"; OPTIONAL=$OPTIONAL_PKGS ;;
    *) echo "usage: $0 [--list|--check] [package|test]" >&2; exit 2 ;;
esac

if [ $mode = list ]; then
    printf '%s\n' $PKGS $OPTIONAL
    exit 0
fi

# Installed for this machine's processor (a cross build's package of another
# processor, of the same name, does not count).
native=$(dpkg --print-architecture)
installed() {
    dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null | grep -Eq "^install ok installed ($native|all)\$"
}
missing=""
for p in $PKGS; do
    installed "$p" || missing="$missing $p"
done
# Whether apt can install p here (its lists read once).
candidate() {
    c=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    [ -n "$c" ] && [ "$c" != "(none)" ]
}

if [ $mode = check ]; then
    # An optional peer that this release lacks does not count as missing.
    for p in $OPTIONAL; do
        installed "$p" || ! candidate "$p" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then exit 1; fi
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
optional=""
for p in $OPTIONAL; do installed "$p" || optional="$optional $p"; done
# apt's lists are fetched when something is to be installed, or when an
# optional peer has no candidate and there are no lists yet: a release that
# lacks the peer costs no fetch on every later run.
update=""
[ -n "$missing" ] && update=yes
if ! ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
    [ -n "$optional" ] && update=yes
fi
for p in $optional; do candidate "$p" || continue; update=yes; done
if [ -n "$update" ]; then
    $SUDO apt-get update -qq
fi
# Said by the run that installs: a set-up that runs this again (distro.sh,
# then test.sh or cross.sh inside) says it once.
for p in $optional; do
    if candidate "$p"; then
        missing="$missing $p"
    elif [ -n "$update" ]; then
        echo "install-deps: $p is not in this Debian release; the tests and benchmarks that compare with it are skipped"
    fi
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
