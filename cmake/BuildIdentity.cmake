# The build identity: one short hash that the executable and every module
# library of one build share, and that differs between builds whose module
# table could differ. The executable loads only modules of its own identity
# (it is in their file names and checked at load), so a core upgraded half
# way never pairs its executable with another build's module.
#
# It hashes every file of the sources that go into the core (src/, cmake/,
# the top CMakeLists.txt), the compiler, the build type and flags, and
# TOLVANE_BUILD_ID_SALT. The hash is taken at build time
# (cmake/build_identity.cmake), so an edit re-runs no configuration: it
# rewrites the one small identity unit, which every module library and the
# executable link, and the module libraries' names follow at link time
# (tolvane_module). TOLVANE_FIXED_BUILD_ID replaces the hash for development
# builds, so that an edit relinks only what contains the edited file.

set(TOLVANE_BUILD_ID_SALT "" CACHE STRING
    "Extra text hashed into the build identity: two builds of the same sources with different salts are different builds")
set(TOLVANE_FIXED_BUILD_ID "" CACHE STRING
    "A fixed build identity instead of the hash of the sources (development builds only; empty: the hash)")
if(NOT TOLVANE_FIXED_BUILD_ID MATCHES "^[0-9a-z]*$")
  message(FATAL_ERROR "TOLVANE_FIXED_BUILD_ID must be lowercase letters and digits: '${TOLVANE_FIXED_BUILD_ID}'")
endif()

set(TOLVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(tolvane_identity_dir ${TOLVANE_GENERATED_DIR}/build_identity)
# The identity as text, for the steps that name module libraries after it.
set(TOLVANE_BUILD_ID_FILE ${tolvane_identity_dir}/build_identity.txt)
set(tolvane_identity_unit ${tolvane_identity_dir}/build_identity.cpp)

# What the configuration knows of the build; rewritten only when it changes.
string(TOUPPER "${CMAKE_BUILD_TYPE}" tolvane_identity_type)
file(CONFIGURE OUTPUT ${tolvane_identity_dir}/settings.txt CONTENT
     "fixed=${TOLVANE_FIXED_BUILD_ID}\nsalt=${TOLVANE_BUILD_ID_SALT}\ncxx=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\ntype=${CMAKE_BUILD_TYPE}\nflags=${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tolvane_identity_type}}\n")

set(tolvane_identity_depends ${tolvane_identity_dir}/settings.txt ${PROJECT_SOURCE_DIR}/cmake/build_identity.cmake)
if(TOLVANE_FIXED_BUILD_ID STREQUAL "")
  # The listing is checked at every build (a file added or removed
  # re-runs the configuration); the files' content is not.
  file(GLOB_RECURSE tolvane_identity_files LIST_DIRECTORIES false CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/* ${PROJECT_SOURCE_DIR}/cmake/*)
  list(APPEND tolvane_identity_depends ${tolvane_identity_files} ${PROJECT_SOURCE_DIR}/CMakeLists.txt)
endif()

# The stamp is the command's output; the unit and the text are rewritten
# only when the identity changes, so an edit that does not change it (or a
# fixed identity) rebuilds nothing behind them.
add_custom_command(
  OUTPUT ${tolvane_identity_dir}/build_identity.stamp
  BYPRODUCTS ${tolvane_identity_unit} ${TOLVANE_BUILD_ID_FILE}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${tolvane_identity_dir}
          -P ${PROJECT_SOURCE_DIR}/cmake/build_identity.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${tolvane_identity_dir}/build_identity.stamp
  DEPENDS ${tolvane_identity_depends}
  COMMENT "Computing the build identity"
  VERBATIM)

# The identity unit, compiled once: every module library links it (it
# exports the identity the loader checks), and so does the loader. The
# stamp among its sources attaches the command to it.
add_library(tv_build_identity STATIC ${tolvane_identity_unit} ${tolvane_identity_dir}/build_identity.stamp)
