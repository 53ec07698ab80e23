#!/usr/bin/env bash
# Builds the distribution's OpenSSL for Windows (mingw-w64, static libraries)
# once per machine and prints the directory that holds it (include/, lib/).
# Later runs find the cached build and only print its directory.
#
#   scripts/openssl-win.sh [C compiler]
#
# The compiler defaults to x86_64-w64-mingw32-gcc-posix found on PATH; CMake
# passes its own, a full path. Whatever CC says in the environment is not used.
#
# The library reads no file that the installation did not put there: it is
# built without loading a configuration file by itself and without loading
# engines or any other library at run time, and every directory compiled into
# it (configuration, engines, modules) lies under C:\Windows\System32, where
# only administrators can create a folder. The files are copied out of the
# build tree, so the cache path of this machine is named nowhere in them.
#
# The source comes from the distribution's own source package
# (scripts/win-lib-common.sh).
set -euo pipefail
source "$(dirname "$0")/win-lib-common.sh"

# The compiler as a prefix (the directory and the triplet) and a name, so
# that OpenSSL's own build joins them into the full path again.
find_mingw_compiler "${1:-}"
cross_prefix=$(dirname "$compiler")/${compiler_name%%gcc*}
cc_name=gcc${compiler_name#*gcc}

# Where a configuration file would be looked for and engines or modules would
# be loaded from, if anything asked: a folder only an administrator can make.
# (Configure takes a path with a drive letter as relative: the configuration
# folder is given relative to the prefix.)
safe_dir=C:/Windows/System32/halbek-openssl
options=(no-shared no-tests no-module no-engine no-dso no-autoload-config
         "--prefix=$safe_dir" --openssldir=ssl --libdir=lib)
# A cached build counts only when made with these options.
recipe="${options[*]}"

reuse_or_lock_build openssl "$recipe"

work=$(mktemp -d "$cache_root/openssl-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Fetching the OpenSSL source package for the Windows build (once per machine)" >&2
source_packages_open "$work"
version=$(source_package_fetch openssl "$work/src")
prefix=$cache_root/openssl-mingw-$version-sealed
rm -rf "$prefix"

echo "Building OpenSSL $version for Windows into $prefix (about two minutes)" >&2
(
  cd "$work/src/tree"
  # CC and the rest on the command line win over the environment's.
  env -u CC -u CXX -u AR -u RANLIB -u RC -u CFLAGS -u LDFLAGS \
    ./Configure mingw64 "--cross-compile-prefix=$cross_prefix" "CC=$cc_name" "${options[@]}" >&2
  make -j"$(nproc)" build_libs >/dev/null
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -R include/openssl "$prefix/include/"
  cp libssl.a libcrypto.a "$prefix/lib/"
)
printf '%s' "$recipe" >"$prefix/.complete"
echo "$prefix"
