// Help screens and usage lines, laid out the way common argument parsers
// print them: sections "Commands", "Arguments", "Options" and the custom
// headings; short help beside the names, long help on the next line.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "argparse/internal.h"
#include "argparse/parse.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace tolvane::argparse {
namespace {

// The width help is laid out for when standard output is not a terminal.
constexpr std::size_t DEFAULT_WIDTH = 80;
// TAB_WIDTH must equal the length of TAB: the text is written with one and the column arithmetic
// is done with the other, so changing one alone shifts wrapped lines away from their first line.
constexpr std::string_view TAB = "  ";
constexpr std::size_t TAB_WIDTH = 2;
constexpr std::string_view NEXT_LINE_INDENT = "        ";

// Widths are counted in characters, not bytes, so that padding after a name with accented letters
// still ends in the same column as its neighbours.
std::size_t width(std::string_view s) { return base::utf8_char_count(s); }

// Indents every line after the first; blank lines stay empty.
std::string indent_lines(std::string_view text, std::size_t spaces) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      if (!line.empty()) out.append(spaces, ' ');
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Help goes to standard output, so that terminal decides the width.
std::size_t output_width() {
  struct winsize ws {};
  // A successful call can still report zero columns, for example on a pseudo-terminal whose size
  // was not set, so that case takes the default as well.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return DEFAULT_WIDTH;
}

// Breaks each line of `text` between words so that, written from column
// `column`, no line passes `line_width`; continuation lines start with
// `column` spaces. A word longer than the room stays whole on its own line,
// and text written where there is no room at all is left as it is.
std::string wrap_lines(std::string_view text, std::size_t column, std::size_t line_width) {
  if (column >= line_width) return indent_lines(text, column);
  // Both values are unsigned; the check above keeps this from wrapping round and leaves at least
  // one column of room.
  const std::size_t room = line_width - column;
  std::string out;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) out += '\n';
    // The line's own leading blanks (an indented paragraph) are kept.
    const std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
    // `current` holds the output line being built and `used` its width, leading blanks included.
    // On a line of blanks alone, `lead` is the full line length and the word loop below has
    // nothing to do.
    std::string current(line.substr(0, lead));
    std::size_t used = lead;
    bool has_word = false;
    auto new_line = [&] {
      out += current;
      out += '\n';
      out.append(column, ' ');
      current.clear();
      used = 0;
      has_word = false;
    };
    // These blanks follow a line break that was already in the text. The first line gets none
    // because the caller has already moved to `column`, and an empty line gets none so that no
    // trailing blanks appear.
    if (!first && !line.empty()) out.append(column, ' ');
    if (width(line) <= room) {
      // A line that fits stays exactly as written.
      out += line;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
      continue;
    }
    std::size_t pos = lead;
    while (pos < line.size()) {
      const std::size_t end = std::min(line.find(' ', pos), line.size());
      const std::string_view word = line.substr(pos, end - pos);
      pos = end + 1;
      // Two spaces in a row give an empty word here, so runs of spaces shrink to one in a line
      // that has to be broken.
      if (word.empty()) continue;
      const std::size_t w = width(word);
      // The 1 is the space before the word. With room 10, "hello brave world" breaks before
      // "brave" because 5 + 1 + 5 is 11. Without the `has_word` test, an overlong first word would
      // leave an empty line above itself.
      if (has_word && used + 1 + w > room) new_line();
      if (has_word) {
        current += ' ';
        ++used;
      }
      current += word;
      used += w;
      has_word = true;
    }
    out += current;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Quotes show where a value containing blanks begins and ends within the comma-separated list of
// possible values.
std::string quoted_name(const std::string& name) {
  if (name.find_first_of(" \t\n") != std::string::npos) return "\"" + name + "\"";
  return name;
}

// Builds one help screen by appending to `out_`. An object serves for one call of either
// `templated` or `standard`, because `finish` does not empty the buffer. The command is held by
// reference and must outlive the writer.
class HelpWriter {
 public:
  HelpWriter(const Command& cmd, bool use_long, std::size_t line_width)
      : cmd_(cmd), use_long_(use_long), width_(line_width) {}

