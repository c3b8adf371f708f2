#!/bin/sh
# Configures tavex in build/ and builds the given targets (all when none):
#   ./scripts/build.sh            program, tests and benchmarks
#   ./scripts/build.sh tavex      the program alone
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
ninja -C "$BUILD_DIR" "$@"
