#!/usr/bin/env bash
# Builds the distribution's zlib, brotli and zstd for Windows (mingw-w64,
# static libraries) once per machine and prints the directory that holds them
# (include/, lib/libz.a, libbrotlienc.a, libbrotlidec.a, libbrotlicommon.a,
# libzstd.a). Later runs find the cached build and only print its directory.
#
#   scripts/compress-libs-win.sh [C compiler]
#
# The compiler defaults to x86_64-w64-mingw32-gcc-posix found on PATH; CMake
# passes its own, a full path. Only the library sources are compiled, each
# file on its own, so no project build system (and nothing it would probe or
# install) takes part. zstd's hand-written assembly is left out: the C
# decoder does the same work.
#
# The sources come from the distribution's own source packages
# (scripts/win-lib-common.sh).
set -euo pipefail
source "$(dirname "$0")/win-lib-common.sh"

find_mingw_compiler "${1:-}"

cflags=(-O2 -DNDEBUG -DZSTD_DISABLE_ASM -DZSTD_MULTITHREAD=0 -DZ_HAVE_UNISTD_H)
# A cached build counts only when made with these flags.
recipe="v1 ${cflags[*]}"

reuse_or_lock_build compress "$recipe"

work=$(mktemp -d "$cache_root/compress-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Fetching the zlib, brotli and zstd source packages for the Windows build (once per machine)" >&2
source_packages_open "$work"

zlib_version=$(source_package_fetch zlib "$work/zlib")
brotli_version=$(source_package_fetch brotli "$work/brotli")
zstd_version=$(source_package_fetch libzstd "$work/libzstd")
# The epoch ("1:") stays out of the directory's name.
prefix=$cache_root/compress-mingw-zlib-${zlib_version#*:}-brotli-${brotli_version#*:}-zstd-${zstd_version#*:}
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib" "$work/obj"

# Compiles the given C files (with the include directories in $includes) into
# lib/$1.a.
archive() {
  local lib=$1 src obj
  shift
  mkdir -p "$work/obj/$lib"
  for src in "$@"; do
    obj=$work/obj/$lib/$(echo "${src#"$work"/}" | tr '/' '_').o
    echo "$compiler ${cflags[*]} ${includes[*]} -c $src -o $obj"
  done | xargs -P "$(nproc)" -I{} sh -c '{} || exit 255'
  "$archiver" rcs "$prefix/lib/$lib.a" "$work/obj/$lib"/*.o
}

echo "Building zlib $zlib_version, brotli $brotli_version and zstd $zstd_version for Windows into $prefix" >&2
z=$work/zlib/tree
includes=(-I"$z")
archive libz "$z"/{adler32,compress,crc32,deflate,gzclose,gzlib,gzread,gzwrite,infback,inffast,inflate,inftrees,trees,uncompr,zutil}.c
cp "$z"/zlib.h "$z"/zconf.h "$prefix/include/"

b=$work/brotli/tree/c
includes=(-I"$b/include")
archive libbrotlicommon "$b"/common/*.c
archive libbrotlidec "$b"/dec/*.c
archive libbrotlienc "$b"/enc/*.c
cp -R "$b/include/brotli" "$prefix/include/"

s=$work/libzstd/tree/lib
includes=(-I"$s" -I"$s/common")
archive libzstd "$s"/common/*.c "$s"/compress/*.c "$s"/decompress/*.c
cp "$s"/zstd.h "$s"/zstd_errors.h "$s"/zdict.h "$prefix/include/"

printf '%s' "$recipe" >"$prefix/.complete"
echo "$prefix"
