#!/usr/bin/env bash
# Builds halbek into the given build directory (default: build) with any extra
# CMake arguments; the programs and the default site land in <build>/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
