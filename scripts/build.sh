#!/bin/sh
# Configures tavex in build/ and builds the given targets (all when none):
#   ./scripts/build.sh            program, tests and benchmarks
#   ./scripts/build.sh tavex      the program alone
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Paths relative to the checkout, so every clone shares the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug info names the build folder; without this, ccache hashes that folder
# and a second clone gets no hits.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
ninja -C "$BUILD_DIR" "$@"
