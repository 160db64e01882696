# shellcheck shell=bash
# The Windows cross-build's packages and libraries. Source it (after phases.sh) from
# the scripts of the Windows build, from the top of the tree:
#
#   win_install_packages     the MinGW-w64 compiler (posix threads), zlib for MinGW,
#                            wine64, the build tools and the header-only libraries
#   win_build_deps           OpenSSL 3, nghttp2, libzip and prometheus-cpp's core as
#                            static MinGW libraries, built from Debian's source packages
#                            into build-windows/deps/<name>-<version>/ (reused when present)
#   win_build_test_deps      libcurl the same way, for the test programs (after the above)
#   win_header_dir           a folder with links to the host's Boost, nlohmann-json and
#                            {fmt} headers, the only host headers the cross compiler sees
#   win_check_imports EXE    fails unless EXE imports only Windows' own DLLs
#
# Each sets WIN_DEPS (the install folders, ';'-separated for CMake) or WIN_HEADERS.
# Debian's source packages come through an apt configuration of this script's own
# (build-windows/apt), so the machine's sources and lists stay as they are.

WIN_TRIPLE=x86_64-w64-mingw32
WIN_ROOT=${WIN_ROOT:-$PWD/build-windows}
WIN_DEPS_DIR=$WIN_ROOT/deps
WIN_JOBS=${WIN_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}

win_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine64
  dpkg-dev xz-utils ca-certificates
  cmake ninja-build make perl pkg-config
  libboost-dev nlohmann-json3-dev libfmt-dev
  googletest
)

win_install_packages() {
  local missing=() p
  for p in "${win_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # Another apt run may hold the lock for a while: wait for it rather than fail.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# apt-get (or apt-cache: win_apt -c ...) with the private configuration that knows
# only bookworm's source packages.
win_apt() {
  local dir=$WIN_ROOT/apt tool=apt-get
  if [ "$1" = -c ]; then tool=apt-cache; shift; fi
  if [ ! -f "$dir/sources.list" ]; then
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts"
    local key=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$dir/sources.list" <<EOF2
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$key] http://deb.debian.org/debian-security bookworm-security main
EOF2
  fi
  # A mirror that stops answering must not hold the build for ever. apt's download
  # user could not write into the clone: the private folders are written as the caller.
  timeout 900 $tool -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root "$@"
}

win_apt_update() {
  # A list younger than a day is kept.
  local stamp=$WIN_ROOT/apt/lists/.updated
  if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
    win_apt update -qq && touch "$stamp"
  fi
}

