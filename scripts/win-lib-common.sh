# Sourced by the scripts that build libraries for Windows once per machine
# into $cache_root:
#
#   find_mingw_compiler [C compiler]     sets compiler (a full path),
#                                        compiler_name and archiver
#   reuse_or_lock_build <kind> <recipe>  prints the cached build of <kind>
#                                        made by <recipe> and exits; else takes
#                                        the machine's lock for building it
#   source_packages_open <work dir>      reads the source lists once
#   source_package_fetch <name> <dir>    unpacks <name> into <dir>/tree and
#                                        prints its version
#
# The distribution's source packages are fetched with a private apt state, so
# that the system's apt configuration stays as it is. Progress goes to
# stderr; stdout carries only what is printed for the caller.

cache_root=${HALBEK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/halbek}
mkdir -p "$cache_root"

# The compiler defaults to x86_64-w64-mingw32-gcc-posix found on PATH; CMake
# passes its own, a full path.
find_mingw_compiler() {
  compiler=$(command -v "${1:-x86_64-w64-mingw32-gcc-posix}" || true)
  [[ -n $compiler && -x $compiler ]] || { echo "No mingw-w64 C compiler (x86_64-w64-mingw32-gcc-posix)" >&2; exit 1; }
  compiler_name=$(basename "$compiler")
  [[ $compiler_name == *-gcc* ]] || { echo "Not a mingw-w64 gcc: $compiler" >&2; exit 1; }
  archiver=$(dirname "$compiler")/${compiler_name%%gcc*}ar
  [[ -x $archiver ]] || archiver=$(command -v "${compiler_name%%gcc*}ar")
}

cached_build() {
  local d
  for d in "$cache_root/$1"-mingw-*; do
    [[ -f "$d/.complete" && "$(cat "$d/.complete")" == "$2" ]] && { echo "$d"; return 0; }
  done
  return 1
}

# One build at a time on a machine: a second caller waits, then finds it.
reuse_or_lock_build() {
  cached_build "$1" "$2" && exit 0
  exec 9>"$cache_root/$1-mingw.lock"
  flock 9
  cached_build "$1" "$2" && exit 0
  return 0
}

source_packages_open() {
  source_apt_dir=$1/apt
  mkdir -p "$source_apt_dir/lists/partial" "$source_apt_dir/cache/archives/partial" "$source_apt_dir/sources"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$source_apt_dir/sources/debian.sources"
  source_apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$source_apt_dir/sources"
                   -o "Dir::State::Lists=$source_apt_dir/lists" -o "Dir::Cache=$source_apt_dir/cache"
                   -o Debug::NoLocking=1)
  apt-get "${source_apt_opts[@]}" -qq update >&2
}

source_package_fetch() {
  local name=$1 dir=$2 suite v package
  local -a tries=("$name")
  mkdir -p "$dir/pkg"
  # The candidate first, then the package of each suite, then every version
  # the source lists know: a suite may list a version whose files are not all
  # served (and a version asked for by number may still be taken from there).
  for suite in $(sed -n 's/^Suites: //p' "$source_apt_dir/sources/debian.sources"); do tries+=("$name/$suite"); done
  for v in $(apt-cache "${source_apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p'); do tries+=("$name=$v"); done
  for package in "${tries[@]}"; do
    if (cd "$dir/pkg" && apt-get "${source_apt_opts[@]}" -qq source --download-only "$package" >&2); then
      (cd "$dir/pkg" && dpkg-source -x ./"${name}"_*.dsc "$dir/tree" >/dev/null 2>&1)
      sed -n 's/^Version: //p' "$dir/pkg/${name}"_*.dsc | head -n1
      return 0
    fi
    rm -f "$dir/pkg"/*
  done
  echo "Could not fetch the $name source package" >&2
  return 1
}
