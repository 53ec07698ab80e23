#!/usr/bin/env bash
# Sets up, builds and starts the console server on the bundled default site:
# http://127.0.0.1:8080/ (stop it with Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/bin/halbek
