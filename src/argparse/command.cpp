/*
 * Builds command-line definitions through chained setters and turns a finished one into the form
 * used for parsing and help. The setters only store data, except that adding an argument or
 * subcommand also numbers it, and binding a variable reads the environment at once. `prepared`
 * then copies the whole tree, and `prepare` walks the copy from the root down, handing global
 * options to subcommands and adding the help flag and `help` subcommand. Lookups return pointers
 * into the command's own vectors, so they are valid only until arguments or subcommands are added.
 */
#include "argparse/command.h"

#include <algorithm>

#include "base/env.h"

namespace tolvane::argparse {

// ---------------------------------------------------------------------------
// Arg

Arg Arg::flag(std::string id) {
  Arg a(std::move(id));
  a.action_ = ArgAction::SetTrue;
  a.num_min_ = 0;
  a.num_max_ = 0;
  return a;
}

Arg Arg::option(std::string id) { return Arg(std::move(id)); }

Arg Arg::positional(std::string id) {
  // `positional_` decides whether `Command::arg` hands out an index, while `is_positional()` looks
  // only at the absence of a long and short name. An option therefore needs one of its names
  // before it is used.
  Arg a(std::move(id));
  a.positional_ = true;
  return a;
}

Arg& Arg::long_name(std::string name) {
  long_ = std::move(name);
  return *this;
}
Arg& Arg::short_name(char c) {
  short_ = c;
  return *this;
}
Arg& Arg::value_name(std::string name) {
  value_names_.push_back(std::move(name));
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::long_help(std::string text) {
  long_help_ = std::move(text);
  return *this;
}
Arg& Arg::action(ArgAction a) {
  action_ = a;
  return *this;
}
Arg& Arg::num_args(std::size_t min, std::optional<std::size_t> max) {
  // Tells an explicit `num_args(1, 1)` apart from the untouched default, which has the same
  // bounds.
  num_declared_ = true;
  num_min_ = min;
  num_max_ = max;
  return *this;
}
Arg& Arg::possible_values(std::vector<PossibleValue> values) {
  possible_ = std::move(values);
  return *this;
}
Arg& Arg::value_parser(ValueParser parser) {
  parser_ = std::move(parser);
  return *this;
}
Arg& Arg::value_kind(ValueKind kind) {
  kind_ = kind;
  return *this;
}
Arg& Arg::env(std::string variable) {
  // Read before `variable` is moved into `env_` on the next line.
  env_value_ = base::env_raw(variable.c_str());
  env_ = std::move(variable);
  return *this;
}
Arg& Arg::global(bool on) {
  global_ = on;
  return *this;
}
Arg& Arg::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Arg& Arg::required(bool on) {
  required_ = on;
  return *this;
}
Arg& Arg::required_unless_present_any(std::vector<std::string> ids) {
  required_unless_ = std::move(ids);
  return *this;
}
Arg& Arg::conflicts_with(std::string id) {
  conflicts_.push_back(std::move(id));
  return *this;
}
Arg& Arg::allow_hyphen_values(bool on) {
  allow_hyphen_ = on;
  return *this;
}

// Square brackets mean optional, angle brackets a value. An option whose id is `when`, with no
// value name and bounds 0 to 1, gives " [<when>]"; a positional named COMMAND with bounds 0 to
// unbounded gives "[COMMAND]...". Options start with a space so that `display` can append the text
// directly to the name.
std::string Arg::value_suffix(std::optional<bool> required) const {
  std::string out;
  if (!takes_value()) return out;
  if (!is_positional()) out += num_min_ == 0 ? " [" : " ";
  const bool req = required.value_or(required_);
  std::vector<std::string> names = value_names_;
  if (names.empty()) names.push_back(id_);
  if (names.size() == 1) names.assign(std::max<std::size_t>(num_min_, 1), names.front());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    if (is_positional() && (num_min_ == 0 || !req)) {
      out += "[" + names[i] + "]";
    } else {
      out += "<" + names[i] + ">";
    }
  }
  // Dots appear when more values may follow than names were printed: one name with a maximum of 3
  // gives "<X>...". A repeatable positional gets them even with a maximum of 1, since it can occur
  // again.
  bool extra = !num_max_ || names.size() < *num_max_;
  if (is_positional() && action_ == ArgAction::Append) extra = true;
  if (extra) out += "...";
  if (!is_positional() && num_min_ == 0) out += "]";
  return out;
}

std::string Arg::display(std::optional<bool> required) const {
  std::string out;
  if (long_) {
    out = "--" + *long_;
  } else if (short_) {
    out = std::string("-") + *short_;
  }
  return out + value_suffix(required);
}

// ---------------------------------------------------------------------------
// Command

Command::Command(std::string name) : name_(std::move(name)), bin_name_(name_) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::visible_alias(std::string alias) {
  aliases_.push_back(std::move(alias));
  return *this;
}
Command& Command::next_help_heading(std::string heading) {
  heading_ = std::move(heading);
  return *this;
}
Command& Command::arg(Arg a) {
  if (a.positional_) {
    // Positionals are numbered from 0 in the order they are added, so the order of `arg` calls is
    // part of the definition.
    a.index_ = next_index_++;
  } else {
    if (!a.heading_) a.heading_ = heading_;
    if (!a.disp_ord_) a.disp_ord_ = next_disp_ord_++;
  }
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(Group g) {
  groups_.push_back(std::move(g));
  return *this;
}
Command& Command::subcommand(Command sub) {
  // Shares its counter with options: after two options (0 and 1) the first subcommand gets 2. An
  // order already set on `sub` is kept.
  if (!sub.disp_ord_) sub.disp_ord_ = next_disp_ord_++;
  subcommands_.push_back(std::move(sub));
  return *this;
}
Command& Command::help_template(std::string tmpl) {
  template_ = std::move(tmpl);
  return *this;
}
Command& Command::allow_external_subcommands(bool on) {
  allow_external_ = on;
  return *this;
}
Command& Command::subcommand_required(bool on) {
  subcommand_required_ = on;
  return *this;
}
Command& Command::arg_required_else_help(bool on) {
  arg_required_else_help_ = on;
  return *this;
}
Command& Command::disable_help_subcommand(bool on) {
  disable_help_subcommand_ = on;
  return *this;
}
Command& Command::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args_) {
    if (a.id() == id) return &a;
  }
  return nullptr;
}

