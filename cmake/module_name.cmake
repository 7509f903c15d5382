# Names a module library after the build identity (see tolvane_module):
#   cmake -DLIBRARY=<linked file> -DPART=<part> -DIDENTITY_FILE=<build_identity.txt>
#         -DDIR=<lib/tolvane> -DMODE=link|rename -P module_name.cmake
# gives DIR/libtolvane-<part>-<identity>.so: a hard link to LIBRARY (link,
# the build folder, which keeps the linked file) or LIBRARY itself moved
# there (rename, an installed tree). In the build folder the part's
# libraries of other identities go: it holds one build, as a home does.

file(STRINGS ${IDENTITY_FILE} identity LIMIT_COUNT 1)
set(named ${DIR}/libtolvane-${PART}-${identity}.so)
if(MODE STREQUAL "rename")
  file(RENAME ${LIBRARY} ${named})
else()
  file(GLOB others ${DIR}/libtolvane-${PART}-*.so)
  foreach(other IN LISTS others)
    if(NOT other STREQUAL named AND other MATCHES "/libtolvane-${PART}-[0-9a-z]+\\.so$")
      file(REMOVE ${other})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${DIR})
  file(REMOVE ${named})
  file(CREATE_LINK ${LIBRARY} ${named} COPY_ON_ERROR)
endif()
