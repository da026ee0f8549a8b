# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds for 32-bit Windows (x86) with Debian's mingw-w64, the POSIX threads variant (the one
# with std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PARVELIN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PARVELIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARVELIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PARVELIN_MINGW_TRIPLET}-windres)

# Headers and libraries of the target only; programs of the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${PARVELIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake run what it builds (test discovery, ctest) under wine (32-bit programs need wine32); WINEPATH must name the
# folders of the mingw runtime DLLs.
find_program(PARVELIN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PARVELIN_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PARVELIN_WINE64})
endif()
