# Values of the build that the version information reports. The source
# revision comes from git unless given with TOLVANE_COMMIT_HASH (builds outside
# a checkout); a new commit re-runs the configuration, so it follows the
# checkout. The revision date and the build time are fixed values of this
# release, so that every build of it reports the same ones.

set(TOLVANE_COMMIT_HASH "" CACHE STRING "Source revision of the build (40 hex digits); empty: taken from git")
set(TOLVANE_COMMIT_DATE "" CACHE STRING "Date of the source revision (YYYY-MM-DD); empty: that of this release")
set(TOLVANE_BUILD_TIMESTAMP "" CACHE STRING "Time of the build (UTC, RFC 3339, nanoseconds, Z); empty: that of this release")

find_package(Git QUIET)

function(tolvane_git out)
  set(${out} "" PARENT_SCOPE)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} ${ARGN}
                    OUTPUT_VARIABLE value RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      set(${out} "${value}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(tolvane_commit_hash "${TOLVANE_COMMIT_HASH}")
set(tolvane_commit_date "${TOLVANE_COMMIT_DATE}")
if(tolvane_commit_date STREQUAL "")
  set(tolvane_commit_date "2026-04-21")
endif()
set(tolvane_build_timestamp "${TOLVANE_BUILD_TIMESTAMP}")
if(tolvane_build_timestamp STREQUAL "")
  set(tolvane_build_timestamp "2026-04-21T14:10:36.571810011Z")
endif()
if(tolvane_commit_hash STREQUAL "")
  tolvane_git(tolvane_commit_hash rev-parse HEAD)
endif()

if(tolvane_commit_hash STREQUAL "")
  message(WARNING "No git revision found and TOLVANE_COMMIT_HASH not set: the build reports an all-zero revision")
  string(REPEAT "0" 40 tolvane_commit_hash)
endif()
if(NOT tolvane_commit_hash MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]*$")
  message(FATAL_ERROR "TOLVANE_COMMIT_HASH must be lowercase hexadecimal digits, at least seven: '${tolvane_commit_hash}'")
endif()

if(NOT tolvane_commit_date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "TOLVANE_COMMIT_DATE must read YYYY-MM-DD: '${tolvane_commit_date}'")
endif()
if(NOT tolvane_build_timestamp MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]Z$")
  message(FATAL_ERROR "TOLVANE_BUILD_TIMESTAMP must read YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ: '${tolvane_build_timestamp}'")
endif()

# The build is made for the machine that builds it (no cross builds).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" tolvane_cpu)
if(tolvane_cpu STREQUAL "amd64")
  set(tolvane_cpu "x86_64")
elseif(tolvane_cpu STREQUAL "arm64")
  set(tolvane_cpu "aarch64")
endif()
set(tolvane_host_triple "${tolvane_cpu}-unknown-linux-gnu")

# Re-run the configuration when HEAD moves (commit, checkout, rebase).
tolvane_git(tolvane_head_log rev-parse --path-format=absolute --git-path logs/HEAD)
if(tolvane_head_log AND EXISTS "${tolvane_head_log}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tolvane_head_log}")
endif()
