#!/bin/sh
# Makes the Debian package of tavex (CPack, cmake/TavexPackage.cmake) for
# this machine's processor or, with the cross toolchain of
# ./scripts/cross.sh, for an arm board:
#   ./scripts/package.sh            this machine's (amd64 here)
#   ./scripts/package.sh arm64      a board on a 64-bit OS
#   ./scripts/package.sh armhf      a board on a 32-bit OS
# It installs what building and packaging need (./scripts/install-deps.sh
# package), builds the program without its tests in
# build-package-RELEASE-ARCH/ (RELEASE this machine's Debian release:
# bookworm, trixie) and leaves the package there as
# tavex_VERSION-1~debN_ARCH.deb (N: 12, 13). Its Depends are the runtime
# library packages of this machine's release: build on the board's release
# (./scripts/distro.sh RELEASE run ./scripts/package.sh ARCH builds in a
# root of it). On the board:
#   sudo apt install ./tavex_VERSION-1~debN_ARCH.deb
# TAVEX_PACKAGE_MAINTAINER="Name <address>" puts your name in its
# Maintainer field and changelog.
set -eu
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [amd64|arm64|armhf]" >&2; exit 2; }
NATIVE=$(dpkg --print-architecture)
ARCH=${1:-$NATIVE}
case "$ARCH" in amd64|arm64|armhf) ;; *) usage ;; esac
[ $# -le 1 ] || usage

RELEASE=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
DIR=build-package-${RELEASE:-unknown}-$ARCH
./scripts/install-deps.sh package
if [ "$ARCH" = "$NATIVE" ]; then
    BUILD_DIR=$DIR TAVEX_TESTS=OFF TAVEX_BENCH=OFF ./scripts/build.sh
else
    # cross.sh builds into BUILD_DIR-ARCH.
    BUILD_DIR=${DIR%-"$ARCH"} TAVEX_TESTS=OFF ./scripts/cross.sh "$ARCH" build
fi
if [ -n "${TAVEX_PACKAGE_MAINTAINER:-}" ]; then
    cmake "-DTAVEX_PACKAGE_MAINTAINER=$TAVEX_PACKAGE_MAINTAINER" "$DIR" >/dev/null
fi
rm -f "$DIR"/tavex_*.deb
(cd "$DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$DIR"/tavex_*_"$ARCH".deb)
echo "package: $deb"
dpkg-deb -f "$deb" Depends
