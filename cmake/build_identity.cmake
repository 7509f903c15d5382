# Computes the build identity at build time (see BuildIdentity.cmake):
#   cmake -DSOURCE_DIR=<sources> -DOUT_DIR=<folder> -P build_identity.cmake
# OUT_DIR holds settings.txt (written by the configuration); the script
# writes build_identity.txt and build_identity.cpp there, each only when its
# content changes.

file(READ ${OUT_DIR}/settings.txt settings)
if(settings MATCHES "^fixed=([0-9a-z]+)\n")
  set(identity ${CMAKE_MATCH_1})
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${SOURCE_DIR}/src/* ${SOURCE_DIR}/cmake/*)
  list(APPEND files ${SOURCE_DIR}/CMakeLists.txt)
  list(SORT files)
  set(text "${settings}")
  foreach(file IN LISTS files)
    file(SHA256 ${file} digest)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
    string(APPEND text "${rel} ${digest}\n")
  endforeach()
  string(SHA256 digest "${text}")
  string(SUBSTRING "${digest}" 0 16 identity)
endif()

file(CONFIGURE OUTPUT ${OUT_DIR}/build_identity.txt CONTENT "${identity}\n")
# Exported by every module library and checked by the loader before
# anything else of a library is used (module/loader.cpp).
file(CONFIGURE OUTPUT ${OUT_DIR}/build_identity.cpp CONTENT
     "// Generated at build time by cmake/build_identity.cmake.\nextern \"C\" __attribute__((visibility(\"default\"))) const char tolvane_module_build_id[] = \"${identity}\";\n")