  // The template's own text and the short tags in it are wrapped like help
  // text, each line continuing under its own indentation; the tags that
  // write whole sections lay themselves out.
  std::string templated(const std::string& tmpl) {
    // Collects plain text together with the expanded short tags, so that a long usage or about
    // text wraps as one line with the words around it.
    std::string literal;
    std::size_t i = 0;
    while (i < tmpl.size()) {
      if (tmpl[i] == '{') {
        const std::size_t close = tmpl.find('}', i);
        if (close != std::string::npos) {
          const std::string tag = tmpl.substr(i + 1, close - i - 1);
          // An empty result still counts as a known tag: "{version}" on a command without a
          // version disappears instead of staying in the text.
          if (auto inline_text = inline_tag(tag)) {
            literal += *inline_text;
            i = close + 1;
            continue;
          }
          // Section tags append straight to `out_`, so the text before them has to be flushed
          // first to keep the order.
          out_ += wrap_literal(literal);
          literal.clear();
          if (write_tag(tag)) {
            i = close + 1;
            continue;
          }
        }
      }
      // Reached for ordinary characters, for a brace that is never closed and for an unknown tag.
      // Just the one character is copied, so a tag nested behind an extra brace is still found:
      // "{{bin}}" gives the program name in single braces.
      literal += tmpl[i++];
    }
    out_ += wrap_literal(literal);
    return finish();
  }

  std::string standard() {
    const std::string& about = cmd_.get_about();
    if (!about.empty()) out_ += wrap_lines(about, 0, width_) + "\n";
    constexpr std::string_view usage_label = "Usage: ";
    // The label's 7 characters are passed as the starting column, so a wrapped usage continues
    // under the program name. The line break in front separates it from the about text; with no
    // about text, `finish` drops it.
    out_ += "\n" + std::string(usage_label) + wrap_lines(render_usage(cmd_), usage_label.size(), width_) + "\n\n";
    write_all_args();
    return finish();
  }

 private:
  std::optional<std::string> inline_tag(const std::string& tag) const {
    if (tag == "bin") return cmd_.bin_name();
    if (tag == "version") return cmd_.get_version().value_or("");
    if (tag == "usage") return render_usage(cmd_);
    if (tag == "about") return cmd_.get_about();
    return std::nullopt;
  }

  // `wrap_lines` starts continuation lines at `column` and not at a line's own indentation. Each
  // line is therefore passed without its leading blanks, whose count becomes the column: text
  // indented by 4 continues at column 4.
  std::string wrap_literal(std::string_view text) const {
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', start);
      const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      const std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
      out.append(line.substr(0, lead));
      out += wrap_lines(line.substr(lead), lead, width_);
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
    return out;
  }

  // Returns false without writing anything when the tag is unknown, which tells `templated` to
  // keep the text as it stands.
  bool write_tag(const std::string& tag) {
    // Options under a custom heading are included here, unlike in the "Options" section of
    // `write_all_args`. Hidden ones are filtered out later by `write_args`.
    if (tag == "options") {
      std::vector<const Arg*> args;
      for (const Arg& a : cmd_.args()) {
        if (!a.is_positional()) args.push_back(&a);
      }
      write_args(args);
    } else if (tag == "positionals") {
      std::vector<const Arg*> args;
      for (const Arg& a : cmd_.args()) {
        if (a.is_positional()) args.push_back(&a);
      }
      write_args(args);
    } else if (tag == "subcommands") {
      write_subcommands();
    } else if (tag == "all-args") {
      write_all_args();
    } else {
      return false;
    }
    return true;
  }

  std::string finish() {
    // No leading blank lines, no trailing blanks, one final line end.
    std::size_t start = 0;
    // Drops whole blank lines, not leading blanks, so the indentation of the first line with text
    // survives. A first non-blank character lying before the line break ends the search.
    while (start < out_.size()) {
      const std::size_t nl = out_.find('\n', start);
      if (nl == std::string::npos) break;
      if (out_.find_first_not_of(" \t", start) < nl) break;
      start = nl + 1;
    }
    std::string s = out_.substr(start);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    return s + "\n";
  }

