#!/usr/bin/env bash
# Builds the distribution's nghttp2 (the HTTP/2 framing library) for Windows
# (mingw-w64, a static library) once per machine and prints the directory
# that holds it (include/nghttp2/, lib/libnghttp2.a). Later runs find the
# cached build and only print its directory.
#
#   scripts/nghttp2-win.sh [C compiler]
#
# The compiler defaults to x86_64-w64-mingw32-gcc-posix found on PATH; CMake
# passes its own, a full path. Only the library's C files are compiled, each
# on its own, so no project build system (and nothing it would probe or
# install) takes part. Code that uses the library defines NGHTTP2_STATICLIB.
#
# The source comes from the distribution's own source package
# (scripts/win-lib-common.sh).
set -euo pipefail
source "$(dirname "$0")/win-lib-common.sh"

find_mingw_compiler "${1:-}"

# What a configure run would have found on Windows: the monotonic tick count
# (the library's rate limits count seconds with it) and time.h.
cflags=(-O2 -DNDEBUG -DNGHTTP2_STATICLIB -D_WIN32_WINNT=0x0600 -DHAVE_TIME_H
        -DHAVE_SYSINFOAPI_H -DHAVE_GETTICKCOUNT64)
# A cached build counts only when made with these flags.
recipe="v1 ${cflags[*]}"

reuse_or_lock_build nghttp2 "$recipe"

work=$(mktemp -d "$cache_root/nghttp2-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Fetching the nghttp2 source package for the Windows build (once per machine)" >&2
source_packages_open "$work"
version=$(source_package_fetch nghttp2 "$work/nghttp2")
# The epoch ("1:") stays out of the directory's name.
prefix=$cache_root/nghttp2-mingw-${version#*:}
rm -rf "$prefix"
mkdir -p "$prefix/include/nghttp2" "$prefix/lib" "$work/obj"

lib=$work/nghttp2/tree/lib
# The version header is written by configure from its template: the package
# version without the distribution's suffix, and as 0xMMmmpp.
upstream=${version#*:}
upstream=${upstream%%-*}
IFS=. read -r major minor patch <<<"$upstream"
sed -e "s/@PACKAGE_VERSION@/$upstream/" \
    -e "s/@PACKAGE_VERSION_NUM@/$(printf '0x%02x%02x%02x' "$major" "$minor" "$patch")/" \
    "$lib/includes/nghttp2/nghttp2ver.h.in" >"$prefix/include/nghttp2/nghttp2ver.h"
cp "$lib/includes/nghttp2/nghttp2.h" "$prefix/include/nghttp2/"

echo "Building nghttp2 $version for Windows into $prefix" >&2
for src in "$lib"/*.c; do
  echo "$compiler ${cflags[*]} -I$prefix/include -I$lib -c $src -o $work/obj/$(basename "$src" .c).o"
done | xargs -P "$(nproc)" -I{} sh -c '{} || exit 255'
"$archiver" rcs "$prefix/lib/libnghttp2.a" "$work/obj"/*.o

printf '%s' "$recipe" >"$prefix/.complete"
echo "$prefix"
