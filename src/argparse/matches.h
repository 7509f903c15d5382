#pragma once

// The result of a successful parse: the values of each argument by id, in
// the order they were first given, and the chosen subcommand with its own
// matches. Values are taken out by type; a wrong type or an undefined id is
// a mismatch between the definition and its reader.

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tolvane::argparse {

enum class ValueSource { Default, Env, CommandLine };

struct MatchedArg {
  std::vector<std::any> values;
  ValueSource source = ValueSource::CommandLine;
};

// Why a value could not be taken: the id is not defined, or the value has
// another type.
struct MatchesError {
  std::string message;
};

class ArgMatches {
 public:
  // Whether the argument was given (on the command line or by its variable).
  bool is_present(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;

  template <typename T>
  std::expected<std::optional<T>, MatchesError> remove_one(std::string_view id) {
    auto found = take(id);
    if (!found) return std::unexpected(found.error());
    if (!*found || (**found)->values.empty()) return std::optional<T>();
    const std::any& v = (**found)->values.front();
    if (const T* p = std::any_cast<T>(&v)) return std::optional<T>(*p);
    return std::unexpected(downcast_error(typeid(T), v.type()));
  }

  template <typename T>
  std::expected<std::vector<T>, MatchesError> remove_many(std::string_view id) {
    auto found = take(id);
    if (!found) return std::unexpected(found.error());
    std::vector<T> out;
    if (!*found) return out;
    for (const std::any& v : (**found)->values) {
      const T* p = std::any_cast<T>(&v);
      if (p == nullptr) return std::unexpected(downcast_error(typeid(T), v.type()));
      out.push_back(*p);
    }
    return out;
  }

  // The chosen subcommand's name (aliases resolved), if any.
  std::optional<std::string> subcommand_name() const;
  const ArgMatches* subcommand_matches() const;
  // Takes the subcommand out of these matches.
  std::optional<std::pair<std::string, ArgMatches>> remove_subcommand();
  // Whether these are the matches of an undeclared subcommand (whatever its
  // name; after "--" even a declared name is taken as undeclared).
  bool is_external() const { return external_; }
  // The words after an undeclared subcommand's name.
  const std::vector<std::string>& external_args() const { return external_args_; }

  // Used while parsing.
  MatchedArg& entry(const std::string& id);
  MatchedArg* find(std::string_view id);
  const MatchedArg* find(std::string_view id) const;
  void erase(std::string_view id);
  const std::vector<std::pair<std::string, MatchedArg>>& entries() const { return args_; }
  void set_known_ids(std::vector<std::string> ids) { known_ids_ = std::move(ids); }
  void set_subcommand(std::string name, ArgMatches sub);
  void set_external_args(std::vector<std::string> args) {
    external_ = true;
    external_args_ = std::move(args);
  }
  ArgMatches* subcommand_matches_mut();

 private:
  // Removes an entry; nothing inside when it is defined but absent.
  std::expected<std::optional<MatchedArg*>, MatchesError> take(std::string_view id);
  static MatchesError downcast_error(const std::type_info& wanted, const std::type_info& actual);

  std::vector<std::pair<std::string, MatchedArg>> args_;
  std::vector<std::string> known_ids_;
  std::shared_ptr<std::pair<std::string, ArgMatches>> sub_;
  bool external_ = false;
  std::vector<std::string> external_args_;
  MatchedArg taken_;
};

}  // namespace tolvane::argparse
