# The libraries of the Windows build, under the names the Linux build gets from
# find_package and pkg-config, so that every target links the same way on both.
#
# Inputs (scripts/build-windows.sh sets them):
#   TARROW_WIN_DEPS     install prefixes of the static MinGW builds of OpenSSL, nghttp2,
#                       libzip, prometheus-cpp (and libcurl for the tests); also in
#                       CMAKE_FIND_ROOT_PATH
#   TARROW_WIN_HEADERS  a folder holding only the host's header-only libraries (boost,
#                       nlohmann, fmt): never the whole of the host's /usr/include
#
# The program is linked statically (libgcc, libstdc++, winpthread and the libraries
# above), so that it imports nothing but Windows' own DLLs.

if(NOT TARROW_WIN_HEADERS OR NOT EXISTS "${TARROW_WIN_HEADERS}/boost/version.hpp")
  message(FATAL_ERROR "TARROW_WIN_HEADERS must name a folder with boost/, nlohmann/ and fmt/ "
                      "(scripts/build-windows.sh makes one)")
endif()

# Windows 10 and later; wide-character Windows API; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
                        UNICODE _UNICODE NOMINMAX)
# Asio- and Beast-heavy objects can pass the plain COFF limit of 32,767 sections.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)
# The system libraries the program and its libraries call, last on every link line.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES
       " -lws2_32 -lmswsock -lcrypt32 -lbcrypt -liphlpapi -ladvapi32 -luserenv -lshell32 -lole32 -luser32 -lkernel32")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# Header-only libraries from the host, through the private header folder.
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${TARROW_WIN_HEADERS})
target_compile_definitions(Boost::boost INTERFACE BOOST_ALL_NO_LIB)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TARROW_WIN_HEADERS})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${TARROW_WIN_HEADERS})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# A static library of one of the prefixes, as an imported target: name, header to find,
# library names, compile definitions, further link libraries.
function(tarrow_win_static target header libs defs deps)
  string(MAKE_C_IDENTIFIER "${target}" var)
  find_path(${var}_INCLUDE ${header} REQUIRED NO_CACHE)
  find_library(${var}_LIBRARY NAMES ${libs} REQUIRED NO_CACHE)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${var}_LIBRARY})
  target_include_directories(${target} SYSTEM INTERFACE ${${var}_INCLUDE})
  target_compile_definitions(${target} INTERFACE ${defs})
  target_link_libraries(${target} INTERFACE ${deps})
endfunction()

# prometheus-cpp's own CMake package, from its static build in TARROW_WIN_DEPS.
find_package(prometheus-cpp CONFIG REQUIRED)

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
tarrow_win_static(PkgConfig::NGHTTP2 nghttp2/nghttp2.h "nghttp2" NGHTTP2_STATICLIB "")
tarrow_win_static(PkgConfig::LIBZIP zip.h "zip" ZIP_STATIC "ZLIB::ZLIB;bcrypt;advapi32")
