#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows with mingw-w64, the libraries that Debian
# ships no mingw build of: Boost (headers, JSON, URL), OpenSSL, RE2, pugixml
# and GoogleTest, each from Debian's own source package of the archive this
# machine installs from. Prints the folder that holds them.
#
# The result is cached outside the checkout ($QM_WINDOWS_CACHE, by default
# ~/.cache/quillmap-windows), keyed by the source package versions, the
# compiler and this script, so a later run with the same key reuses it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${QM_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmap-windows}
packages=(boost1.81 openssl re2 pugixml googletest)
mingw=x86_64-w64-mingw32
jobs=$(nproc)

log() { echo "windows-deps: $*" >&2; }

# apt-get source needs deb-src entries. They go into an apt configuration of
# our own beside the cache, made from the machine's deb entries, so the
# machine's own apt set-up stays as it is.
apt_dir=$cache/apt
export APT_CONFIG=$apt_dir/apt.conf

source_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
  done
  return 0
}

source_stanzas() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f"
    echo
  done
}

prepare_apt() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  source_entries > "$apt_dir/sources.list"
  source_stanzas > "$apt_dir/sources.list.d/debian-src.sources"
  cat > "$APT_CONFIG" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
EOF
  apt-get update -qq >&2
}

# Downloads the newest version of a source package that the archive still
# serves (an index can name a version whose files are already gone) into the
# sources folder, where a later run finds it without downloading again.
# Prints the path of its .dsc file.
fetch_source() {
  local v
  for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -rVu); do
    if (cd "$sources" && apt-get source --download-only -qq "$1=$v" >/dev/null 2>&1); then
      echo "$sources/${1}_${v#*:}.dsc"
      return 0
    fi
    log "$1 $v cannot be fetched, trying an older version"
  done
  log "no source package $1"
  return 1
}

cache_key() {
  {
    printf '%s\n' "${dscs[@]##*/}"
    "$mingw-g++-posix" --version | head -n1
    cat "$0" "$top/cmake/mingw-w64.cmake"
  } | sha256sum | cut -c1-16
}

# Unpacks one fetched source package (Debian's patches applied) into the
# current folder; prints the source folder.
unpack() {
  dpkg-source -x "${dsc_of[$1]}" "$1" >&2
  echo "$PWD/$1"
}

cmake_package() {
  local src=$1; shift
  cmake -S "$src" -B "$src/build-windows" -G Ninja --toolchain "$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DQM_WINDOWS_PREFIX="$prefix" "$@"
  cmake --build "$src/build-windows" -j"$jobs"
  cmake --install "$src/build-windows"
}

build_pugixml() { cmake_package "$(unpack pugixml)" -DPUGIXML_BUILD_TESTS=OFF; }

# Debian's source leaves out the generated tables; like Debian's build, make
# them from the Unicode data that Debian ships.
build_re2() {
  local src
  src=$(unpack re2)
  perl "$src/re2/make_perl_groups.pl" > "$src/re2/perl_groups.cc"
  /usr/bin/python3 "$src/re2/make_unicode_casefold.py" > "$src/re2/unicode_casefold.cc"
  /usr/bin/python3 "$src/re2/make_unicode_groups.py" > "$src/re2/unicode_groups.cc"
  cmake_package "$src" -DRE2_BUILD_TESTING=OFF
}

build_googletest() { cmake_package "$(unpack googletest)" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON; }

# Only libcrypto and libssl, static, without loadable modules or engines, and
# without reading a configuration file from a machine-wide folder at start.
build_openssl() {
  local src
  src=$(unpack openssl)
  (
    cd "$src"
    CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib RC=$mingw-windres \
      ./Configure mingw64 --prefix="$prefix" --libdir=lib \
      no-shared no-module no-dso no-engine no-autoload-config no-tests no-legacy
    make -j"$jobs" build_libs
    make install_dev
  )
}

# Boost's headers, and the compiled parts the program uses (JSON, with the
# Container library it needs, and URL), built by Boost's own b2.
build_boost() {
  local src
  src=$(unpack boost1.81)
  (
    cd "$src"
    # Debian's source leaves out b2's generated parser, as Debian's build does.
    bison -y -d -o tools/build/src/engine/jamgram.cpp tools/build/src/engine/jamgram.y
    ./bootstrap.sh --with-libraries=json,url
    echo "using gcc : mingw : $mingw-g++-posix ;" > user-config.jam
    ./b2 -q -j"$jobs" --user-config=user-config.jam --prefix="$prefix" --layout=system \
      toolset=gcc-mingw target-os=windows address-model=64 variant=release link=static \
      threadapi=win32 --with-json --with-url install
  )
}

mkdir -p "$cache"
# One run at a time per cache: a second one waits, then finds the result.
exec 9> "$cache/lock"
flock 9
prepare_apt
sources=$cache/sources
mkdir -p "$sources"
declare -A dsc_of
dscs=()
for p in "${packages[@]}"; do
  dsc_of[$p]=$(fetch_source "$p")
  dscs+=("${dsc_of[$p]}")
done
key=$(cache_key)
prefix=$cache/prefix-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "cross-building ${packages[*]} into $prefix"
rm -rf "$prefix"
mkdir -p "$prefix"
# Source trees are large and short-lived: memory holds them where it can.
scratch=/dev/shm
[ -w "$scratch" ] || scratch=$cache
work=$(mktemp -d "$scratch/quillmap-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
for p in "${packages[@]}"; do
  start=$SECONDS
  if ! "build_${p%1.81}" > "$work/$p.log" 2>&1; then
    tail -n 40 "$work/$p.log" >&2
    log "building $p failed"
    exit 1
  fi
  log "$p done in $((SECONDS - start)) s"
done
touch "$prefix/.complete"
# Earlier keys' builds are of no further use.
find "$cache" -maxdepth 1 -name 'prefix-*' ! -name "prefix-$key" -exec rm -rf {} +
echo "$prefix"
