# The build identity: one short hash that the executable and every module
# library of one build share, and that differs between builds whose module
# table could differ. The executable loads only modules of its own identity
# (it is in their file names and checked at load), so a core upgraded half
# way never pairs its executable with another build's module.
#
# It hashes every file of the sources that go into the core (src/, cmake/,
# the top CMakeLists.txt), the compiler, the build type and flags, and
# TOLVANE_BUILD_ID_SALT. Each of those files is a configuration dependency:
# an edit re-runs the configuration, so the identity (and the module file
# names that carry it) follow the sources.

set(TOLVANE_BUILD_ID_SALT "" CACHE STRING
    "Extra text hashed into the build identity: two builds of the same sources with different salts are different builds")

file(GLOB_RECURSE tolvane_identity_files LIST_DIRECTORIES false
     ${PROJECT_SOURCE_DIR}/src/* ${PROJECT_SOURCE_DIR}/cmake/*)
list(APPEND tolvane_identity_files ${PROJECT_SOURCE_DIR}/CMakeLists.txt)
list(SORT tolvane_identity_files)
string(TOUPPER "${CMAKE_BUILD_TYPE}" tolvane_identity_type)
set(tolvane_identity_text
    "salt=${TOLVANE_BUILD_ID_SALT}\ncxx=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\n"
    "type=${CMAKE_BUILD_TYPE}\nflags=${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tolvane_identity_type}}\n")
foreach(file IN LISTS tolvane_identity_files)
  file(SHA256 ${file} digest)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
  string(APPEND tolvane_identity_text "${rel} ${digest}\n")
endforeach()
string(SHA256 tolvane_identity_digest "${tolvane_identity_text}")
string(SUBSTRING "${tolvane_identity_digest}" 0 16 TOLVANE_BUILD_ID)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tolvane_identity_files})

# Only the loader and the modules' entry points include it, so a new
# identity recompiles those alone.
set(TOLVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${TOLVANE_GENERATED_DIR}/build_identity/build_identity.h
     CONTENT "// Generated at configuration time by cmake/BuildIdentity.cmake.\n#pragma once\n#define TOLVANE_BUILD_ID \"@TOLVANE_BUILD_ID@\"\n"
     @ONLY)
message(STATUS "Build identity: ${TOLVANE_BUILD_ID}")
