# The test tools of the Windows build: GoogleTest and GoogleMock built from Debian's
# googletest sources with the cross compiler, libcurl from TARROW_WIN_DEPS. The test
# programs run under wine (CMAKE_CROSSCOMPILING_EMULATOR, set by the toolchain file);
# their cases are listed when ctest runs, not when they are built, since listing them
# needs wine as well.
set(TARROW_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TARROW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# libcurl is the HTTPS client of the end-to-end support, which does not build for
# Windows yet; `build-windows.sh --ported` builds without it.
find_package(CURL CONFIG)

set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# What each unit test program links on Windows: the tests of the modules below the
# store need only tarrow_util (and the header-only helpers of tests/support); the
# store's tests the store and test_support; the rest the whole program. So each module's
# tests build and run under wine as soon as that module builds, whatever the modules
# above it do.
set(TARROW_WIN_UTIL_TESTS json_test timefmt_test textcase_test rwlock_test log_test fsutil_test
    os_calendar_test os_file_test os_host_test os_path_test)
set(TARROW_WIN_STORE_TESTS store_test drivers_test profiles_test relocate_test verify_test wim_test)
# The test programs of the modules ported so far: they must build and pass under wine
# (label windows_required; `ninja windows_required` builds them). A module's tests join
# once it builds for Windows.
set(TARROW_WIN_REQUIRED_TESTS ${TARROW_WIN_UTIL_TESTS})
function(tarrow_win_test_libs tname out)
  if(tname IN_LIST TARROW_WIN_UTIL_TESTS)
    set(${out} tarrow_util tarrow_protocol PARENT_SCOPE)
    target_include_directories(${tname} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  elseif(tname IN_LIST TARROW_WIN_STORE_TESTS)
    set(${out} tarrow_store test_support PARENT_SCOPE)
  else()
    set(${out} tarrow_main test_support PARENT_SCOPE)
  endif()
endfunction()

# The test support that still speaks POSIX (sockets, fork and exec, the Samba helper)
# is left out of test_support on Windows; the test programs that need it do not link
# there until it is moved onto the platform layer.
set(TARROW_WIN_SUPPORT_EXCLUDE "/(client|private_smbd|raw_conn|server_process|udp)\\.cpp$")
