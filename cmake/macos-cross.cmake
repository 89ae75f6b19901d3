# Cross-compiling for macOS on Linux with Zig's clang, which brings the macOS SDK's headers
# and libraries to link against and builds libc++ for the target itself. scripts/macos-cross
# installs Zig and uses this file; by hand:
#
#   cmake -S . -B build-macos-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake \
#         -DVELMAR_ZIG=/path/to/zig -DVELMAR_MACOS_ARCH=arm64 [-DVELMAR_MACOS_PREFIX=DIR]
#
# VELMAR_MACOS_PREFIX holds what was built for macOS beforehand (GoogleTest); nothing is
# looked for on the Linux host. The programs built here run only on a Mac: the tests are
# built and linked, not discovered or run.
set(CMAKE_SYSTEM_NAME Darwin)

set(VELMAR_ZIG "" CACHE FILEPATH "The zig executable")
set(VELMAR_MACOS_ARCH arm64 CACHE STRING "The architecture to build for: arm64 or x86_64")
set(VELMAR_MACOS_PREFIX "" CACHE PATH "Where libraries built for macOS are installed")
# try_compile runs this file again in projects of its own, which see only these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     VELMAR_ZIG VELMAR_MACOS_ARCH VELMAR_MACOS_PREFIX)

if(NOT VELMAR_ZIG)
  message(FATAL_ERROR "macos-cross: set VELMAR_ZIG to the zig executable (scripts/macos-cross installs one)")
endif()
if(VELMAR_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(VELMAR_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "macos-cross: VELMAR_MACOS_ARCH must be arm64 or x86_64, not '${VELMAR_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VELMAR_MACOS_ARCH})

# Zig takes the oldest macOS to run on from the target's version and ignores
# -mmacosx-version-min, so the deployment target goes into the target.
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "macos-cross: CMAKE_OSX_DEPLOYMENT_TARGET is not set")
endif()
set(target ${zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})

set(CMAKE_C_COMPILER "${VELMAR_ZIG}" cc)
set(CMAKE_CXX_COMPILER "${VELMAR_ZIG}" c++)
set(CMAKE_C_COMPILER_TARGET ${target})
set(CMAKE_CXX_COMPILER_TARGET ${target})
# Zig links by itself; the archiver is LLVM's (Debian's llvm-14).
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)

set(CMAKE_FIND_ROOT_PATH "${VELMAR_MACOS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