  void write_all_args() {
    std::vector<const Arg*> pos;
    std::vector<const Arg*> non_pos;
    std::vector<std::string> headings;
    for (const Arg& a : cmd_.args()) {
      // Headings keep the order in which they first appear among the arguments. Hidden arguments
      // contribute theirs too, so a heading may turn out to have nothing to show; the loop at the
      // end skips it.
      if (a.heading() && std::find(headings.begin(), headings.end(), *a.heading()) == headings.end())
        headings.push_back(*a.heading());
      if (a.is_hidden()) continue;
      if (a.is_positional()) {
        pos.push_back(&a);
      } else if (!a.heading()) {
        non_pos.push_back(&a);
      }
    }
    bool first = true;
    // The section writers end without a line break, so of the two breaks here one closes the last
    // line and the other leaves a blank line. The first section has nothing before it to separate.
    auto section = [&](std::string_view title) {
      if (!first) out_ += "\n\n";
      first = false;
      out_ += std::string(title) + ":\n";
    };
    if (has_visible_subcommands()) {
      section("Commands");
      write_subcommands();
    }
    if (!pos.empty()) {
      section("Arguments");
      write_args(pos);
    }
    if (!non_pos.empty()) {
      section("Options");
      write_args(non_pos);
    }
    for (const std::string& heading : headings) {
      std::vector<const Arg*> args;
      for (const Arg& a : cmd_.args()) {
        if (!a.is_hidden() && a.heading() == heading) args.push_back(&a);
      }
      if (args.empty()) continue;
      section(heading);
      write_args(args);
    }
  }

  bool has_visible_subcommands() const {
    return std::any_of(cmd_.subcommands().begin(), cmd_.subcommands().end(),
                       [](const Command& c) { return !c.is_hidden(); });
  }

  // Decides whether the possible values get a described list of their own. `spec_vals`,
  // `write_arg` and `help` all ask this one question; if they disagreed, the values would be
  // printed twice or not at all.
  bool use_long_pv(const Arg& a) const {
    return use_long_ && std::any_of(a.get_possible_values().begin(), a.get_possible_values().end(),
                                    [](const PossibleValue& v) { return !v.hidden && !v.help.empty(); });
  }

  std::string spec_vals(const Arg& a) const {
    std::vector<std::string> vals;
    // A variable that is not set shows as "[env: NAME=]". The value comes from the environment and
    // may hold any bytes, hence the conversion before it is measured and printed.
    if (a.env_name()) vals.push_back("[env: " + *a.env_name() + "=" + base::utf8_lossy(a.env_value().value_or("")) + "]");
    if (!use_long_pv(a) && !a.get_possible_values().empty()) {
      std::string list;
      for (const PossibleValue& v : a.get_possible_values()) {
        if (v.hidden) continue;
        if (!list.empty()) list += ", ";
        list += quoted_name(v.name);
      }
      vals.push_back("[possible values: " + list + "]");
    }
    std::string joined;
    for (std::size_t i = 0; i < vals.size(); ++i) {
      if (i > 0) joined += use_long_ ? "\n" : " ";
      joined += vals[i];
    }
    return joined;
  }

  // `taken` is the column where help would start beside the names: the indent, the widest name and
  // a gap, plus 4 for the "-x, " in front of an option's long name. `help` must compute the same
  // column.
  bool arg_next_line_help(const Arg& a, const std::string& spec, std::size_t longest) const {
    if (use_long_) return true;
    const std::size_t h_w = width(a.get_help()) + width(spec);
    const std::size_t taken = a.is_positional() ? longest + TAB_WIDTH * 2 : longest + TAB_WIDTH * 2 + 4;
    return help_below(taken, h_w);
  }

  // Help goes below the names when the names take much of the line and the
  // help does not fit beside them, and always when the names alone fill it.
  bool help_below(std::size_t taken, std::size_t help_width) const {
    if (taken >= width_) return true;
    // At width 80, names taking 36 columns are 45% of the line, so help of 50 characters goes
    // below because 44 remain. Names taking 24 are 30%, and help of any length stays beside them
    // and wraps. The check above also keeps the subtraction from wrapping round.
    return static_cast<double>(taken) / static_cast<double>(width_) > 0.40 && help_width > width_ - taken;
  }

