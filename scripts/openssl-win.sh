#!/usr/bin/env bash
# Builds the distribution's OpenSSL for Windows (mingw-w64, static libraries)
# once per machine and prints the directory that holds it (include/, lib/).
# Later runs find the cached build and only print its directory.
#
# The source comes from the distribution's own source package, fetched with a
# private apt state so that the system's apt configuration stays as it is.
set -euo pipefail

cache_root=${HALBEK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/halbek}
mkdir -p "$cache_root"

cached() {
  local d
  for d in "$cache_root"/openssl-mingw-*; do
    [[ -f "$d/.complete" ]] && { echo "$d"; return 0; }
  done
  return 1
}

cached && exit 0

# One build at a time on a machine: a second caller waits, then finds it.
exec 9>"$cache_root/openssl-mingw.lock"
flock 9
cached && exit 0

work=$(mktemp -d "$cache_root/openssl-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"
sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/sources/debian.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o Debug::NoLocking=1)

echo "Fetching the OpenSSL source package for the Windows build (once per machine)" >&2
apt-get "${apt_opts[@]}" -qq update >&2

# The candidate first, then every version the source lists know: a suite may
# list a version whose files are not all served.
mkdir -p "$work/src"
fetched=
for v in "" $(apt-cache "${apt_opts[@]}" showsrc openssl | sed -n 's/^Version: //p'); do
  package=openssl${v:+=$v}
  if (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "$package" >&2); then
    fetched=yes
    break
  fi
  rm -f "$work/src"/*
done
[[ -n $fetched ]] || { echo "Could not fetch the OpenSSL source package" >&2; exit 1; }

(cd "$work/src" && dpkg-source -x ./openssl_*.dsc tree >/dev/null)
version=$(sed -n 's/^Version: //p' "$work/src"/openssl_*.dsc | head -n1)
prefix=$cache_root/openssl-mingw-$version
rm -rf "$prefix"

echo "Building OpenSSL $version for Windows into $prefix (about two minutes)" >&2
(
  cd "$work/src/tree"
  ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests no-module \
    --prefix="$prefix" --libdir=lib >&2
  make -j"$(nproc)" build_libs >/dev/null
  make install_dev >/dev/null
)
touch "$prefix/.complete"
echo "$prefix"
