# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compilers and runs what it builds under
# Wine. CENDRA_WINDOWS_ROOT is the folder of the libraries cross-built by
# scripts/windows-toolchain.sh, which prints it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT IS_DIRECTORY "${CENDRA_WINDOWS_ROOT}")
  message(FATAL_ERROR "CENDRA_WINDOWS_ROOT='${CENDRA_WINDOWS_ROOT}' is not the folder that "
                      "scripts/windows-toolchain.sh printed")
endif()
# The checks that CMake compiles in projects of their own read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CENDRA_WINDOWS_ROOT)

# The posix thread model: the default one has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_ASM_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# One executable that needs only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH "${CENDRA_WINDOWS_ROOT}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross build's own wx-config: a program, so not looked for below the find root.
set(WX_CONFIG "${CENDRA_WINDOWS_ROOT}/bin/wx-config" CACHE FILEPATH "wx-config of the Windows libraries")

# Tests run under Wine, in a prefix of the build's own.
find_program(CENDRA_WINE wine REQUIRED)
cmake_path(SET wine_env NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh")
set(CMAKE_CROSSCOMPILING_EMULATOR "${wine_env}" "${CMAKE_BINARY_DIR}/wine" "${CENDRA_WINE}")
