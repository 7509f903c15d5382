#pragma once

// The module libraries: the package module (the built-in command handlers
// and the package store) and its parts, libraries opened on first use, so
// that a command maps only what it uses. What pulls in large libraries is a
// part: the network side (libcurl, TLS), archives (libarchive), digests
// (libcrypto), the keychain (libdbus) and YAML (yaml-cpp).
//
// Each is lib/tolvane/libtolvane-<part>-<build identity>.so, relative to the
// folder holding the executable; the executable loads only those of its own
// build, and after a self-upgrade the old and new build's libraries stand
// side by side until the old ones are removed. Each exports its build
// identity and its entry point `tolvane_<part>_module_api` (both named by
// tolvane_module from the part's name), which returns the library's table:
// plain C++ functions and objects, since only a library of this very build
// is accepted. An area with a part declares the table in its part.h.

#include <string_view>

#include "base/error.h"

namespace tolvane::module {

inline constexpr const char* MODULE_RELATIVE_DIR = "../lib/tolvane";
inline constexpr const char* MODULE_FILE_PREFIX = "libtolvane-";
// Every module library exports its build identity under this name (a
// C string), checked before anything else of the library is used.
inline constexpr const char* MODULE_BUILD_ID_SYMBOL = "tolvane_module_build_id";

// Opens the library of `part` of this build once per process (a library of
// another build is refused, never called) and returns its table.
base::Result<const void*> module_part(std::string_view part);

}  // namespace tolvane::module
