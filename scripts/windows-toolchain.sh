#!/usr/bin/env bash
# Sets up what the Windows build needs: Debian's MinGW-w64 cross compilers and Wine, and a static
# wxMSW 3.2 with the libraries it uses and GoogleTest, all cross-built from Debian's own sources.
#
# The libraries go into a folder outside the clone, named by a hash of the recipe (this script,
# the source package versions, the compilers and GoogleTest), and are built only when that folder
# is missing. They are built beside it and renamed into place at the end, so that an interrupted
# build leaves nothing that looks finished. The folder's path is the last line printed on standard
# output; everything else goes to standard error.
set -euo pipefail
triple=x86_64-w64-mingw32
sources=(wxwidgets3.2 zlib libpng1.6 expat libjpeg-turbo)
packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 fonts-wine
  googletest dpkg-dev cmake ninja-build make ccache
)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/cendra-windows
exec 4>&2
log() { echo "windows-toolchain: $*" >&4; }

"$(dirname "$0")/deps.sh" "${packages[@]}" >&2

# One run at a time in the cache; whatever a build left half done is only ever seen under this
# lock.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || { log "waiting for another run to end" && flock 9; }

# A private apt configuration that knows the source packages of the archives this machine already
# uses: the same URIs and suites, with type deb-src. Its package lists live in the cache.
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
apt_opts=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Sandbox::User="$(id -un)"
)
derived=("$apt_dir/sources.list" "$apt_dir/sources.list.d/derived.sources")
before=$(cat "${derived[@]}" 2>/dev/null | sha256sum) || true # none yet on the first run
"$(dirname "$0")/apt-source-lines.sh" /etc/apt "$apt_dir"
fetched=0
fetch_lists() {
  log "fetching the source package lists"
  apt-get "${apt_opts[@]}" update -qq >&2
  fetched=1
}
# The lists are fetched when the machine's sources change or none are there yet; otherwise the
# versions come from the lists already fetched, so that a set-up cache is found offline.
if [ "$(cat "${derived[@]}" | sha256sum)" != "$before" ] ||
  ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
  fetch_lists
fi

# Sets dscs (whose names carry the versions that apt-get source will fetch) and prefix.
resolve() {
  mapfile -t dscs < <(apt-get "${apt_opts[@]}" -qq source --only-source --print-uris \
    "${sources[@]}" | awk '$2 ~ /\.dsc$/ { print $2 }')
  if ((${#dscs[@]} != ${#sources[@]})); then
    log "not every source package was found: ${sources[*]} (found: ${dscs[*]})"
    exit 1
  fi
  prefix=$cache/$({
    cat "$0"
    printf '%s\n' "${dscs[@]}"
    dpkg-query -W g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime \
      mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 googletest
  } | sha256sum | cut -c1-16)
}
resolve
if [ ! -d "$prefix" ] && ((!fetched)); then
  # A build: from the newest lists, so that the versions they name can still be fetched.
  fetch_lists
  resolve
fi
if [ -d "$prefix" ]; then
  echo "$prefix"
  exit 0
fi

rm -rf "$cache"/*.partial
work=$prefix.partial
mkdir -p "$work/src" "$cache/sources"
log "building the libraries into $prefix (output in $work/build.log)"
start=$SECONDS
step() { log "$1 (at $((SECONDS - start)) s)"; }
failed() {
  local rc=$?
  ((rc == 0)) || { log "failed; the end of $work/build.log:" && tail -n 30 "$work/build.log" >&4; }
}
trap failed EXIT
exec 3>&1 >"$work/build.log" 2>&1
# Everything is installed below stage/ with its final prefix, then moved to that prefix.
stage=$work/stage
root=$stage$prefix
jobs=$(nproc)
export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
export CPPFLAGS="-I$root/include" LDFLAGS="-L$root/lib"
# Keep the build machine's pkg-config files out of the cross build.
export PKG_CONFIG_LIBDIR=$root/lib/pkgconfig PKG_CONFIG_PATH=""

step "sources"
# Kept apart from the recipe's folder, for the next recipe; a package's .dsc comes last, so that
# one that is there has all its files. The same lists as above, so by name the same versions.
get=$cache/sources/.download
for i in "${!sources[@]}"; do
  [ ! -f "$cache/sources/${dscs[i]}" ] || continue
  rm -rf "$get" && mkdir "$get"
  (cd "$get" && apt-get "${apt_opts[@]}" -qq source --only-source --download-only "${sources[i]}")
  find "$get" -type f ! -name '*.dsc' -exec mv -t "$cache/sources" {} +
  mv "$get/${dscs[i]}" "$cache/sources/"
done
rm -rf "$get"
for dsc in "${dscs[@]}"; do
  dpkg-source --no-check -x "$cache/sources/$dsc" "$work/src/${dsc%%_*}"
done

cmake_configure() { # source folder, build folder, cmake options...
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER=$triple-windres \
    -DCMAKE_FIND_ROOT_PATH="$root;/usr/$triple" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
}
cmake_install() { # build folder
  cmake --build "$1" -j"$jobs"
  DESTDIR=$stage cmake --install "$1"
}

step "zlib"
# Its Debian source has no makefile for Windows: the library is its top folder's .c files.
(
  cd "$work/src/zlib"
  mkdir -p obj "$root/lib" "$root/include"
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    $CC -O2 -c "$c.c" -o "obj/$c.o"
  done
  $AR rcs "$root/lib/libz.a" obj/*.o
  cp zlib.h zconf.h "$root/include/"
)

step "libpng"
(
  cd "$work/src/libpng1.6"
  ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static
  make -j"$jobs"
  make install DESTDIR="$stage"
)

step "expat"
cmake_configure "$work/src/expat/expat" "$work/build/expat" -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
  -DEXPAT_SHARED_LIBS=OFF
# Debian's security patches test "#if XML_DTD == 1"; CMake defines the feature flags empty.
sed -i 's/^#define \(XML_DTD\|XML_NS\)$/#define \1 1/' "$work/build/expat/expat_config.h"
grep -qx '#define XML_DTD 1' "$work/build/expat/expat_config.h"
cmake_install "$work/build/expat"

step "libjpeg-turbo"
cmake_configure "$work/src/libjpeg-turbo" "$work/build/jpeg" -DWITH_SIMD=OFF -DENABLE_SHARED=OFF \
  -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF
cmake_install "$work/build/jpeg"

step "wxWidgets"
(
  mkdir -p "$work/build/wx"
  cd "$work/build/wx"
  "$work/src/wxwidgets3.2/configure" --host=$triple --prefix="$prefix" --with-msw \
    --disable-shared --with-cxx=17 --with-libpng=sys --with-zlib=sys --with-expat=sys \
    --with-libjpeg=sys --without-libtiff --with-regex=builtin --without-opengl \
    --disable-webview --disable-mediactrl --disable-stc --disable-ribbon --disable-propgrid \
    --disable-richtext --disable-aui --disable-webrequest --disable-secretstore
  make -j"$jobs"
  make install DESTDIR="$stage"
)
# Its install links wx-config by the staged path; the link must hold after the move.
(cd "$root/bin" && ln -sf "../lib/wx/config/$(basename "$(readlink wx-config)")" wx-config)

step "GoogleTest"
cmake_configure /usr/src/googletest "$work/build/gtest"
cmake_install "$work/build/gtest"

# Paths that the builds wrote down from their flags name the final prefix, not the stage.
grep -rlIF "$root" "$root" | xargs -r sed -i "s|$root|$prefix|g"
mv "$root" "$prefix"
rm -rf "$work"
log "built in $((SECONDS - start)) s"
echo "$prefix" >&3
