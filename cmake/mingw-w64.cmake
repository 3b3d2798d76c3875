# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads), linked statically, the
# dependencies taken from the prefix scripts/mingw-deps.sh builds:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DTERVIK_WIN_PREFIX=$(bash scripts/mingw-deps.sh)
# Test programs run under wine (the emulator below), in the wine prefix TERVIK_WINEPREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TERVIK_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TERVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TERVIK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TERVIK_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TERVIK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(TERVIK_WIN_PREFIX "" CACHE PATH "Dependencies built for mingw (scripts/mingw-deps.sh)")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TERVIK_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${TERVIK_WIN_PREFIX} /usr/${TERVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the prefix's .pc files, never the host's.
if(TERVIK_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TERVIK_WIN_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_NO_CURL_CMAKE TRUE)

# One .exe with no mingw DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and gtest discovery) run the programs through wine with a quiet, self-contained prefix.
# The DLL overrides keep wine from offering to install Mono and Gecko.
find_program(TERVIK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TERVIK_WINE)
  find_program(TERVIK_WINE NAMES wine64 wine)
endif()
if(TERVIK_WINE)
  if(NOT TERVIK_WINEPREFIX)
    set(TERVIK_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine prefix of the test runs")
  endif()
  # Through scripts/wine-run.sh, which starts once more a program that wine ended before it ran.
  # WINEDEBUG comes from the environment when set (to see wine's own errors), else it is quiet.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${TERVIK_WINEPREFIX} WINEDLLOVERRIDES=mscoree,mshtml=
    bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${TERVIK_WINE})
endif()