  void write_args(std::vector<const Arg*> args) {
    std::erase_if(args, [](const Arg* a) { return a->is_hidden(); });
    // Starts at 2, the width of a bare short flag such as "-v"; the loop leaves those flags out.
    std::size_t longest = 2;
    for (const Arg* a : args) {
      if (a->takes_value() || a->get_long() || !a->get_short()) longest = std::max(longest, width(a->display()));
    }
    // Positional arguments sort by index. Options sort by display order, 999 when unset, and then
    // by name. The added digit puts "-v" ("v0") before "-V" ("v1"), and both before a long-only
    // "verbose". The brace sorts after the ASCII letters, so an option with neither name comes
    // after lettered ones of equal order.
    auto key = [](const Arg* a) {
      if (a->is_positional()) return std::make_tuple(std::size_t{0}, a->index(), std::string());
      std::string k;
      if (a->get_short()) {
        const char c = *a->get_short();
        k = std::string(1, base::to_lower(c));
        k += base::is_lower(c) ? '0' : '1';
      } else if (a->get_long()) {
        k = *a->get_long();
      } else {
        k = "{" + a->id();
      }
      return std::make_tuple(a->display_order().value_or(999), std::size_t{0}, k);
    };
    std::stable_sort(args.begin(), args.end(), [&](const Arg* x, const Arg* y) { return key(x) < key(y); });
    bool next_line = false;
    // One argument that needs its help below the names moves the help of the whole group there, so
    // a section never mixes the two layouts.
    for (const Arg* a : args) next_line = next_line || arg_next_line_help(*a, spec_vals(*a), longest);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i != 0) {
        out_ += "\n";
        if (next_line && use_long_) out_ += "\n";
      }
      write_arg(*args[i], next_line, longest);
    }
  }

  void write_arg(const Arg& a, bool next_line, std::size_t longest) {
    const std::string spec = spec_vals(a);
    out_ += TAB;
    if (a.get_short()) {
      out_ += std::string("-") + *a.get_short();
    } else if (a.get_long()) {
      // Fills the place of the missing "-x, " so that the long names line up in one column.
      out_ += "    ";
    }
    if (a.get_long()) {
      if (a.get_short()) out_ += ", ";
      out_ += "--" + *a.get_long();
    }
    // For an argument with neither a short nor a long name, this is all that is written before the
    // help.
    out_ += a.value_suffix();
    // Each mode falls back on the other's text when its own is missing. The expression yields a
    // temporary string, which the reference keeps alive until the function returns.
    const std::string& about =
        use_long_ ? a.get_long_help().value_or(a.get_help())
                  : (a.get_help().empty() ? a.get_long_help().value_or("") : a.get_help());
    // Nothing to show beside the name: no padding either.
    if (about.empty() && spec.empty() && !use_long_pv(a)) return;
    // Pads to the column that `help` assumes. With `longest` 9, a lone "-q" takes 2 for the
    // indent, 2 for itself and 9 + 6 - 2 = 13 blanks, which makes 17, the same as 9 + 4 + 4. The
    // additional 4 stands for the prefix that precedes a long name.
    if (!use_long_ && !next_line) {
      const std::size_t self_len = width(a.display());
      std::size_t padding = TAB_WIDTH;
      if (!a.is_positional() && !a.get_long()) padding = TAB_WIDTH + 4;
      out_.append(longest + padding - self_len, ' ');
    }
    help(&a, about, spec, next_line, longest);
  }

  // Writes the text after a name. `a` is null for a subcommand. When the help goes beside the
  // name, the caller has already padded to the starting column; when it goes below, this method
  // moves there itself, to column 10.
  void help(const Arg* a, const std::string& about, const std::string& spec, bool next_line, std::size_t longest) {
    if (next_line) {
      out_ += "\n";
      out_ += TAB;
      out_ += NEXT_LINE_INDENT;
    }
    // The column the help starts in: subcommands and positionals have no
    // short-flag column before their names.
    const std::size_t spaces = next_line                          ? TAB.size() + NEXT_LINE_INDENT.size()
                               : (a == nullptr || a->is_positional()) ? longest + TAB_WIDTH * 2
                                                                  : longest + TAB_WIDTH * 2 + 4;
    std::string text = about;
    if (!spec.empty()) {
      // In long help the bracketed notes form a paragraph of their own below an argument's text;
      // otherwise they follow on the same line.
      if (!text.empty()) text += use_long_ && a != nullptr ? "\n\n" : " ";
      text += spec;
    }
    out_ += wrap_lines(text, spaces, width_);
    if (a == nullptr || !use_long_pv(*a)) return;

    std::size_t longest_pv = 0;
    for (const PossibleValue& v : a->get_possible_values()) {
      if (!v.hidden) longest_pv = std::max(longest_pv, width(v.name));
    }
    const std::size_t pv_spaces = spaces + TAB_WIDTH - 2;
    // With no text before it, the list heading goes where the help would have begun, since the
    // output already stands at that column.
    if (!text.empty()) out_ += "\n\n" + std::string(pv_spaces, ' ');
    out_ += "Possible values:";
    for (const PossibleValue& v : a->get_possible_values()) {
      if (v.hidden) continue;
      out_ += '\n';
      out_.append(pv_spaces, ' ');
      out_ += "- ";
      out_ += v.name;
      if (v.help.empty()) continue;
      // The description's continuation lines start under its first word.
      const std::size_t help_column = pv_spaces + 2 + longest_pv + 2;
      // The padding follows the colon so that the descriptions line up. From column 10 with a
      // longest name of 6, they start at 10 + 2 + 6 + 2 = 20; a name of 4 gets 2 extra blanks to
      // reach it.
      out_ += ": " + std::string(longest_pv - width(v.name), ' ') + wrap_lines(v.help, help_column, width_);
    }
  }

  void write_subcommands() {
    std::vector<const Command*> subs;
    std::size_t longest = 2;
    for (const Command& c : cmd_.subcommands()) {
      if (c.is_hidden()) continue;
      subs.push_back(&c);
      longest = std::max(longest, width(c.name()));
    }
    // Commands without a display order count as 999, so smaller explicit orders come first; equal
    // orders sort by name.
    std::stable_sort(subs.begin(), subs.end(), [](const Command* x, const Command* y) {
      return std::make_tuple(x->display_order().value_or(999), x->name()) <
             std::make_tuple(y->display_order().value_or(999), y->name());
    });
    auto sc_spec = [](const Command& c) {
      std::string als;
      for (const std::string& alias : c.aliases()) {
        if (!als.empty()) als += ", ";
        als += alias;
      }
      return als.empty() ? std::string() : "[aliases: " + als + "]";
    };
    bool next_line = false;
    for (const Command* c : subs) {
      const std::size_t h_w = width(c->get_about()) + width(sc_spec(*c));
      // No 4 is added as for options, because nothing is written between the indent and a
      // command's name. The padding below ends in this same column.
      const std::size_t taken = longest + TAB_WIDTH * 2;
      next_line = next_line || help_below(taken, h_w);
    }
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (i > 0) out_ += "\n";
      const Command& c = *subs[i];
      out_ += TAB;
      out_ += c.name();
      if (!next_line) out_.append(longest + TAB_WIDTH - width(c.name()), ' ');
      const std::string& about = c.get_about();
      // Subcommands are always listed with their short texts.
      const bool saved = use_long_;
      use_long_ = false;
      help(nullptr, about, sc_spec(c), next_line, longest);
      use_long_ = saved;
    }
  }

  const Command& cmd_;
  bool use_long_;
  std::size_t width_;
  // The screen so far. `write_args` and `write_subcommands` leave it without a final line break,
  // which `section` and `finish` rely on.
  std::string out_;
};

}  // namespace

