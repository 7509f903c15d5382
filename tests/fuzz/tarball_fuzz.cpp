// Package tarballs: unpacked and verified in a temporary folder of a scratch
// home, as an install does before anything is installed. Whatever an input
// leaves in the home's tmp is removed before the next one. Checked: a
// package that passes lists only files inside its unpack folder, and no
// input makes anything outside the home's tmp.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "package/tarball.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path home = [] {
    const fs::path dir = tolvane::fuzz::scratch_dir() / "home";
    fs::create_directories(dir / "tmp");
    ::setenv("TOLVANE_HOME", dir.c_str(), 1);
    ::setenv("TMPDIR", tolvane::fuzz::scratch_dir().c_str(), 1);
    return dir;
  }();
  const fs::path tarball = tolvane::fuzz::scratch_dir() / "input.tar.gz";
  tolvane::fuzz::write_input(tarball, {reinterpret_cast<const char*>(data), size});
  {
    auto unpacked = tolvane::package::unpack_package_tarball(tarball);
    // Checked: a package that passes names only files inside its folder.
    if (unpacked) {
      const fs::path folder = fs::weakly_canonical(unpacked->temp_dir());
      for (const auto& entry : unpacked->files) {
        const fs::path file = fs::weakly_canonical(entry.filepath);
        auto [end, rest] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
        if (end != folder.end() || rest == file.end()) __builtin_trap();
      }
    }
  }
  // Checked: nothing was made outside the home's tmp.
  for (const auto& entry : fs::directory_iterator(tolvane::fuzz::scratch_dir())) {
    const auto name = entry.path().filename();
    if (name != "home" && name != "input.tar.gz") __builtin_trap();
  }
  for (const auto& entry : fs::directory_iterator(home)) {
    if (entry.path().filename() != "tmp") __builtin_trap();
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "tmp", ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  return 0;
}
