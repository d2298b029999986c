# The UnRAR library compiled from Debian's own source package, for builds
# that cannot use the system's shared library: the Windows daemon and the
# instrumented library of the archive fuzzer.
#
#   vestrel_unrar_library(<target>)
#
# adds the static library <target> from VESTREL_UNRAR_SOURCE; when that is
# empty, scripts/unrar-source fetches the source once into .cache/.

set(VESTREL_UNRAR_SOURCE "" CACHE PATH "Unpacked unrar-nonfree source; empty fetches it")

function(vestrel_unrar_source out)
  if(VESTREL_UNRAR_SOURCE)
    set(${out} ${VESTREL_UNRAR_SOURCE} PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/unrar-source
    OUTPUT_VARIABLE lines
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/unrar-source failed (${status})")
  endif()
  string(REGEX REPLACE ".*\n" "" dir "${lines}")
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

function(vestrel_unrar_library target)
  vestrel_unrar_source(dir)
  if(NOT EXISTS ${dir}/dll.hpp)
    message(FATAL_ERROR "no UnRAR source in ${dir}")
  endif()
  # The objects of the library's own makefile target "lib".
  set(objects
    rar strlist strfn pathfn smallfn global file filefn filcreat
    archive arcread unicode system crypt crc rawread encname
    resource match timefn rdwrfn consio options errhnd rarvm secpassword
    rijndael getbits sha1 sha256 blake2s hash extinfo extract volume
    list find unpack headers threadpool rs16 cmddata ui
    filestr scantree dll qopen)
  if(WIN32)
    # The static archive also needs the Windows version checks.
    list(APPEND objects isnt)
  endif()
  list(TRANSFORM objects PREPEND ${dir}/)
  list(TRANSFORM objects APPEND .cpp)
  if(WIN32)
    # And the COM string helper that MinGW-w64 has no library for.
    list(APPEND objects ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/mingw-compat/comsupp.cpp)
  endif()
  add_library(${target} STATIC ${objects})
  target_include_directories(${target} INTERFACE ${dir})
  target_compile_definitions(${target}
    PRIVATE RARDLL _FILE_OFFSET_BITS=64 _LARGEFILE_SOURCE
    PUBLIC RARDLL)
  # Third-party code: its own warnings are not ours to fail on.
  target_compile_options(${target} PRIVATE -w)
  if(WIN32)
    # MinGW-w64 spells the SDK headers PowrProf.h and Wbemidl.h in lower
    # case: two one-line headers of ours forward to them.
    target_include_directories(${target} BEFORE PRIVATE
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/mingw-compat)
    # The Windows version checks ask WMI through COM.
    target_link_libraries(${target} PUBLIC powrprof ole32 oleaut32 wbemuuid)
  else()
    target_compile_definitions(${target} PRIVATE RAR_SMP)
    find_package(Threads REQUIRED)
    target_link_libraries(${target} PUBLIC Threads::Threads)
  endif()
endfunction()
