// A package's file list `files` (CSV), read the way the package store reads
// installed lists: joined to the list's folder without looking at the disk.
// Checked: a list written from the entries read reads back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/file_list.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto list = tolvane::fuzz::scratch_dir() / "files";
  tolvane::fuzz::write_input(list, {reinterpret_cast<const char*>(data), size});
  auto entries = tolvane::package::read_file_list_lexical(list);
  if (!entries) return 0;
  // Checked: what is written reads back as the same entries.
  auto text = tolvane::package::format_file_list(*entries, list);
  if (!text) return 0;
  tolvane::fuzz::write_input(list, *text);
  auto again = tolvane::package::read_file_list_lexical(list);
  if (!again || *again != *entries) __builtin_trap();
  return 0;
}
