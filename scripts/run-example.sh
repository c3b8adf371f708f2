#!/bin/sh
# Installs what is missing, builds, and runs tavex on the bundled example.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh tavex
cd examples && exec ../build/app/tavex -f boot.js
