#pragma once

// A small declarative command-line model. A `Command` is plain data: its
// arguments, groups and subcommands, with their help texts. The same value
// drives parsing (`parse`), the help screens, usage errors and any
// description of the command line read off it by inspection.

#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::argparse {

// One accepted value of an enumerated argument.
struct PossibleValue {
  std::string name;
  std::string help;  // empty: none
  std::vector<std::string> aliases;
  bool hidden = false;
};

// The refusal of a value by a parsing callback. With `possible` set it is
// reported as an invalid value listing them; otherwise as an invalid value
// carrying `message`.
struct ValueError {
  std::string message;
  std::vector<std::string> possible;
};

// Parses one value (already checked to be valid UTF-8) into a typed value.
using ValueParser = std::function<std::expected<std::any, ValueError>(const std::string&)>;

enum class ArgAction {
  Set,      // one occurrence; its values replace nothing
  Append,   // repeatable; values accumulate in order
  SetTrue,  // a switch storing true
};

// How values are stored when no callback and no possible values are given.
enum class ValueKind {
  Text,  // std::string, must be valid UTF-8
  Path,  // std::filesystem::path, raw bytes
};

class Arg {
 public:
  // A switch (`--long` / `-s`), storing a bool.
  static Arg flag(std::string id);
  // An option taking values.
  static Arg option(std::string id);
  // A positional argument.
  static Arg positional(std::string id);

  Arg& long_name(std::string name);
  Arg& short_name(char c);
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  Arg& action(ArgAction a);
  // Values per occurrence: at least `min`, at most `max` (nothing: no bound).
  Arg& num_args(std::size_t min, std::optional<std::size_t> max);
  Arg& possible_values(std::vector<PossibleValue> values);
  Arg& value_parser(ValueParser parser);
  Arg& value_kind(ValueKind kind);
  // Reads the variable now, as the fallback value.
  Arg& env(std::string variable);
  Arg& global(bool on = true);
  Arg& hidden(bool on = true);
  Arg& required(bool on = true);
  Arg& required_unless_present_any(std::vector<std::string> ids);
  Arg& conflicts_with(std::string id);
  Arg& allow_hyphen_values(bool on = true);

