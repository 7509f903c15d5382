#pragma once

// Removing a file or a whole tree of folders.

#include <filesystem>

#include "base/error.h"

namespace tolvane::base {

// Removes a file, a symbolic link or a folder with everything below it.
// Folders without write or search permission for the owner are opened up
// first, so a tree unpacked from an archive with such modes goes too.
// A missing path is success.
Status remove_tree(const std::filesystem::path& path);

}  // namespace tolvane::base