std::vector<std::string> usage_args(const Command& cmd, const std::vector<std::string>& incls) {
  std::vector<std::string> wanted;
  for (const Arg& a : cmd.args()) {
    if (a.is_required()) wanted.push_back(a.id());
  }
  for (const std::string& id : incls) wanted.push_back(id);

  std::vector<std::string> opts;
  // Slots are numbered by argument index, so positionals come out in index order whatever the
  // order of `wanted`. An index that no listed argument has stays empty and is skipped at the end.
  std::vector<std::optional<std::string>> positionals;
  for (const std::string& id : wanted) {
    const Arg* a = cmd.find_arg(id);
    if (a == nullptr) continue;
    if (a->is_positional()) {
      if (positionals.size() <= a->index()) positionals.resize(a->index() + 1);
      positionals[a->index()] = a->display(true);
    } else {
      const std::string d = a->display(true);
      // An id can be both required and in `incls`; comparing the rendered text keeps such an
      // option from being listed twice.
      if (std::find(opts.begin(), opts.end(), d) == opts.end()) opts.push_back(d);
    }
  }
  for (const Arg& a : cmd.args()) {
    if (!a.is_positional() || a.is_hidden()) continue;
    if (positionals.size() <= a.index()) positionals.resize(a.index() + 1);
    // Fills just the slots still empty, so a required or used positional keeps its `display(true)`
    // form. A hidden positional can appear only through the first loop.
    if (!positionals[a.index()]) positionals[a.index()] = a.display(false);
  }
  std::vector<std::string> out = opts;
  for (const auto& p : positionals) {
    if (p) out.push_back(*p);
  }
  return out;
}

