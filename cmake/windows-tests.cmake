# The test tools of the Windows build: GoogleTest and GoogleMock built from Debian's
# googletest sources with the cross compiler, libcurl from TARROW_WIN_DEPS. The test
# programs run under wine (CMAKE_CROSSCOMPILING_EMULATOR, set by the toolchain file);
# their cases are listed when ctest runs, not when they are built, since listing them
# needs wine as well.
set(TARROW_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TARROW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

find_package(CURL REQUIRED CONFIG)

set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
