#!/bin/sh
# Builds tavex for a small arm board on this machine, and runs its tests
# under qemu-user:
#   ./scripts/cross.sh arm64|armhf        installs what is missing, builds the
#                                         program, tests and test receiver
#                                         module into build-ARCH/
#   ./scripts/cross.sh arm64|armhf test   that, then the tests under qemu
#   ./scripts/cross.sh arm64|armhf unit   that, then the C++ tests and the
#                                         32-bit ones only
# Run on the board itself, the same commands build natively there (no
# emulator). Extra arguments after test/unit go to ctest (e.g. -R adsb).
# TAVEX_JOBS sets the compile jobs (3 by default), TAVEX_UNITY=OFF compiles
# file by file (1 GB boards), BUILD_DIR names another build folder and
# TAVEX_TESTS=OFF builds the program without its tests (scripts/package.sh).
set -eu
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 arm64|armhf [build|test|unit] [ctest arguments]" >&2; exit 2; }
[ $# -ge 1 ] || usage
ARCH=$1; shift
case "$ARCH" in
    arm64) TRIPLE=aarch64-linux-gnu ;;
    armhf) TRIPLE=arm-linux-gnueabihf ;;
    *) usage ;;
esac
STEP=${1:-build}
[ $# -ge 1 ] && shift
case "$STEP" in build|test|unit) ;; *) usage ;; esac

# build-ARCH; beside another release's build of the same tree (BUILD_DIR
# set, as ./scripts/distro.sh does), BUILD_DIR-ARCH.
BUILD_DIR=${BUILD_DIR:-build}-$ARCH
JOBS=${TAVEX_JOBS:-3}
# On the board itself (its packages, not its kernel, say which: a 32-bit
# OS often runs on a 64-bit kernel) the build is a native one.
NATIVE=no
[ "$(dpkg --print-architecture)" = "$ARCH" ] && NATIVE=yes

# What the tests and the build itself run on the build machine; without
# the tests (a package build) what the build needs.
DEPS=test
if [ "${TAVEX_TESTS:-ON}" = OFF ]; then DEPS=package; fi
./scripts/install-deps.sh $DEPS

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if [ $NATIVE = no ]; then
    # Some of the board's -dev packages cannot sit beside this machine's:
    # Debian 12's libsoapysdr-dev (their CMake files differ), Debian 13's
    # libarchive-dev (it needs libext2fs-dev, of one processor at a time),
    # libcurl4-openssl-dev and libzmq3-dev (theirs or their dependencies'
    # manual pages differ between processors). Those are unpacked into the
    # build folder instead, their pkg-config files pointing there and their
    # library links at the board's library, which is installed.
    APART="libsoapysdr-dev libarchive-dev libcurl4-openssl-dev libzmq3-dev"
    # The libraries of the board's processor beside this machine's
    # (multiarch): every other -dev package of the list that is built per
    # processor, and the cross compiler and emulator. Header-only packages
    # and the engine's source (duktape-dev) serve every processor as they are.
    PKGS="crossbuild-essential-$ARCH qemu-user-static"
    for p in $(./scripts/install-deps.sh --list $DEPS); do
        case " $APART " in *" $p "*) continue ;; esac
        case "$p" in
            duktape-dev|nlohmann-json3-dev|libcxxopts-dev|libeigen3-dev) ;;
            lib*-dev) PKGS="$PKGS $p:$ARCH" ;;
        esac
    done
    # The frozen clock that satellite tests preload into the program.
    if [ $DEPS = test ]; then PKGS="$PKGS libfaketime:$ARCH"; fi
    if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
        $SUDO dpkg --add-architecture "$ARCH"
        $SUDO apt-get update -qq
    fi
    deps=$PWD/$BUILD_DIR/cross-deps
    if [ "$(cat "$deps/apart" 2>/dev/null)" != "$APART" ]; then
        rm -rf "$deps"
        mkdir -p "$deps/deb"
        for p in $APART; do
            (cd "$deps/deb" && apt-get download -qq -o APT::Sandbox::User=root "$p:$ARCH")
        done
        # The library packages each one pins to its own version.
        for d in "$deps"/deb/*.deb; do
            dpkg-deb -f "$d" Depends | tr ',' '\n' | sed -n 's/^ *\([^ ]*\) *(= .*/\1/p' >> "$deps/runtime"
            dpkg-deb -x "$d" "$deps/root"
        done
        rm -rf "$deps/deb"
        # Library links to the board's libraries; pkg-config files pointing
        # into the unpacked folder, without the private requirements of a
        # static link (their packages are not installed).
        for l in "$deps/root/usr/lib/$TRIPLE"/*.so; do
            t=$(readlink "$l")
            case "$t" in /*) ;; *) t=/usr/lib/$TRIPLE/$t ;; esac
            ln -sfn "$t" "$l"
        done
        mkdir -p "$deps/pkgconfig"
        for pc in "$deps/root/usr/lib/$TRIPLE/pkgconfig"/*.pc; do
            sed -e "s|=/usr/|=$deps/root/usr/|; s|=/usr\$|=$deps/root/usr|" -e '/^Requires.private:/d' "$pc" \
                > "$deps/pkgconfig/${pc##*/}"
        done
        echo "$APART" > "$deps/apart"
    fi
    for p in $(cat "$deps/runtime"); do PKGS="$PKGS $p:$ARCH"; done
    missing=""
    for p in $PKGS; do installed "$p" || missing="$missing $p"; done
    if [ -n "$missing" ]; then
        echo "Installing:$missing"
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
    fi
    TOOLCHAIN="-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-$ARCH.cmake"
else
    TOOLCHAIN=""
fi

# No benchmarks: timings under an emulator say nothing of the board.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} $TOOLCHAIN \
    -DTAVEX_TESTS=${TAVEX_TESTS:-ON} -DTAVEX_BENCH=OFF ${TAVEX_UNITY:+-DTAVEX_UNITY=$TAVEX_UNITY} >/dev/null
ninja -C "$BUILD_DIR" -j"$JOBS"

[ "$STEP" = build ] && exit 0
# Under qemu every program runs several times slower: the tests' time bounds
# widen (tests/tavexrun.py) and their time-outs are longer.
run() { ctest --test-dir "$BUILD_DIR" -j"$JOBS" --output-on-failure --timeout 1200 "$@"; }
if [ "$STEP" = unit ]; then
    # The C++ tests (the script tests are named py_*), then the script tests
    # of 32-bit sizes, offsets, counters and times (labelled bits32): both
    # run, a failure of the first too, and the end says which failed.
    failed=""
    run -E '^py_' "$@" || failed="the C++ tests"
    run -R '^py_' -L bits32 "$@" || failed="${failed:+$failed and }the 32-bit script tests"
    if [ -n "$failed" ]; then
        echo "cross: $ARCH: $failed failed" >&2
        exit 1
    fi
else
    run -LE long "$@"
fi
