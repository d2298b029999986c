# The MinGW-w64 toolchain with the POSIX thread model (the package
# g++-mingw-w64-x86-64-posix): winpthreads gives the daemon the threads,
# locks and clocks it uses on Linux.
set(VESTREL_MINGW_THREADS -posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
