#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the worker pool and
# queue under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

jobs=$(nproc)
status=0

echo "== plain build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs" || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DHALBEK_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E browser || status=1

echo "== ThreadSanitizer: worker pool and queue"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALBEK_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target pool_test halbek halbeksvc stage_site
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -L tsan || status=1

exit $status
