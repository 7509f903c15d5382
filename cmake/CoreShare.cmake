# The core's shared files and the installed layout.
#
# share/tolvane-core/licenses.json and sbom.gzip are generated after the
# executable and the module libraries are linked, from what those really
# link (cmake/bill_of_materials.py says how). The build tree holds them where
# a home directory does, so bin/, lib/tolvane/ and share/tolvane-core/ of the
# build folder form the same tree that `cmake --install` lays out.

find_program(TOLVANE_PYTHON3 python3 HINTS /usr/bin REQUIRED)
find_program(TOLVANE_READELF readelf REQUIRED)
find_program(TOLVANE_DPKG dpkg REQUIRED)

set(TOLVANE_CORE_SHARE_DIR ${CMAKE_BINARY_DIR}/share/tolvane-core)
set(tolvane_bom_dir ${CMAKE_BINARY_DIR}/bill-of-materials)
set(tolvane_executable_map ${tolvane_bom_dir}/tolvane.map)
file(MAKE_DIRECTORY ${tolvane_bom_dir})

# The link maps name every archive member and start-up object the linker took
# (tolvane_module writes those of the module libraries).
target_link_options(tolvane PRIVATE -Wl,-Map=${tolvane_executable_map})
get_property(tolvane_modules GLOBAL PROPERTY TOLVANE_MODULES)
set(tolvane_module_args "")
foreach(module IN LISTS tolvane_modules)
  list(APPEND tolvane_module_args --module $<TARGET_FILE:${module}> --module-map ${tolvane_bom_dir}/${module}.map)
endforeach()

set(tolvane_core_share_files ${TOLVANE_CORE_SHARE_DIR}/licenses.json ${TOLVANE_CORE_SHARE_DIR}/sbom.gzip)
add_custom_command(
  OUTPUT ${tolvane_core_share_files}
  COMMAND ${TOLVANE_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/bill_of_materials.py
    --executable $<TARGET_FILE:tolvane>
    --executable-map ${tolvane_executable_map}
    ${tolvane_module_args}
    --build-identity-file ${TOLVANE_BUILD_ID_FILE}
    --compile-commands ${CMAKE_BINARY_DIR}/compile_commands.json
    --build-dir ${CMAKE_BINARY_DIR}
    --source-dir ${PROJECT_SOURCE_DIR}
    --license-file ${PROJECT_SOURCE_DIR}/LICENSE
    --header-cache ${tolvane_bom_dir}/headers.json
    --out-dir ${TOLVANE_CORE_SHARE_DIR}
  # Touch the outputs: the script keeps unchanged files as they are.
  COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${tolvane_core_share_files}
  DEPENDS tolvane ${tolvane_modules}
    ${PROJECT_SOURCE_DIR}/cmake/bill_of_materials.py ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Listing the linked components: licences and bill of materials"
  VERBATIM)
add_custom_target(tolvane_core_share ALL DEPENDS ${tolvane_core_share_files})

# `cmake --install` lays out the home directory's own tree. Fixed folder
# names, not GNUInstallDirs: the executable finds its module libraries at
# ../lib/tolvane and the core's files under share/tolvane-core.
install(TARGETS tolvane RUNTIME DESTINATION bin)
install(TARGETS ${tolvane_modules} LIBRARY DESTINATION lib/tolvane)
# Each installed as linked (libtolvane-<part>.so, stripped with --strip),
# then renamed after the build identity.
foreach(module IN LISTS tolvane_modules)
  get_target_property(part ${module} TOLVANE_PART)
  install(CODE "
    set(LIBRARY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tolvane/libtolvane-${part}.so\")
    set(PART ${part})
    set(IDENTITY_FILE ${TOLVANE_BUILD_ID_FILE})
    set(DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tolvane\")
    set(MODE rename)
    include(${PROJECT_SOURCE_DIR}/cmake/module_name.cmake)")
endforeach()
install(FILES ${tolvane_core_share_files} DESTINATION share/tolvane-core)
