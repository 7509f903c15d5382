# Helpers shared by every area.
#
# Two kinds of library exist. Core libraries are linked (whole) into the
# `tolvane` executable, which exports their symbols. Module libraries are
# linked into the on-demand package module; they reach the core's code through
# the executable's exported symbols, so their dependencies on core libraries
# are dropped when the consumer is the module (one copy of the shared layers
# per process), and kept for every other consumer such as unit tests.

# tolvane_core_library(NAME SOURCES ... [DEPS ...])
function(tolvane_core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # One section per function: the executable's link drops what nothing
  # reaches and puts the functions of a start together (src/CMakeLists.txt).
  target_compile_options(${name} PRIVATE -ffunction-sections)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_CORE_LIBRARIES ${name})
endfunction()

# tolvane_module_library(NAME [UNLISTED] SOURCES ... [CORE_DEPS ...] [DEPS ...])
# CORE_DEPS are core libraries: linked for tests, resolved from the
# executable when linked into the module. UNLISTED: not linked into the
# package module itself (the implementation of one of its parts).
function(tolvane_module_library name)
  cmake_parse_arguments(ARG "UNLISTED" "" "SOURCES;CORE_DEPS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json tv_fmt)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  foreach(dep IN LISTS ARG_CORE_DEPS)
    # Headers are always needed; the archive only outside the module.
    target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${name} INTERFACE
      $<$<NOT:$<BOOL:$<TARGET_PROPERTY:TOLVANE_IS_MODULE>>>:${dep}>)
  endforeach()
  # Compiled into shared module libraries: only their entry points are
  # exported (see tolvane_module).
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT ARG_UNLISTED)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_MODULE_LIBRARIES ${name})
  endif()
endfunction()

# tolvane_module_part(AREA PART part ENTRY entry.cpp IMPL_SOURCES ... LAZY_SOURCES ...
#                     [CORE_DEPS ...] [DEPS ...] [LAZY_DEPS ...])
# An area whose implementation needs large libraries, made a part of the
# package module opened on first use (module/part.h). The part's name is
# given here only: the library's file and entry point follow from it.
# AREA_impl holds the implementation (with DEPS, in namespace `impl`), linked
# with the ENTRY (the table, AREA/part.h) into the part's own library
# lib/tolvane/libtolvane-<part>-<identity>.so. The LAZY_SOURCES are the
# front, the one definition of the area's functions, which calls the
# implementation through the table (module/part_front.h): AREA_lazy, in the
# package module, opens the part's library for it; AREA_linked, for every
# other consumer (unit tests), has the implementation and entry linked in.
# AREA is the one or the other.
function(tolvane_module_part area)
  cmake_parse_arguments(ARG "" "PART;ENTRY" "IMPL_SOURCES;LAZY_SOURCES;CORE_DEPS;DEPS;LAZY_DEPS" ${ARGN})
  tolvane_module_library(${area}_impl UNLISTED SOURCES ${ARG_IMPL_SOURCES} CORE_DEPS ${ARG_CORE_DEPS} DEPS ${ARG_DEPS})
  tolvane_module_library(${area}_lazy SOURCES ${ARG_LAZY_SOURCES} CORE_DEPS ${ARG_CORE_DEPS} tv_module
                         DEPS ${ARG_LAZY_DEPS})
  target_compile_definitions(${area}_lazy PRIVATE TOLVANE_PART="${ARG_PART}")
  tolvane_module_library(${area}_linked UNLISTED SOURCES ${ARG_LAZY_SOURCES} ${ARG_ENTRY} CORE_DEPS ${ARG_CORE_DEPS}
                         DEPS ${area}_impl ${ARG_LAZY_DEPS})
  target_compile_definitions(${area}_linked PRIVATE TOLVANE_PART_LINKED TOLVANE_PART_ENTRY=tolvane_${ARG_PART}_module_api)
  add_library(${area} INTERFACE)
  target_link_libraries(${area} INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:TOLVANE_IS_MODULE>>,${area}_lazy,${area}_linked>)
  tolvane_module(tolvane_${ARG_PART} PART ${ARG_PART} SOURCES ${ARG_ENTRY} LIBS ${area}_impl)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_MODULE_PARTS ${ARG_PART})
