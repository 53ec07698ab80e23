# Sourced by the scripts that build libraries for Windows: fetches the
# distribution's source packages with a private apt state, so that the
# system's apt configuration stays as it is.
#
#   source_packages_open <work dir>     reads the source lists once
#   source_package_fetch <name> <dir>   unpacks <name> into <dir>/tree and
#                                       prints its version
#
# Both write their progress to stderr; stdout carries only the version.

source_packages_open() {
  local apt_dir=$1/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/sources/debian.sources"
  source_apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
                   -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                   -o Debug::NoLocking=1)
  apt-get "${source_apt_opts[@]}" -qq update >&2
}

source_package_fetch() {
  local name=$1 dir=$2 v package
  mkdir -p "$dir/pkg"
  # The candidate first, then every version the source lists know: a suite
  # may list a version whose files are not all served.
  for v in "" $(apt-cache "${source_apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p'); do
    package=$name${v:+=$v}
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
