/*
 * Picks the part of the built-in changelog to print, the whole text or its newest section, and
 * writes it, like the quick guide, straight to standard output.
 */
#include "info/changelog.h"

#include "base/stdout.h"

namespace tolvane::info {

namespace {
constexpr std::string_view SECTION_START = "\n## ";
}  // namespace

std::string changelog_text(std::string_view changelog, bool full) {
  if (full) {
    std::string text(changelog);
    text += '\n';
    return text;
  }
  // The piece before the first section is the title and introduction.
  const auto first = changelog.find(SECTION_START);
  if (first == std::string_view::npos) return {};
  const auto begin = first + SECTION_START.size();
  const auto next = changelog.find(SECTION_START, begin);
  // With "T\n## 2\nb\n## 1\na" the section is "2\nb", printed as "## 2\nb\n". The last section has
  // no follower and runs to the end.
  const auto section = changelog.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
  std::string text = "## ";
  text += section;
  text += '\n';
  return text;
}

void print_changelog(bool full, std::shared_ptr<output::Output> output) {
  output.reset();
  base::print_or_die(changelog_text(CHANGELOG, full));
}

void print_quick_guide() { base::print_or_die(QUICK_GUIDE); }

}  // namespace tolvane::info