# The versions of a source package in bookworm and its updates, newest first.
win_source_versions() {
  local all=() v i j t
  mapfile -t all < <(win_apt -c showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#all[@]}; i++)); do
    for ((j = i + 1; j < ${#all[@]}; j++)); do
      if dpkg --compare-versions "${all[j]}" gt "${all[i]}"; then
        t=${all[i]}; all[i]=${all[j]}; all[j]=$t
      fi
    done
  done
  for v in "${all[@]}"; do echo "$v"; done
}

# Fetches and unpacks one source package (with Debian's patches applied) into
# $WIN_DEPS_DIR/src/<name>-<version>; prints that folder.
win_fetch_source() {
  local name=$1 version=$2 dir=$WIN_DEPS_DIR/src
  if [ ! -f "$dir/.$name-$version.unpacked" ]; then
    rm -rf "$dir/$name-"* "$dir/$name"_* "$dir/.$name-"*.unpacked
    mkdir -p "$dir"
    (cd "$dir" && win_apt source -qq "$name=$version" >/dev/null 2>&1) ||
      { echo "   $name $version: its source package cannot be fetched" >&2; return 1; }
    touch "$dir/.$name-$version.unpacked"
  fi
  # dpkg-source names the folder after the upstream version (epoch and revision dropped).
  local found
  found=$(find "$dir" -maxdepth 1 -mindepth 1 -type d -name "$name-*" | head -n1)
  [ -n "$found" ] || { echo "no unpacked tree for $name" >&2; return 1; }
  echo "$found"
}

win_cmake_cross_args() {
  echo -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -G Ninja
}

win_build_openssl() {  # source-tree prefix
  (
    cd "$1" || exit 1
    # Only the two libraries and their headers (build_libs, install_dev: no apps, tests
    # or manuals), no engines, loadable modules or legacy ciphers.
    ./Configure mingw64 --cross-compile-prefix=$WIN_TRIPLE- --prefix="$2" --libdir=lib \
      --openssldir="$2/ssl" no-shared no-tests no-engine no-module no-dso \
      no-legacy no-ui-console -D_WIN32_WINNT=0x0A00 &&
      make -j"$WIN_JOBS" build_libs &&
      make install_dev
  )
}

win_build_nghttp2() {
  local b=$WIN_DEPS_DIR/build/nghttp2
  rm -rf "$b"
  # MinGW has both clock_gettime (winpthread) and GetTickCount64; with both, 1.52's
  # nghttp2_time.c calls a fallback it did not define. Windows' own clock is taken.
  # shellcheck disable=SC2046
  cmake -S "$1" -B "$b" $(win_cmake_cross_args) -DCMAKE_INSTALL_PREFIX="$2" -DHAVE_CLOCK_GETTIME=0 \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DWITH_JEMALLOC=OFF &&
    cmake --build "$b" -j "$WIN_JOBS" &&
    cmake --install "$b"
}

win_build_libzip() {
  local b=$WIN_DEPS_DIR/build/libzip
  rm -rf "$b"
  # Reading and writing plain and Deflate zips is all the server needs: no bzip2, xz,
  # zstd or encryption back-end (Windows' own is used where libzip wants one).
  # shellcheck disable=SC2046
  cmake -S "$1" -B "$b" $(win_cmake_cross_args) -DCMAKE_INSTALL_PREFIX="$2" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DBUILD_OSSFUZZ=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DZLIB_USE_STATIC_LIBS=ON &&
    cmake --build "$b" -j "$WIN_JOBS" &&
    cmake --install "$b"
}

# The metrics' text format: prometheus-cpp's core only (the server has its own HTTP
# stack: no pull server, no push client).
win_build_prometheus-cpp() {
  local b=$WIN_DEPS_DIR/build/prometheus-cpp
  rm -rf "$b"
  # shellcheck disable=SC2046
  cmake -S "$1" -B "$b" $(win_cmake_cross_args) -DCMAKE_INSTALL_PREFIX="$2" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF \
    -DENABLE_TESTING=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF &&
    cmake --build "$b" -j "$WIN_JOBS" &&
    cmake --install "$b"
}

# libcurl is for the test programs only (their HTTPS client); the program never links it.
win_build_curl() {
  local b=$WIN_DEPS_DIR/build/curl
  rm -rf "$b"
  # shellcheck disable=SC2046
  cmake -S "$1" -B "$b" $(win_cmake_cross_args) -DCMAKE_INSTALL_PREFIX="$2" \
    -DTARROW_WIN_DEPS="$WIN_DEPS" -DOPENSSL_USE_STATIC_LIBS=ON -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF &&
    cmake --build "$b" -j "$WIN_JOBS" &&
    cmake --install "$b"
}

# Builds one library unless its install folder for the newest source version that can
# be had is complete. A mirror may list a version whose files it does not hold yet:
# then the next older one is taken.
win_dep() {
  local name=$1 version prefix src start=$SECONDS versions
  mapfile -t versions < <(win_source_versions "$name")
  [ ${#versions[@]} -gt 0 ] || { echo "no source package $name in bookworm" >&2; return 1; }
  for version in "${versions[@]}"; do
    # Keyed by the source version, by how it is built and by the builds before it
    # (libcurl's CMake package names nghttp2's library by its path).
    prefix=$WIN_DEPS_DIR/$name-${version//[:~]/_}-$({ declare -f "win_build_$name"; printf %s "$WIN_DEPS"; } |
      sha256sum | cut -c1-8)
    if [ -f "$prefix/.complete" ]; then
      echo "   $name $version: cached"
      WIN_DEPS=${WIN_DEPS:+$WIN_DEPS;}$prefix
      return 0
    fi
    src=$(win_fetch_source "$name" "$version") && break
    src=""
  done
  [ -n "$src" ] || { echo "   $name: no version of its source package could be fetched" >&2; return 1; }
  echo "   $name $version: building"
  rm -rf "${WIN_DEPS_DIR:?}/$name-"[0-9]*
  local log=$WIN_DEPS_DIR/build/$name.log
  mkdir -p "$WIN_DEPS_DIR/build"
  "win_build_$name" "$src" "$prefix" >"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; echo "   $name $version: build failed (log: $log)" >&2; return 1; }
  mkdir -p "$prefix/share/licence"
  cp "$src/debian/copyright" "$prefix/share/licence/$name.txt"
  echo "$version" >"$prefix/.complete"
  echo "   $name $version: built in $((SECONDS - start)) s"
  WIN_DEPS=${WIN_DEPS:+$WIN_DEPS;}$prefix
}

win_build_deps() {
  WIN_DEPS=""
  win_apt_update || { echo "cannot read bookworm's source package lists" >&2; return 1; }
  win_dep openssl && win_dep nghttp2 && win_dep libzip && win_dep prometheus-cpp
}

win_build_test_deps() {
  win_dep curl
}

win_header_dir() {
  WIN_HEADERS=$WIN_ROOT/host-headers
  mkdir -p "$WIN_HEADERS"
  local h
  for h in boost nlohmann fmt; do
    ln -sfn "/usr/include/$h" "$WIN_HEADERS/$h"
  done
}

# Windows' own DLLs; anything else (libstdc++-6.dll, libwinpthread-1.dll, a libssl DLL)
# would have to be shipped and found beside the program.
win_system_dlls=" kernel32.dll ntdll.dll advapi32.dll user32.dll shell32.dll ole32.dll
  oleaut32.dll userenv.dll ws2_32.dll mswsock.dll iphlpapi.dll crypt32.dll bcrypt.dll
  secur32.dll ncrypt.dll netapi32.dll msvcrt.dll ucrtbase.dll rpcrt4.dll shlwapi.dll
  version.dll "

win_check_imports() {
  local exe=$1 imports dll foreign="" system
  system=" $(tr -s ' \n' '  ' <<<"$win_system_dlls") "
  imports=$($WIN_TRIPLE-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    tr '[:upper:]' '[:lower:]' | sort -u)
  [ -n "$imports" ] || { echo "cannot read the imports of $exe" >&2; return 1; }
  for dll in $imports; do
    case $dll in
      api-ms-win-*) ;;  # Windows' API sets
      *) [[ "$system" == *" $dll "* ]] || foreign+=" $dll" ;;
    esac
  done
  echo "$(basename "$exe") imports: $(tr '\n' ' ' <<<"$imports")"
  [ -z "$foreign" ] || { echo "$exe imports DLLs that are not Windows' own:$foreign" >&2; return 1; }
}
