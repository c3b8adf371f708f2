#!/bin/sh
# Makes the Debian package of tavex (CPack, cmake/TavexPackage.cmake) for
# this machine's processor or, with the cross toolchain of
# ./scripts/cross.sh, for an arm board:
#   ./scripts/package.sh            this machine's (amd64 here)
#   ./scripts/package.sh arm64      a board on a 64-bit OS
#   ./scripts/package.sh armhf      a board on a 32-bit OS
# The program is built without its tests in build-package[-ARCH] and the
# package is left there as tavex_VERSION_ARCH.deb. Its Depends are the
# runtime library packages of this machine's Debian release: build on the
# board's release (Debian 12 or 13; ./scripts/distro.sh RELEASE run
# ./scripts/package.sh ARCH builds in a root of it). On the board:
#   sudo apt install ./tavex_VERSION_ARCH.deb
set -eu
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [amd64|arm64|armhf]" >&2; exit 2; }
NATIVE=$(dpkg --print-architecture)
ARCH=${1:-$NATIVE}
case "$ARCH" in amd64|arm64|armhf) ;; *) usage ;; esac
[ $# -le 1 ] || usage

# CPack's Debian packager reads the programs' libraries with dpkg-shlibdeps
# (dpkg-dev) and finds the programs with file.
missing=""
command -v dpkg-shlibdeps >/dev/null 2>&1 || missing="$missing dpkg-dev"
command -v file >/dev/null 2>&1 || missing="$missing file"
if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "Installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# In a root of another release (scripts/distro.sh) a folder of its own.
suffix=${TAVEX_DISTRO:+-$TAVEX_DISTRO}
if [ "$ARCH" = "$NATIVE" ]; then
    DIR=build-package$suffix
    ./scripts/install-deps.sh
    BUILD_DIR=$DIR TAVEX_TESTS=OFF TAVEX_BENCH=OFF ./scripts/build.sh
else
    # cross.sh builds into BUILD_DIR-ARCH.
    DIR=build-package$suffix-$ARCH
    BUILD_DIR=build-package$suffix TAVEX_TESTS=OFF ./scripts/cross.sh "$ARCH" build
fi
rm -f "$DIR"/tavex_*.deb
(cd "$DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$DIR"/tavex_*_"$ARCH".deb)
echo "package: $deb"
dpkg-deb -f "$deb" Depends
