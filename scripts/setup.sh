#!/usr/bin/env bash
# Installs what halbek needs to build (and, with --test, to run its tests) on a
# Debian machine. Packages already present are not fetched again.
set -euo pipefail

packages=(g++ cmake make pkgconf libgtest-dev perl libssl-dev openssl libzstd-dev libbrotli-dev zlib1g-dev libnghttp2-dev)
if [[ "${1:-}" == "--test" ]]; then
  # and the Windows build, cross-compiled and tested under Wine (its OpenSSL
  # and its zlib, brotli and zstd are built from the distribution's source
  # packages, which dpkg-dev unpacks),
  # a load balancer for the tests of instances behind one, and systemd for
  # systemd-analyze, which rates the service unit, and php-fpm, the FastCGI
  # responder the tests start on a socket of their own, with a wiki it serves,
  # the decoders the compression tests read answers back with, nghttp and
  # python3-h2, the HTTP/2 clients of the tests, and php-cgi, which the server
  # starts itself (FastCGISpawn)
  packages+=(python3 curl chromium wine wine64 g++-mingw-w64-x86-64-posix dpkg-dev haproxy systemd php8.2-fpm
             php8.2-cgi dokuwiki python3-brotli python3-zstandard brotli zstd nghttp2-client python3-h2)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
