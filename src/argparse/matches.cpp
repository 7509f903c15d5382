/*
 * Stores the outcome of a parse and answers questions about it by argument id. Lookups go through
 * `find`, a linear search of `args_`, and `entry` adds a record when there is none. `take` moves a
 * record out, so later lookups no longer see it. A subcommand's results are a nested object of the
 * same type.
 */
#include "argparse/matches.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace tolvane::argparse {
namespace {

std::string type_name(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // Falls back on the raw name when demangling fails. The text is copied before the buffer is
  // released, and freeing a null pointer does nothing.
  std::string out = status == 0 && demangled != nullptr ? demangled : t.name();
  std::free(demangled);
  return out;
}

}  // namespace

// A value filled in from a default does not count as present, although `source` and `find` still
// report it.
bool ArgMatches::is_present(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m != nullptr && m->source != ValueSource::Default;
}

std::optional<ValueSource> ArgMatches::source(std::string_view id) const {
  const MatchedArg* m = find(id);
  if (m == nullptr) return std::nullopt;
  return m->source;
}

std::optional<std::string> ArgMatches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return sub_->first;
}

const ArgMatches* ArgMatches::subcommand_matches() const { return sub_ ? &sub_->second : nullptr; }
ArgMatches* ArgMatches::subcommand_matches_mut() { return sub_ ? &sub_->second : nullptr; }

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::remove_subcommand() {
  if (!sub_) return std::nullopt;
  auto out = std::move(*sub_);
  sub_.reset();
  return out;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches sub) {
  sub_ = std::make_shared<std::pair<std::string, ArgMatches>>(std::move(name), std::move(sub));
}

MatchedArg& ArgMatches::entry(const std::string& id) {
  if (MatchedArg* m = find(id)) return *m;
  args_.emplace_back(id, MatchedArg{});
  return args_.back().second;
}

MatchedArg* ArgMatches::find(std::string_view id) {
  for (auto& [key, value] : args_) {
    if (key == id) return &value;
  }
  return nullptr;
}

const MatchedArg* ArgMatches::find(std::string_view id) const {
  for (const auto& [key, value] : args_) {
    if (key == id) return &value;
  }
  return nullptr;
}

void ArgMatches::erase(std::string_view id) {
  std::erase_if(args_, [&](const auto& e) { return e.first == id; });
}

std::expected<std::optional<MatchedArg*>, MatchesError> ArgMatches::take(std::string_view id) {
  // An id is accepted if it was declared or has a record. An unknown id is an error, while a known
  // one without a record yields an empty optional.
  if (std::find(known_ids_.begin(), known_ids_.end(), id) == known_ids_.end() && find(id) == nullptr) {
    return std::unexpected(MatchesError{
        "Unknown argument or group id.  Make sure you are using the argument id and not the short or long flags"});
  }
  MatchedArg* m = find(id);
  if (m == nullptr) return std::optional<MatchedArg*>();
  // The record must leave `args_` before `erase` destroys it. The returned pointer refers to
  // `taken_`, so the next successful `take` overwrites what it points to.
  taken_ = std::move(*m);
  erase(id);
  return std::optional<MatchedArg*>(&taken_);
}

MatchesError ArgMatches::downcast_error(const std::type_info& wanted, const std::type_info& actual) {
  return MatchesError{"Could not downcast to " + type_name(wanted) + ", need to downcast to " + type_name(actual)};
}

}  // namespace tolvane::argparse
