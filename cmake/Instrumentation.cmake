# Builds for finding faults rather than for use; both are off by default.
#
# TOLVANE_SANITIZE: every C++ target with AddressSanitizer and
# UndefinedBehaviorSanitizer, so the unit and end-to-end tests run under
# them. The sanitizers' runtimes are shared libraries, and the executable's
# C++ runtime must be the one they intercept, so in this build the executable
# links the shared C++ runtime (tolvane_link_core_executable) and the lean
# linkage of scripts/check-linkage.sh does not hold.
#
# TOLVANE_FUZZ: every target compiled with g++'s coverage calls, and one
# libFuzzer program per fuzz target (tests/fuzz) linked with the libFuzzer
# runtime of Debian's libclang-rt-14-dev; tests/fuzz/coverage_shim.cpp says
# how g++'s calls become libFuzzer's counters.

option(TOLVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TOLVANE_FUZZ "Build the libFuzzer programs of tests/fuzz (g++ coverage, libclang-rt-14-dev)" OFF)

if(TOLVANE_SANITIZE)
  # In the flags, not as compile options: they are part of the build
  # identity, and the configuration checks are compiled the same way.
  set(tolvane_sanitize_flags "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
  string(APPEND CMAKE_CXX_FLAGS " ${tolvane_sanitize_flags}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " -fsanitize=address,undefined")
endif()

if(TOLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "TOLVANE_FUZZ is made for g++'s -fsanitize-coverage=trace-pc (see tests/fuzz/coverage_shim.cpp)")
  endif()
  file(GLOB tolvane_libfuzzer_candidates
       /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  list(SORT tolvane_libfuzzer_candidates)
  list(GET tolvane_libfuzzer_candidates -1 tolvane_libfuzzer_default)
  set(TOLVANE_LIBFUZZER "${tolvane_libfuzzer_default}" CACHE FILEPATH "libFuzzer runtime (libclang_rt.fuzzer-<arch>.a)")
  if(NOT EXISTS "${TOLVANE_LIBFUZZER}")
    message(FATAL_ERROR "TOLVANE_FUZZ needs the libFuzzer runtime: apt-get install libclang-rt-14-dev")
  endif()
  # Made before the coverage options below, so that it has none: every later
  # target links it and takes its empty handlers unless libFuzzer's win.
  add_library(tolvane_coverage_stub STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/coverage_stub.cpp)
  link_libraries(tolvane_coverage_stub)
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()
