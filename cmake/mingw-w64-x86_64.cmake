# Cross-compiling for 64-bit Windows with Debian's MinGW-w64, posix thread model
# (std::thread and std::mutex need it). Libraries are searched only in the MinGW
# sysroot and in the folders given as TARROW_WIN_DEPS (';'-separated install prefixes
# of the libraries built for this target); never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARROW_WIN_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARROW_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARROW_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARROW_WIN_TRIPLE}-windres)
set(CMAKE_AR ${TARROW_WIN_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARROW_WIN_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Passed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARROW_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${TARROW_WIN_TRIPLE} ${TARROW_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine, without a display and quietly.
find_program(TARROW_WINE NAMES wine64 wine PATHS /usr/lib/wine)  # Debian: /usr/lib/wine/wine64
if(TARROW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARROW_WINE})
endif()