std::string render_usage(const Command& cmd) {
  std::string out = cmd.bin_name();
  // The placeholder stands for visible optional options. Required ones are named individually by
  // `usage_args`, and `--help` and `--version` alone do not bring it in.
  const bool options_tag = std::any_of(cmd.args().begin(), cmd.args().end(), [](const Arg& a) {
    if (a.is_positional()) return false;
    if (a.get_long() == "help" || a.get_long() == "version") return false;
    return !a.is_hidden() && !a.is_required();
  });
  if (options_tag) out += " [OPTIONS]";
  for (const std::string& s : usage_args(cmd, {})) out += " " + s;
  const bool subs = std::any_of(cmd.subcommands().begin(), cmd.subcommands().end(),
                                [](const Command& c) { return !c.is_hidden(); });
  // A command that accepts external subcommands shows the placeholder even when it has no visible
  // subcommands of its own.
  if (subs || cmd.is_allow_external_subcommands()) out += cmd.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string smart_usage(const Command& cmd, const std::vector<std::string>& used) {
  if (used.empty()) return render_usage(cmd);
  std::string out = cmd.bin_name();
  for (const std::string& s : usage_args(cmd, used)) out += " " + s;
  // An optional subcommand is left out here, as is the "[OPTIONS]" placeholder; the short form
  // keeps to what must be given or was given.
  if (cmd.is_subcommand_required()) out += " <COMMAND>";
  return out;
}

std::string render_help(const Command& cmd, bool use_long) { return render_help(cmd, use_long, output_width()); }

// Taking the width as a parameter makes the layout independent of the terminal. A request for long
// help falls back on the short layout when the command reports no long help.
std::string render_help(const Command& cmd, bool use_long, std::size_t line_width) {
  HelpWriter writer(cmd, use_long && cmd.long_help_exists(), line_width);
  if (cmd.get_help_template()) return writer.templated(*cmd.get_help_template());
  return writer.standard();
}

// Jaro similarity of two byte strings, from 0 for nothing in common to 1 for equal. For "isntall"
// and "install" the range is 2, all 7 letters match and one pair is swapped, giving (1 + 1 + 6/7)
// / 3, about 0.95.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  // Very short words would give a range of 0 - 1, which wraps round in an unsigned type; they
  // compare equal positions only.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> af(a.size(), false);
  std::vector<bool> bf(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A byte of `b` can be matched once, so repeated letters in `a` do not all count against a
      // single one.
      if (a[i] == b[j] && !bf[j]) {
        af[i] = bf[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Walks the matched bytes of both strings in order. Both have the same number of marks, so the
  // search for the next mark in `b` stays within bounds. A swapped pair is seen twice, hence the
  // halving afterwards.
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!af[i]) continue;
    while (!bf[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions) / m) / 3.0;
}

std::vector<std::string> did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates) {
    const double score = jaro(word, c);
    if (score > 0.7) scored.emplace_back(score, c);
  }
  // Ascending order puts the best candidate at the back. Only the scores are compared, so
  // candidates with equal scores keep the order they were given in.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [score, c] : scored) out.push_back(std::move(c));
  return out;
}

}  // namespace tolvane::argparse
