#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the worker pool and
# queue under ThreadSanitizer, then the Windows build under Wine.
# `scripts/test.sh wine` runs the last pass alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

jobs=$(nproc)
status=0

# The Windows programs, cross-built, with the end-to-end suite run against them
# under Wine in a Wine prefix of the run (created first, removed at the end).
wine_pass() {
  local build_dir=${HALBEK_WIN_BUILD_DIR:-build-win}
  local started=$SECONDS
  echo "== Windows build under Wine"
  # OpenSSL for Windows: built once per machine, then taken from its cache.
  local openssl_dir
  openssl_dir=$(scripts/openssl-win.sh)
  cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DHALBEK_OPENSSL_MINGW_DIR="$openssl_dir" >/dev/null
  cmake --build "$build_dir" -j"$jobs"
  ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" || status=1
  echo "Cases skipped on Windows:"
  grep -ho "^test_[a-z0-9_]* (.*) \.\.\. skipped .*" "$build_dir/Testing/Temporary/LastTest.log" | sort || true
  echo "== Windows build under Wine: $((SECONDS - started)) s"
}

if [[ "${1:-}" == "wine" ]]; then
  wine_pass
  exit $status
fi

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

wine_pass

exit $status
