# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds for Windows with Debian's mingw-w64, the POSIX threads variant (the one with
# std::thread and std::mutex). PARVELIN_WINDOWS_ARCH picks the target: x86_64 (the default) or
# i686 (32-bit x86).
set(CMAKE_SYSTEM_NAME Windows)

if(NOT PARVELIN_WINDOWS_ARCH)
    set(PARVELIN_WINDOWS_ARCH x86_64)
endif()
if(NOT PARVELIN_WINDOWS_ARCH MATCHES "^(x86_64|i686)$")
    message(FATAL_ERROR "PARVELIN_WINDOWS_ARCH is ${PARVELIN_WINDOWS_ARCH}: x86_64 or i686")
endif()
# CMake reads this file again for each try_compile project, which sees only the variables named
# here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PARVELIN_WINDOWS_ARCH)
set(CMAKE_SYSTEM_PROCESSOR ${PARVELIN_WINDOWS_ARCH})

set(PARVELIN_MINGW_TRIPLET ${PARVELIN_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${PARVELIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARVELIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PARVELIN_MINGW_TRIPLET}-windres)

# Headers and libraries of the target only; programs of the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${PARVELIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake run what it builds (test discovery, ctest) under wine64, which hands 32-bit programs
# to wine32; WINEPATH must name the folders of the mingw runtime DLLs.
find_program(PARVELIN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PARVELIN_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PARVELIN_WINE64})
endif()
