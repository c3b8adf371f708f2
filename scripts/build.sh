#!/bin/sh
# Configures tavex in build/ and builds the given targets (all when none):
#   ./scripts/build.sh            program, tests and benchmarks
#   ./scripts/build.sh tavex      the program alone
# TAVEX_TESTS=ON|OFF and TAVEX_BENCH=ON|OFF put the tests and benchmarks in
# or out of the configuration (a new one has them; their packages come from
# ./scripts/install-deps.sh test). TAVEX_UNITY=OFF compiles the libraries
# file by file instead of in batches: quicker rebuilds of one edited file.
# TAVEX_JOBS sets the compile jobs (Ninja's default otherwise).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    ${TAVEX_TESTS:+-DTAVEX_TESTS=$TAVEX_TESTS} ${TAVEX_BENCH:+-DTAVEX_BENCH=$TAVEX_BENCH} \
    ${TAVEX_UNITY:+-DTAVEX_UNITY=$TAVEX_UNITY} >/dev/null
ninja -C "$BUILD_DIR" ${TAVEX_JOBS:+-j"$TAVEX_JOBS"} "$@"