  // Inspection.
  const std::string& id() const { return id_; }
  const std::optional<std::string>& get_long() const { return long_; }
  const std::optional<char>& get_short() const { return short_; }
  bool is_positional() const { return !long_ && !short_; }
  const std::vector<std::string>& value_names() const { return value_names_; }
  const std::string& get_help() const { return help_; }
  const std::optional<std::string>& get_long_help() const { return long_help_; }
  const std::optional<std::string>& heading() const { return heading_; }
  ArgAction get_action() const { return action_; }
  bool takes_value() const { return action_ != ArgAction::SetTrue; }
  // The declared number of values, when one was declared.
  bool num_args_declared() const { return num_declared_; }
  std::size_t min_values() const { return num_min_; }
  std::optional<std::size_t> max_values() const { return num_max_; }
  const std::vector<PossibleValue>& get_possible_values() const { return possible_; }
  const ValueParser& get_value_parser() const { return parser_; }
  ValueKind get_value_kind() const { return kind_; }
  const std::optional<std::string>& env_name() const { return env_; }
  const std::optional<std::string>& env_value() const { return env_value_; }
  bool is_global() const { return global_; }
  bool is_hidden() const { return hidden_; }
  bool is_required() const { return required_; }
  const std::vector<std::string>& required_unless() const { return required_unless_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  bool allows_hyphen_values() const { return allow_hyphen_; }
  std::optional<std::size_t> display_order() const { return disp_ord_; }
  std::size_t index() const { return index_; }
  // The `-h`/`--help` flag added when the command is prepared.
  bool is_help_flag() const { return help_flag_; }

  // "--long <VALUE>", "-s", "<VALUE>..." or "[VALUE]": the argument as help
  // and error messages name it. `required` overrides the declared setting for
  // positional arguments.
  std::string display(std::optional<bool> required = std::nullopt) const;
  // Only the value part of `display`.
  std::string value_suffix(std::optional<bool> required = std::nullopt) const;

 private:
  friend class Command;
  explicit Arg(std::string id) : id_(std::move(id)) {}

  std::string id_;
  std::optional<std::string> long_;
  std::optional<char> short_;
  std::vector<std::string> value_names_;
  std::string help_;
  std::optional<std::string> long_help_;
  std::optional<std::string> heading_;
  ArgAction action_ = ArgAction::Set;
  bool num_declared_ = false;
  std::size_t num_min_ = 1;
  std::optional<std::size_t> num_max_ = 1;
  std::vector<PossibleValue> possible_;
  ValueParser parser_;
  ValueKind kind_ = ValueKind::Text;
  std::optional<std::string> env_;
  std::optional<std::string> env_value_;
  bool global_ = false;
  bool hidden_ = false;
  bool required_ = false;
  std::vector<std::string> required_unless_;
  std::vector<std::string> conflicts_;
  bool allow_hyphen_ = false;
  std::optional<std::size_t> disp_ord_;
  std::size_t index_ = 0;  // positional place, from 0
  bool positional_ = false;
  bool help_flag_ = false;
};

// A named set of arguments; with `multiple` false at most one may be given.
struct Group {
  std::string id;
  std::vector<std::string> args;
  bool multiple = true;
  bool required = false;
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& visible_alias(std::string alias);
  // Help heading of the options added from now on (never reset by itself).
  Command& next_help_heading(std::string heading);
  Command& arg(Arg arg);
  Command& group(Group group);
  Command& subcommand(Command sub);
  Command& help_template(std::string tmpl);
  // Undeclared subcommand names are accepted; the name and every later word
  // are collected as texts.
  Command& allow_external_subcommands(bool on = true);
  Command& subcommand_required(bool on = true);
  // Given without any argument, the command shows its help (a usage error).
  Command& arg_required_else_help(bool on = true);
  // Turns off the `help` subcommand for this command and all below it.
  Command& disable_help_subcommand(bool on = true);
  Command& hidden(bool on = true);
  Command& version(std::string text);

  // Inspection of the declared definition.
  const std::string& name() const { return name_; }
  const std::string& get_about() const { return about_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Group>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  const std::optional<std::string>& get_help_template() const { return template_; }
  bool is_allow_external_subcommands() const { return allow_external_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_arg_required_else_help() const { return arg_required_else_help_; }
  bool is_disable_help_subcommand() const { return disable_help_subcommand_; }
  // Only the `help` subcommand the model adds itself has no help flag.
  bool is_disable_help_flag() const { return disable_help_flag_; }
  bool is_hidden() const { return hidden_; }
  const std::optional<std::string>& get_version() const { return version_; }
  std::optional<std::size_t> display_order() const { return disp_ord_; }

  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name_or_alias) const;
  bool has_positionals() const;

  // The copy used for parsing and help: global options copied into every
  // subcommand (after their own), the help flag added, names qualified.
  Command prepared() const;
  bool is_prepared() const { return prepared_; }
  // "tolvane install" for a prepared subcommand.
  const std::string& bin_name() const { return bin_name_; }
  // Whether `--help` shows more than `-h`.
  bool long_help_exists() const;

 private:
  void prepare(const std::string& parent_bin, const std::vector<Arg>& globals, bool no_help_sub);

  std::string name_;
  std::string about_;
  std::vector<std::string> aliases_;
  std::vector<Arg> args_;
  std::vector<Group> groups_;
  std::vector<Command> subcommands_;
  std::optional<std::string> template_;
  std::optional<std::string> heading_;
  std::optional<std::string> version_;
  bool allow_external_ = false;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool disable_help_subcommand_ = false;
  bool disable_help_flag_ = false;
  bool hidden_ = false;
  std::size_t next_disp_ord_ = 0;
  std::size_t next_index_ = 0;
  std::optional<std::size_t> disp_ord_;
  bool prepared_ = false;
  bool auto_help_ = false;
  std::string bin_name_;

 public:
  // The `help` subcommand the model adds itself.
  bool is_auto_help() const { return auto_help_; }
};

}  // namespace tolvane::argparse
