#!/usr/bin/env bash
# Sets up and builds halbek, installs it with the bundled default site into
# ~/halbek (or $HALBEK_PREFIX) and starts the console server there:
# http://127.0.0.1:8080/ (stop it with Ctrl+C). The installation is the one to
# edit: its halbek.ini, htdocs/ and access.log. Running this again updates the
# programs and the files you have not edited, and keeps the ones you have.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${HALBEK_PREFIX:-$HOME/halbek}
scripts/setup.sh
# Only the two programs and their site: the tests are built by scripts/test.sh.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target halbek halbeksvc stage_site
installed=$(cmake --install build --prefix "$prefix")
grep -v '^-- \(Install configuration\|Installing\|Up-to-date\)' <<<"$installed" || true
echo "Serving the installation in $prefix"
echo "For HTTPS, make a test certificate, then uncomment the HTTPS block at the end of $prefix/halbek.ini:"
echo "  mkdir -p $prefix/certs && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout $prefix/certs/site.key -out $prefix/certs/site.crt && chmod 600 $prefix/certs/site.key"
exec "$prefix/halbek"
