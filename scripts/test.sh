#!/bin/sh
# Installs what is missing, builds, and runs every test. Arguments go to
# ctest (e.g. -R adsb, or -j3 for fewer tests at a time than cores).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
TAVEX_TESTS=ON TAVEX_BENCH=ON ./scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" -j"$(nproc)" --output-on-failure --timeout 600 "$@"