// The first match in declaration order wins, whether by name or by alias; null when there is none.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const Command& c : subcommands_) {
    if (c.name_ == name) return &c;
    if (std::find(c.aliases_.begin(), c.aliases_.end(), name) != c.aliases_.end()) return &c;
  }
  return nullptr;
}

bool Command::has_positionals() const {
  return std::any_of(args_.begin(), args_.end(), [](const Arg& a) { return a.is_positional(); });
}

// Hidden arguments and hidden values don't count, so a detail that help would not show never
// promises a longer screen.
bool Command::long_help_exists() const {
  return std::any_of(args_.begin(), args_.end(), [](const Arg& a) {
    if (a.is_hidden()) return false;
    if (a.get_long_help()) return true;
    return std::any_of(a.get_possible_values().begin(), a.get_possible_values().end(),
                       [](const PossibleValue& v) { return !v.hidden && !v.help.empty(); });
  });
}

// Starts from a declared command, not a prepared one: `prepare` appends the help flag without
// looking at `prepared_`, and the empty parent name makes this command the root.
Command Command::prepared() const {
  Command copy = *this;
  copy.prepare("", {}, false);
  return copy;
}

void Command::prepare(const std::string& parent_bin, const std::vector<Arg>& inherited, bool no_help_sub) {
  prepared_ = true;
  bin_name_ = parent_bin.empty() ? name_ : parent_bin + " " + name_;
  no_help_sub = no_help_sub || disable_help_subcommand_;

  // Inherited global options follow the command's own options.
  for (const Arg& g : inherited) {
    // An argument the command already has under the same id takes precedence over the inherited
    // one.
    if (!find_arg(g.id())) args_.push_back(g);
  }
  if (!disable_help_flag_) {
    Arg help = Arg::flag("help");
    help.long_ = "help";
    help.short_ = 'h';
    help.help_flag_ = true;
    // Asked after the inherited options were merged, so a global option with long help counts here
    // too, and before the help flag itself is added.
    if (long_help_exists()) {
      help.help_ = "Print help (see more with '--help')";
      help.long_help_ = "Print help (see a summary with '-h')";
    } else {
      help.help_ = "Print help";
    }
    args_.push_back(std::move(help));
  }
  // Only a command with subcommands gets one, and a declared subcommand named or aliased `help`
  // takes its place.
  if (!no_help_sub && !subcommands_.empty() && !find_subcommand("help")) {
    Command help("help");
    help.about_ = "Print this message or the help of the given subcommand(s)";
    help.disable_help_flag_ = true;
    Arg names = Arg::positional("subcommand");
    names.value_name("COMMAND").help("Print help for the subcommand(s)").action(ArgAction::Append).num_args(0, std::nullopt);
    help.arg(std::move(names));
    // Set by hand because the push below bypasses `subcommand()` and its counter.
    help.disp_ord_ = 999;
    help.auto_help_ = true;
    subcommands_.push_back(std::move(help));
  }

  // Inherited globals come first and win by id: if this command redeclares one, its subcommands
  // still receive the ancestor's definition. The check also drops the inherited copies merged into
  // `args_` above.
  std::vector<Arg> globals = inherited;
  for (const Arg& a : args_) {
    if (a.is_global() && std::none_of(globals.begin(), globals.end(), [&](const Arg& g) { return g.id() == a.id(); }))
      globals.push_back(a);
  }
  // Runs after the `help` subcommand is added, so that it is prepared and gets its qualified name
  // as well.
  for (Command& sub : subcommands_) {
    if (sub.auto_help_) {
      // The added `help` takes no global options, only its list of names.
      sub.prepare(bin_name_, {}, true);
    } else {
      sub.prepare(bin_name_, globals, no_help_sub);
    }
  }
}

}  // namespace tolvane::argparse