endfunction()

# tolvane_module(NAME PART part SOURCES ... LIBS ...)
# One shared library of the package side, loaded on demand:
# lib/tolvane/libtolvane-<part>-<build identity>.so. It exports its build
# identity and its entry point `tolvane_<part>_module_api` (TOLVANE_PART_ENTRY
# for module/part_entry.h), nothing else; the core's code it uses resolves
# against the executable's exported symbols.
# The identity is known only at build time (BuildIdentity.cmake): the
# library is linked under a fixed name in modules/ of the build folder, and
# each link names it after the identity in lib/tolvane (a hard link) and
# removes the part's libraries of earlier identities; installing renames it
# likewise (CoreShare.cmake).
function(tolvane_module name)
  cmake_parse_arguments(ARG "" "PART" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tv_build_identity)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE TOLVANE_PART_ENTRY=tolvane_${ARG_PART}_module_api)
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  file(CONFIGURE OUTPUT ${exports} CONTENT
       "{\n  global:\n    tolvane_module_build_id;\n    tolvane_${ARG_PART}_module_api;\n  local:\n    *;\n};\n")
  # Nothing in the library refers to its identity: taken from the archive
  # because it is exported.
  target_link_options(${name} PRIVATE -Wl,--undefined=tolvane_module_build_id -Wl,--version-script=${exports}
                      -Wl,-Map=${CMAKE_BINARY_DIR}/bill-of-materials/${name}.map)
  set_target_properties(${name} PROPERTIES
    TOLVANE_IS_MODULE ON
    TOLVANE_PART ${ARG_PART}
    OUTPUT_NAME tolvane-${ARG_PART}
    PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${TOLVANE_LINKED_MODULE_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${exports})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${name}> -DPART=${ARG_PART}
            -DIDENTITY_FILE=${TOLVANE_BUILD_ID_FILE} -DDIR=${TOLVANE_MODULE_DIR} -DMODE=link
            -P ${PROJECT_SOURCE_DIR}/cmake/module_name.cmake
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_MODULES ${name})
endfunction()

# tolvane_unit_test(NAME SOURCES ... LIBS ...)
function(tolvane_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE TOLVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 DISCOVERY_MODE PRE_TEST)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_CTEST_PROGRAMS ${name})
endfunction()

# tolvane_link_core_executable(TARGET)
# Links every core library whole into an executable and exports the
# project's own symbols (only those: see src/exported_symbols.list), so that
# the package module, loaded later, uses this executable's copy of them.
function(tolvane_link_core_executable target)
  get_property(core_libs GLOBAL PROPERTY TOLVANE_CORE_LIBRARIES)
  set(whole "")
  foreach(lib IN LISTS core_libs)
    list(APPEND whole $<TARGET_FILE:${lib}>)
  endforeach()
  set(symbols ${PROJECT_SOURCE_DIR}/src/exported_symbols.list)
  # The C++ runtime is linked statically: loading and relocating the shared
  # libstdc++ is most of the start-up time of a small C++ program, and every
  # run of an installed command pays it. The package module, loaded only for
  # built-in commands, brings the shared runtime along; both are the same
  # compiler's, and nothing that owns runtime state crosses between them.
  # A sanitizer build keeps the shared runtime: the sanitizers intercept its
  # functions, which they cannot do in a static copy.
  set(static_runtime -static-libstdc++ -static-libgcc)
  if(TOLVANE_SANITIZE)
    set(static_runtime "")
  endif()
  target_link_options(${target} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive
                      -Wl,--dynamic-list=${symbols} ${static_runtime})
  target_link_libraries(${target} PRIVATE ${core_libs})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${symbols})
  get_property(modules GLOBAL PROPERTY TOLVANE_MODULES)
  if(modules)
    add_dependencies(${target} ${modules})
  endif()
endfunction()
