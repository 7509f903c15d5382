/*
 * Turns a list of words into ArgMatches, or into the complete text that ends the run instead. One
 * CommandParser handles one command level: run() walks the words from left to right, gathering
 * values for a pending option or storing them through push_values, and finish() then fills in
 * variables and defaults and checks the result. At a subcommand name the remaining words go to a
 * child parser, which must succeed before the parent runs its own finish(). parse() prepares the
 * definition, runs the top parser and last of all spreads global options over the finished levels.
 */
#include "argparse/parse.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "argparse/internal.h"
#include "base/utf8.h"

namespace tolvane::argparse {
namespace {

// The parts of a usage error before it is laid out.
struct Report {
  ErrorKind kind;
  // Without the "error: " prefix, which render() adds.
  std::string body;
  std::vector<std::string> tips;
  // Without the "Usage: " prefix; nullopt leaves the usage block out.
  std::optional<std::string> usage;
};

// Closes every message laid out by render(), so both results end in a newline. The hint is dropped
// when the command has no help flag, as following it would only give another error.
std::string try_help(const Command& cmd) {
  if (!cmd.is_disable_help_flag()) return "\n\nFor more information, try '--help'.\n";
  return "\n";
}

// Each block brings its own leading blank line, so absent tips or usage leave no gap. Only the
// first tip is set off by a blank line; further tips follow directly below it.
ParseError render(const Command& cmd, Report r) {
  std::string text = "error: " + r.body;
  for (std::size_t i = 0; i < r.tips.size(); ++i) text += (i == 0 ? "\n\n  tip: " : "\n  tip: ") + r.tips[i];
  if (r.usage) text += "\n\nUsage: " + *r.usage;
  text += try_help(cmd);
  return ParseError{r.kind, std::move(text)};
}

// Empty for an empty list, so callers append the result unconditionally. Two values give "\n
// [possible values: a, b]", which continues the error body on a line of its own.
std::string values_list(std::string_view name, const std::vector<std::string>& values) {
  if (values.empty()) return "";
  std::string out = "\n  [" + std::string(name) + ": ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out + "]";
}

// Expects at least one name: an empty list would produce the plural wording with nothing after it,
// so callers test their candidates first.
std::string similar(std::string_view what, const std::vector<std::string>& names) {
  std::string out = names.size() == 1 ? "a similar " + std::string(what) + " exists: "
                                      : "some similar " + std::string(what) + "s exist: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Hidden values are left out of messages only; parse_value still accepts them.
std::vector<std::string> visible_names(const Arg& a) {
  std::vector<std::string> out;
  for (const PossibleValue& v : a.get_possible_values()) {
    if (!v.hidden) out.push_back(v.name);
  }
  return out;
}

// Good for one run() only, since that moves matches_ out. It keeps references to the command and
// the words, so both must outlive it, and child parsers share the same word list.
class CommandParser {
 public:
  // Registers group ids along with argument ids, so that asking for either counts as a defined id
  // even when nothing was given for it.
  CommandParser(const Command& cmd, const std::vector<std::string>& words, std::size_t pos)
      : cmd_(cmd), words_(words), pos_(pos) {
    std::vector<std::string> ids;
    for (const Arg& a : cmd.args()) ids.push_back(a.id());
    for (const Group& g : cmd.groups()) ids.push_back(g.id);
    matches_.set_known_ids(std::move(ids));
  }

  // The order of the tests decides what a word means. Each branch must advance pos_ or return, or
  // the loop would not end; long_arg and short_args advance it themselves.
  std::expected<ArgMatches, ParseError> run() {
    while (pos_ < words_.size()) {
      const std::string& w = words_[pos_];
      // Comes before every other test, so such an option also takes "--" and words that look like
      // options. Without a maximum it is never full and swallows the rest of the line.
      if (pending_ && pending_->allows_hyphen_values() && !pending_full()) {
        pending_vals_.push_back(w);
        ++pos_;
        // Closing the option as soon as it is full frees the next word: with a maximum of 1,
        // "--name x y" gives x to the option and leaves y to be read as a free word.
        if (pending_full()) {
          if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        }
        continue;
      }
      // Only the first "--" is a separator. Once trailing_ is set, a second one falls through and
      // is handled as a free word.
      if (!trailing_ && w == "--") {
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        trailing_ = true;
        ++pos_;
        continue;
      }
      if (!trailing_ && w.size() > 2 && w.starts_with("--")) {
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        if (auto r = long_arg(w); !r) return std::unexpected(r.error());
        continue;
      }
      // A lone "-" has size 1 and so passes on as an ordinary value.
      if (!trailing_ && w.size() > 1 && w[0] == '-') {
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        if (auto r = short_args(w); !r) return std::unexpected(r.error());
        continue;
      }
      if (pending_) {
        pending_vals_.push_back(w);
        ++pos_;
        if (pending_full()) {
          if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        }
        continue;
      }
      // A free word.
      if (!trailing_ && positional_values_ == 0) {
        // Names count as subcommands only until the first positional value is stored; after that
        // the same word is plain data.
        if (const Command* sub = cmd_.find_subcommand(w)) {
          ++pos_;
          return subcommand(*sub);
        }
      }
      // Declared positionals come before external subcommands, so an undeclared name is reached
      // only when no positional has room left.
      if (const Arg* p = next_positional()) {
        ++pos_;
        if (auto r = push_values(*p, {w}, ValueSource::CommandLine); !r) return std::unexpected(r.error());
        ++positional_values_;
        continue;
      }
      if (cmd_.is_allow_external_subcommands()) return external();
      return std::unexpected(match_arg_error(w));
    }
    if (auto r = finish(); !r) return std::unexpected(r.error());
    return std::move(matches_);
  }

 private:
  // Needs a pending option. One without a maximum is never full and ends only at the next option,
  // at "--" or at the end of the words.
  bool pending_full() const { return pending_->max_values() && pending_vals_.size() >= *pending_->max_values(); }

  // Ids for the usage line of an error: what the user has supplied so far, without defaults and
  // hidden arguments.
  std::vector<std::string> used_ids() const {
    std::vector<std::string> used;
    for (const auto& [id, m] : matches_.entries()) {
      const Arg* a = cmd_.find_arg(id);
      if (m.source != ValueSource::Default && a != nullptr && !a->is_hidden()) used.push_back(id);
    }
    return used;
  }

  // Gives the first positional, in definition order, that still has room. For A with a maximum of
  // 1 followed by an unbounded B, the first word goes to A; the next call finds 1 >= 1, moves
  // positional_index_ past A and returns B, which then takes every later free word.
  const Arg* next_positional() {
    for (const Arg& a : cmd_.args()) {
      if (!a.is_positional() || a.index() < positional_index_) continue;
      const MatchedArg* m = matches_.find(a.id());
      const std::size_t have = m != nullptr && m->source == ValueSource::CommandLine ? m->values.size() : 0;
      if (a.max_values() && have >= *a.max_values()) {
        positional_index_ = a.index() + 1;
        continue;
      }
      return &a;
    }
    return nullptr;
  }

  // Handles "--name" and "--name=value". An option that takes values is left in pending_ to
  // collect from the following words, unless an attached value already closes it.
  std::expected<void, ParseError> long_arg(const std::string& w) {
    ++pos_;
    std::string name = w.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--define=a=b" gives the name "define" and the value "a=b".
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Arg* arg = nullptr;
    for (const Arg& a : cmd_.args()) {
      if (a.get_long() == name) arg = &a;
    }
    if (arg == nullptr) {
      std::vector<std::string> longs;
      for (const Arg& a : cmd_.args()) {
        if (a.get_long()) longs.push_back(*a.get_long());
      }
      Report r{ErrorKind::UnknownArgument, "unexpected argument '" + base::utf8_lossy("--" + name) + "' found", {},
               smart_usage(cmd_, used_ids())};
      // A close name is the better hint, so the advice to use "--" appears only when there is none
      // and the command has positionals that could take the word.
      auto dym = did_you_mean(name, longs);
      if (!dym.empty()) {
        r.tips.push_back(similar("argument", {"--" + dym.back()}));
      } else if (!trailing_ && cmd_.has_positionals()) {
        const std::string shown = base::utf8_lossy(w);
        r.tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
      }
      return std::unexpected(render(cmd_, std::move(r)));
    }
    // Help ends the parse on the spot: later words are not looked at and finish() does not run, so
    // missing required arguments cannot get in its way.
    if (arg->is_help_flag()) return std::unexpected(ParseError{ErrorKind::DisplayHelp, render_help(cmd_, true)});
    if (!arg->takes_value()) {
      if (value) {
        // The flag was not stored, so its id is added by hand to appear in the usage line.
        auto used = used_ids();
        used.push_back(arg->id());
        return std::unexpected(render(cmd_, {ErrorKind::TooManyValues,
                                             "unexpected value '" + base::utf8_lossy(*value) + "' for '" +
                                                 arg->display() + "' found; no more were expected",
                                             {},
                                             smart_usage(cmd_, used)}));
      }
      return push_values(*arg, {}, ValueSource::CommandLine);
    }
    pending_ = arg;
    pending_vals_.clear();
    // "--opt=" carries one empty value, while a bare "--opt" carries none and waits for the next
    // words.
    if (value) {
      pending_vals_.push_back(*value);
      // An attached value ends the occurrence, unless the option takes
      // every later word.
      if (arg->max_values() || !arg->allows_hyphen_values()) return resolve_pending();
    }
    return {};
  }

  // Reads a cluster from left to right: in "-xvfout", where f takes a value, x and v are stored as
  // flags and "out" becomes the value of f. The first option that takes a value therefore ends the
  // cluster.
  std::expected<void, ParseError> short_args(const std::string& w) {
    ++pos_;
    for (std::size_t i = 1; i < w.size(); ++i) {
      const char c = w[i];
      const Arg* arg = nullptr;
      for (const Arg& a : cmd_.args()) {
        if (a.get_short() == c) arg = &a;
      }
      if (arg == nullptr) {
        Report r{ErrorKind::UnknownArgument, "unexpected argument '" + base::utf8_lossy(std::string("-") + c) + "' found",
                 {}, smart_usage(cmd_, used_ids())};
        if (!trailing_ && cmd_.has_positionals()) {
          const std::string shown = base::utf8_lossy(w);
          r.tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
        }
        return std::unexpected(render(cmd_, std::move(r)));
      }
      if (arg->is_help_flag()) return std::unexpected(ParseError{ErrorKind::DisplayHelp, render_help(cmd_, false)});
      if (!arg->takes_value()) {
        if (auto r = push_values(*arg, {}, ValueSource::CommandLine); !r) return r;
        continue;
      }
      pending_ = arg;
      pending_vals_.clear();
      std::string rest = w.substr(i + 1);
      if (rest.starts_with("=")) rest.erase(0, 1);
      // Tests the length of the word and not of rest, since "-f=" leaves rest empty yet does
      // attach an empty value; only a bare "-f" goes on to the following words.
      if (i + 1 < w.size()) {
        pending_vals_.push_back(rest);
        return resolve_pending();
      }
      return {};
    }
    return {};
  }

  // Ends the current occurrence and stores its values. Does nothing when no option is pending, so
  // callers need not check first. An option whose minimum is 0 may end without values; its entry
  // then exists but is empty.
  std::expected<void, ParseError> resolve_pending() {
    if (!pending_) return {};
    const Arg* arg = pending_;
    std::vector<std::string> vals = std::move(pending_vals_);
    // The state is reset before anything can fail, and the explicit clear() is needed because a
    // moved-from vector has unspecified contents.
    pending_ = nullptr;
    pending_vals_.clear();
    if (vals.empty() && arg->min_values() > 0) return std::unexpected(empty_value(*arg, visible_names(*arg)));
    return push_values(*arg, vals, ValueSource::CommandLine);
  }

  ParseError empty_value(const Arg& arg, const std::vector<std::string>& possible) {
    return render(cmd_, {ErrorKind::InvalidValue,
                         "a value is required for '" + arg.display() + "' but none was supplied" +
                             values_list("possible values", possible),
                         {},
                         std::nullopt});
  }

  // The type put into the std::any is the one a reader must later ask for: whatever the value
  // parser returns, a filesystem path for the Path kind, otherwise a string.
  std::expected<std::any, ParseError> parse_value(const Arg& arg, const std::string& raw) {
    // A plain path may hold arbitrary bytes, as file names can; everything that is compared,
    // parsed or kept as text must be valid UTF-8.
    const bool needs_text = arg.get_value_parser() || !arg.get_possible_values().empty() ||
                            arg.get_value_kind() == ValueKind::Text;
    if (needs_text && !base::is_valid_utf8(raw)) {
      return std::unexpected(render(cmd_, {ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments",
                                           {}, smart_usage(cmd_, used_ids())}));
    }
    // An empty value gets the "a value is required" message in place of a puzzling "invalid value
    // ''".
    auto invalid = [&](const std::vector<std::string>& possible) {
      if (raw.empty()) return empty_value(arg, possible);
      Report r{ErrorKind::InvalidValue,
               "invalid value '" + raw + "' for '" + arg.display() + "'" + values_list("possible values", possible),
               {},
               std::nullopt};
      auto dym = did_you_mean(raw, possible);
      if (!dym.empty()) r.tips.push_back(similar("value", {dym.back()}));
      return render(cmd_, std::move(r));
    };
    if (!arg.get_possible_values().empty()) {
      for (const PossibleValue& v : arg.get_possible_values()) {
        auto same = [&](const std::string& n) { return n == raw; };
        if (same(v.name) || std::any_of(v.aliases.begin(), v.aliases.end(), same)) {
          // With a value parser the list acts only as a filter, and the parser receives the word
          // as typed. Without one the declared name is stored, so the alias "y" of "yes" yields
          // "yes".
          if (arg.get_value_parser()) break;
          return std::any(v.name);
        }
        // Reaching the last element without a match means that none matched; the element is
        // recognised by its address.
        if (&v == &arg.get_possible_values().back()) return std::unexpected(invalid(visible_names(arg)));
      }
    }
    if (arg.get_value_parser()) {
      auto parsed = arg.get_value_parser()(raw);
      if (parsed) return std::move(*parsed);
      // A parser that names its accepted values gets the same message and suggestion as a declared
      // list; otherwise its own message is shown as a validation error.
      if (!parsed.error().possible.empty()) return std::unexpected(invalid(parsed.error().possible));
      return std::unexpected(render(cmd_, {ErrorKind::ValueValidation,
                                           "invalid value '" + raw + "' for '" + arg.display() +
                                               "': " + parsed.error().message,
                                           {},
                                           std::nullopt}));
    }
    if (arg.get_value_kind() == ValueKind::Path) return std::any(std::filesystem::path(raw));
    return std::any(raw);
  }

  // Stores one occurrence. Flags ignore raw and add a single true, so a repeatable flag given as
  // "-vv" ends up with two values.
  std::expected<void, ParseError> push_values(const Arg& arg, const std::vector<std::string>& raw, ValueSource source) {
    MatchedArg* existing = matches_.find(arg.id());
    // Positionals are exempt because their words arrive one call at a time and gather in the same
    // entry.
    if (existing != nullptr && source == ValueSource::CommandLine && !arg.is_positional() &&
        arg.get_action() != ArgAction::Append) {
      const std::string shown = arg.display();
      return std::unexpected(render(cmd_, {ErrorKind::ArgumentConflict,
                                           "the argument '" + shown + "' cannot be used multiple times",
                                           {},
                                           render_usage(cmd_)}));
    }
    // All values are parsed before the entry is touched, so a bad one leaves no half-filled
    // argument behind.
    std::vector<std::any> parsed;
    if (!arg.takes_value()) {
      parsed.emplace_back(true);
    } else {
      for (const std::string& r : raw) {
        auto v = parse_value(arg, r);
        if (!v) return std::unexpected(v.error());
        parsed.push_back(std::move(*v));
      }
    }
    MatchedArg& m = matches_.entry(arg.id());
    m.source = source;
    for (std::any& v : parsed) m.values.push_back(std::move(v));
    return {};
  }

  // The child reads all remaining words and reports its errors first; this level's own conflicts
  // and missing arguments are checked only afterwards.
  std::expected<ArgMatches, ParseError> subcommand(const Command& sub) {
    if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
    CommandParser child(sub, words_, pos_);
    auto child_matches = child.run();
    if (!child_matches) return std::unexpected(child_matches.error());
    // The child run has only collected the names to look up. Returning before finish() lets help
    // work even when this command lacks required arguments.
    if (sub.is_auto_help()) return std::unexpected(help_for(*child_matches));
    matches_.set_subcommand(sub.name(), std::move(*child_matches));
    if (auto r = finish(); !r) return std::unexpected(r.error());
    return std::move(matches_);
  }

  // The `help` subcommand the model adds: the long help of the named command.
  ParseError help_for(ArgMatches& help_matches) {
    // With no names the target stays this command, so a bare "help" shows its own screen.
    auto names = help_matches.remove_many<std::string>("subcommand");
    const Command* target = &cmd_;
    // Each name descends one level: "help remote add" goes from this command to remote and then to
    // add. An unknown name is reported against the deepest command reached.
    for (const std::string& name : names.value_or(std::vector<std::string>())) {
      const Command* next = target->find_subcommand(name);
      if (next == nullptr || next->is_auto_help()) {
        return render(*target, {ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + name + "'", {},
                                render_usage(*target)});
      }
      target = next;
    }
    return ParseError{ErrorKind::DisplayHelp, render_help(*target, true)};
  }

  // Takes the current word as the name and everything after it as arguments, options included. It
  // is called with pos_ inside the list, so rest has at least one element.
  std::expected<ArgMatches, ParseError> external() {
    std::vector<std::string> rest(words_.begin() + static_cast<std::ptrdiff_t>(pos_), words_.end());
    for (const std::string& w : rest) {
      if (!base::is_valid_utf8(w)) {
        return std::unexpected(render(cmd_, {ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments",
                                             {}, render_usage(cmd_)}));
      }
    }
    pos_ = words_.size();
    ArgMatches ext;
    const std::string name = rest.front();
    rest.erase(rest.begin());
    ext.set_external_args(std::move(rest));
    matches_.set_subcommand(name, std::move(ext));
    if (auto r = finish(); !r) return std::unexpected(r.error());
    return std::move(matches_);
  }

  // With a similar subcommand name, or without positionals, the word is treated as a mistyped
  // subcommand; otherwise it is one argument too many. Aliases are candidates too.
  ParseError match_arg_error(const std::string& w) {
    ++pos_;
    const std::string shown = base::utf8_lossy(w);
    if (!cmd_.subcommands().empty()) {
      std::vector<std::string> names;
      for (const Command& c : cmd_.subcommands()) {
        names.push_back(c.name());
        for (const std::string& alias : c.aliases()) names.push_back(alias);
      }
      auto candidates = did_you_mean(shown, names);
      if (!candidates.empty() || !cmd_.has_positionals()) {
        Report r{ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown + "'", {}, render_usage(cmd_)};
        if (!candidates.empty()) r.tips.push_back(similar("subcommand", candidates));
        return render(cmd_, std::move(r));
      }
    }
    return render(cmd_, {ErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found", {}, render_usage(cmd_)});
  }

  // Order matters here: the last option is closed, variables and then defaults are filled in, and
  // only the completed matches are checked. Help for an empty call comes before the errors about
  // missing parts, which would otherwise hide it.
  std::expected<void, ParseError> finish() {
    if (pending_) {
      if (auto r = resolve_pending(); !r) return r;
    }
    // Counts command-line arguments only, so a command called bare still shows its help when
    // variables are set.
    std::size_t given = 0;
    for (const auto& [id, m] : matches_.entries()) {
      if (m.source == ValueSource::CommandLine) ++given;
    }
    for (const Arg& a : cmd_.args()) {
      if (a.env_value() && !matches_.is_present(a.id())) {
        if (auto r = push_values(a, {*a.env_value()}, ValueSource::Env); !r) return r;
      }
    }
    // Must follow the variables: push_values appends, so an earlier default would leave false in
    // front of true, and remove_one reads the front.
    for (const Arg& a : cmd_.args()) {
      if (!a.takes_value() && !a.is_help_flag() && matches_.find(a.id()) == nullptr) {
        MatchedArg& m = matches_.entry(a.id());
        m.source = ValueSource::Default;
        m.values.emplace_back(false);
      }
    }
    const bool has_sub = matches_.subcommand_name().has_value();
    if (!has_sub && cmd_.is_arg_required_else_help() && given == 0) {
      return std::unexpected(ParseError{ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, render_help(cmd_, false)});
    }
    if (!has_sub && cmd_.is_subcommand_required()) {
      std::vector<std::string> names;
      for (const Command& c : cmd_.subcommands()) {
        names.push_back(c.name());
        for (const std::string& alias : c.aliases()) names.push_back(alias);
      }
      return std::unexpected(render(cmd_, {ErrorKind::MissingSubcommand,
                                           "'" + cmd_.bin_name() + "' requires a subcommand but one was not provided" +
                                               values_list("subcommands", names),
                                           {},
                                           render_usage(cmd_)}));
    }
    if (auto r = check_conflicts(); !r) return r;
    return check_required();
  }

  // Symmetric: it is enough that one side declares the conflict or that both sit in a group that
  // allows one member. Pass two different arguments, since a member of such a group would conflict
  // with itself.
  bool conflict(const Arg& a, const Arg& b) const {
    const auto& ca = a.conflicts();
    const auto& cb = b.conflicts();
    if (std::find(ca.begin(), ca.end(), b.id()) != ca.end()) return true;
    if (std::find(cb.begin(), cb.end(), a.id()) != cb.end()) return true;
    for (const Group& g : cmd_.groups()) {
      if (g.multiple) continue;
      const bool has_a = std::find(g.args.begin(), g.args.end(), a.id()) != g.args.end();
      const bool has_b = std::find(g.args.begin(), g.args.end(), b.id()) != g.args.end();
      if (has_a && has_b) return true;
    }
    return false;
  }

  // Arguments set by a variable count as present, so they can conflict as well; defaults do not.
  std::vector<const Arg*> present_args() const {
    std::vector<const Arg*> out;
    for (const auto& [id, m] : matches_.entries()) {
      const Arg* a = cmd_.find_arg(id);
      if (a != nullptr && m.source != ValueSource::Default) out.push_back(a);
    }
    return out;
  }

  // Reports the first given argument that has any conflict, together with all of its opponents,
  // and stops there.
  std::expected<void, ParseError> check_conflicts() {
    const auto present = present_args();
    for (const Arg* a : present) {
      std::vector<const Arg*> others;
      for (const Arg* b : present) {
        if (b != a && conflict(*a, *b)) others.push_back(b);
      }
      if (others.empty()) continue;
      std::string body = "the argument '" + a->display() + "' cannot be used with";
      if (others.size() == 1) {
        body += " '" + others.front()->display() + "'";
      } else {
        body += ":";
        for (const Arg* b : others) body += "\n  " + b->display();
      }
      // The opponents are left out so that the usage line shows a combination without this
      // conflict.
      std::vector<std::string> used;
      for (const Arg* p : present) {
        if (!p->is_hidden() && std::find(others.begin(), others.end(), p) == others.end()) used.push_back(p->id());
      }
      return std::unexpected(render(cmd_, {ErrorKind::ArgumentConflict, body, {}, smart_usage(cmd_, used)}));
    }
    return {};
  }

  // An argument is missing when it is required outright, or when none of its required_unless ids
  // is present: with x and y listed there, giving either one lifts the need.
  std::expected<void, ParseError> check_required() {
    const auto present = present_args();
    std::vector<const Arg*> missing;
    for (const Arg& a : cmd_.args()) {
      if (matches_.is_present(a.id())) continue;
      bool needed = a.is_required();
      if (!needed && !a.required_unless().empty()) {
        needed = std::none_of(a.required_unless().begin(), a.required_unless().end(),
                              [&](const std::string& id) { return matches_.is_present(id); });
      }
      if (!needed) continue;
      // An argument in conflict with one that was given is not needed.
      if (std::any_of(present.begin(), present.end(), [&](const Arg* p) { return conflict(a, *p); })) continue;
      missing.push_back(&a);
    }
    if (missing.empty()) return {};
    std::string body = "the following required arguments were not provided:";
    // Options are listed first in definition order, then positionals by index, the order in which
    // they are typed.
    for (const Arg* a : missing) {
      if (!a->is_positional()) body += "\n  " + a->display();
    }
    std::vector<const Arg*> missing_pos;
    for (const Arg* a : missing) {
      if (a->is_positional()) missing_pos.push_back(a);
    }
    std::stable_sort(missing_pos.begin(), missing_pos.end(),
                     [](const Arg* x, const Arg* y) { return x->index() < y->index(); });
    for (const Arg* a : missing_pos) body += "\n  " + a->display(true);
    std::vector<std::string> used;
    for (const Arg* p : present) {
      if (!p->is_hidden()) used.push_back(p->id());
    }
    // Given and missing arguments together make the usage line show a call with the gaps filled.
    for (const Arg* a : missing) used.push_back(a->id());
    return std::unexpected(render(cmd_, {ErrorKind::MissingRequiredArgument, body, {}, smart_usage(cmd_, used)}));
  }

  const Command& cmd_;
  const std::vector<std::string>& words_;
  // Index of the next word not yet consumed.
  std::size_t pos_;
  ArgMatches matches_;
  // The option still collecting values, or null. It points into the arguments of cmd_, which must
  // not change during the run.
  const Arg* pending_ = nullptr;
  std::vector<std::string> pending_vals_;
  // Set by "--" and never reset.
  bool trailing_ = false;
  // Positionals with a lower index are full and no longer considered.
  std::size_t positional_index_ = 0;
  // Counts stored free words; once above 0, subcommand names are no longer looked up.
  std::size_t positional_values_ = 0;
};

// A global option gets one value at every level: a repeatable option
// collects its occurrences of all levels in command-line order; any other
// takes the value given deepest (one from the command line beats one from a
// variable).
void propagate_globals(const Command& top, ArgMatches& matches) {
  // The levels from the outermost command to the deepest subcommand.
  std::vector<ArgMatches*> chain{&matches};
  while (ArgMatches* sub = chain.back()->subcommand_matches_mut()) chain.push_back(sub);
  if (chain.size() < 2) return;
  for (const Arg& a : top.args()) {
    if (!a.is_global()) continue;
    const MatchedArg* best = nullptr;
    MatchedArg collected;
    for (ArgMatches* m : chain) {
      const MatchedArg* here = m->find(a.id());
      if (here == nullptr) continue;
      // Relies on the order Default < Env < CommandLine. Walking inwards, >= lets the deeper level
      // win a tie, while a variable set deep down does not replace a command-line value from
      // further out.
      if (best == nullptr || here->source >= best->source) best = here;
      // A subcommand's words follow those of its parent, so joining the levels from the outside in
      // keeps command-line order.
      if (here->source == ValueSource::CommandLine) {
        collected.values.insert(collected.values.end(), here->values.begin(), here->values.end());
      }
    }
    if (best == nullptr) continue;
    // A copy is needed because best points into an entry that the loop below overwrites.
    MatchedArg winner = *best;
    // The source of collected is CommandLine by default, which fits since only such values were
    // gathered.
    if (a.get_action() == ArgAction::Append && best->source == ValueSource::CommandLine) winner = collected;
    for (ArgMatches* m : chain) m->entry(a.id()) = winner;
  }
}

}  // namespace

std::expected<ArgMatches, ParseError> parse(const Command& definition, const std::vector<std::string>& args) {
  // A local copy that must live as long as the parser, which refers to it.
  const Command cmd = definition.is_prepared() ? definition : definition.prepared();
  // Skips the program name; an empty list starts at 0 and is parsed as a call without words.
  CommandParser parser(cmd, args, args.empty() ? 0 : 1);
  auto matches = parser.run();
  if (!matches) return matches;
  propagate_globals(cmd, *matches);
  return matches;
}

ParseError format_error(const Command& definition, ErrorKind kind, const std::string& message) {
  // Prepared as in parse(), since render_usage expects a prepared command.
  const Command cmd = definition.is_prepared() ? definition : definition.prepared();
  return render(cmd, {kind, message, {}, render_usage(cmd)});
}

}  // namespace tolvane::argparse
