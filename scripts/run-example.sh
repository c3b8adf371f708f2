#!/bin/sh
# Installs what building and running needs, builds the program and the
# SoapySDR test module of the receiver examples, and runs the bundled example.
set -eu
cd "$(dirname "$0")/.."
export BUILD_DIR="${BUILD_DIR:-build}"
./scripts/install-deps.sh
# Without the test packages the tests are left out of the configuration.
if ! ./scripts/install-deps.sh --check test; then
    export TAVEX_TESTS=OFF TAVEX_BENCH=OFF
fi
./scripts/build.sh tavex soapy_tavextest
bin=$(cd "$BUILD_DIR" && pwd)/app/tavex
cd examples && exec "$bin" -f boot.js
