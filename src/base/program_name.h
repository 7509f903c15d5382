#pragma once

// The program's own name, spelled here once, and the names made from it:
// the core's executable, package and library folder are "tolvane", a
// command's executable, package and library folder "tolvane-<command>",
// the core's folders of configuration and shared files "tolvane-core", and
// the home directory by default "~/.tolvane". Header-only, for the lean
// launcher as for the package side.

#include <array>
#include <cstddef>
#include <string_view>

namespace tolvane::base {

inline constexpr std::string_view PROGRAM_NAME = "tolvane";

namespace detail {

// A text of N characters put together at compile time.
template <std::size_t N>
struct JoinedName {
  std::array<char, N> chars{};
  constexpr std::string_view view() const { return {chars.data(), N}; }
};

template <std::size_t N>
constexpr JoinedName<N> join_name(std::string_view first, std::string_view second) {
  JoinedName<N> joined;
  std::size_t at = 0;
  for (const char c : first) joined.chars[at++] = c;
  for (const char c : second) joined.chars[at++] = c;
  return joined;
}

inline constexpr auto COMMAND_PREFIX_TEXT = join_name<PROGRAM_NAME.size() + 1>(PROGRAM_NAME, "-");
inline constexpr auto CORE_FOLDER_TEXT = join_name<PROGRAM_NAME.size() + 5>(PROGRAM_NAME, "-core");
inline constexpr auto HOME_FOLDER_TEXT = join_name<PROGRAM_NAME.size() + 1>(".", PROGRAM_NAME);

}  // namespace detail

// "tolvane-": the start of a command's executable and package names.
inline constexpr std::string_view COMMAND_PREFIX = detail::COMMAND_PREFIX_TEXT.view();
// "tolvane-core": the core's folder in the home's `config` and `share`.
inline constexpr std::string_view CORE_FOLDER = detail::CORE_FOLDER_TEXT.view();
// ".tolvane": the home directory's name in the user's home.
inline constexpr std::string_view HOME_FOLDER = detail::HOME_FOLDER_TEXT.view();

}  // namespace tolvane::base
