# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the package
# g++-mingw-w64-x86-64-win32):
#   cmake -S wintools/windows -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESTREL_MINGW_TRIPLET x86_64-w64-mingw32)
# The thread model: the tools take the default compiler, the daemon the
# "-posix" one, whose runtime brings the POSIX threads it uses.
if(NOT DEFINED VESTREL_MINGW_THREADS)
  set(VESTREL_MINGW_THREADS "")
endif()
set(CMAKE_C_COMPILER ${VESTREL_MINGW_TRIPLET}-gcc${VESTREL_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${VESTREL_MINGW_TRIPLET}-g++${VESTREL_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${VESTREL_MINGW_TRIPLET}-windres)

# Headers and libraries only from the MinGW-w64 tree, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VESTREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime is linked in, so a program needs no DLL beside
# it, only those of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
