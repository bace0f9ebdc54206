# Build-wide settings: language level, warnings, visibility, sanitizers, ccache.
# Tests and benchmarks build by default only when the kit is the top-level project, not when a
# user's project adds it with add_subdirectory or FetchContent.
option(TAVRIN_BUILD_TESTS "Build the GoogleTest suites" ${PROJECT_IS_TOP_LEVEL})
option(TAVRIN_BUILD_BENCH "Build the Google Benchmark programs" ${PROJECT_IS_TOP_LEVEL})
option(TAVRIN_BUILD_FUZZ "Build the libFuzzer targets (needs clang; scripts/test turns it on)" OFF)
set(TAVRIN_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set(TAVRIN_UBSAN_SKIP "" CACHE STRING "UBSan checks the address build leaves out, e.g. 'vptr,alignment,null'")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld when the machine has it: every test program links the layers statically, and GNU ld took
# some 12 s a program (debug sections compressed) where lld takes under 2.
option(TAVRIN_USE_LLD "Link with lld when it is installed" ON)
find_program(TAVRIN_LLD_PROGRAM ld.lld)
if(TAVRIN_USE_LLD AND TAVRIN_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)
# Programs keep their debug sections compressed: each test program links the layers statically,
# and uncompressed a build tree grew to some 10 GB.
add_link_options(-Wl,--compress-debug-sections=zlib)

if(TAVRIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(TAVRIN_UBSAN_SKIP)
    add_compile_options(-fno-sanitize=${TAVRIN_UBSAN_SKIP})
  endif()
  # gcc 12 at -O1 with ASan reports <regex>'s own std::function members as maybe uninitialised
  # in every test that builds a std::regex; the warning stays on in the other builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(TAVRIN_BUILD_FUZZ)
  # Instrument every layer for coverage; the fuzz programs add the libFuzzer main. No report is
  # recovered from: undefined behaviour stops the run as a memory fault does.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
