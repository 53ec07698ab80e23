#!/usr/bin/env bash
# Installs what halbek needs to build (and, with --test, to run its tests) on a
# Debian machine. Packages already present are not fetched again.
set -euo pipefail

packages=(g++ cmake make pkgconf libgtest-dev perl libssl-dev openssl libzstd-dev libbrotli-dev zlib1g-dev)
if [[ "${1:-}" == "--test" ]]; then
  # and the Windows build, cross-compiled and tested under Wine (its OpenSSL
  # and its zlib, brotli and zstd are built from the distribution's source
  # packages, which dpkg-dev unpacks),
  # a load balancer for the tests of instances behind one, and systemd for
  # systemd-analyze, which rates the service unit, and php-fpm, the FastCGI
  # responder the tests start on a socket of their own, with a wiki it serves,
  # and php-cgi, which the server starts itself (FastCGISpawn)
  packages+=(python3 curl chromium wine wine64 g++-mingw-w64-x86-64-posix dpkg-dev haproxy systemd php8.2-fpm
             php8.2-cgi dokuwiki)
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
