// Argument lists and what they give: the `Opt` (written in a compact form
// that names only what differs from the defaults) or the usage error.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/definition.h"
#include "cli/parse.h"

namespace tolvane::cli {
namespace {

using argparse::ErrorKind;


// Puts one space between parts. The separator depends on the text so far, not on the index, so
// empty parts at the front leave no trace.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The result goes into out at the point of the call, which decides where the index name appears in
// the caller's text. The returned string is always empty and callers drop it.
std::string describe(const RegistryArgs& r, std::vector<std::string>& out) {
  if (r.package_index_name) out.push_back("index=" + *r.package_index_name);
  return {};
}

// Gives the command's name, followed by its non-default fields in square brackets when there are
// some, as in "install [widget force]". The order of the fields is that of the pushes in the
// visitor, not that of the command line, so expected strings must follow it.
std::string describe(const BuiltinCommand& command) {
  std::vector<std::string> f;
  struct Visitor {
    // Refers to the vector of the enclosing function, which reads the collected parts once the
    // visit is over.
    std::vector<std::string>& f;
    std::string operator()(const InstallOpts& o) {
      // A requirement is printed in parentheses after the name, so "widget=1.2" shows as
      // "widget(=1.2)" and a plain "widget" stays bare.
      for (const auto& [name, req] : o.subcommands) f.push_back(name + (req ? "(" + req->to_string() + ")" : ""));
      // Tests for presence, not for content: an empty path given on the command line still shows,
      // as "offline=".
      if (o.from_offline_source) f.push_back("offline=" + o.from_offline_source->string());
      for (const auto& t : o.tarballs) f.push_back("tarball=" + t.string());
      describe(o.registry_args, f);
      if (o.force) f.push_back("force");
      if (o.install_set) f.push_back("set=" + o.install_set->string());
      return "install";
    }
    std::string operator()(const UpgradeOpts& o) {
      for (const auto& s : o.subcommands) f.push_back(s);
      if (o.from_offline_source) f.push_back("offline=" + o.from_offline_source->string());
      describe(o.registry_args, f);
      return "upgrade";
    }
    std::string operator()(const UninstallOpts& o) {
      for (const auto& s : o.subcommands) f.push_back(s);
      return "uninstall";
    }
    std::string operator()(const PrepareOfflineSourceOpts& o) {
      // The path is printed without a test because this command cannot be parsed without one.
      f.push_back("path=" + o.path.string());
      describe(o.registry_args, f);
      return "prepare-offline";
    }
    std::string operator()(const SearchOpts& o) {
      if (o.search_substr) f.push_back("substr=" + *o.search_substr);
      describe(o.registry_args, f);
      return "search";
    }
    std::string operator()(const ListOpts& o) {
      describe(o.registry_args, f);
      if (o.list_upgradeable_only) f.push_back("outdated");
      if (o.search_substr) f.push_back("substr=" + *o.search_substr);
      return "list";
    }
    std::string operator()(const SelfUpgradeOpts& o) {
      if (o.from_offline_source) f.push_back("offline=" + o.from_offline_source->string());
      describe(o.registry_args, f);
      if (o.to_version) f.push_back("to=" + o.to_version->to_string());
      if (o.from_tarball) f.push_back("tarball=" + o.from_tarball->string());
      if (o.force) f.push_back("force");
      return "self-upgrade";
    }
    std::string operator()(const ConfigOpts& o) {
      // The config command is a variant within a variant. The modifier forms return their whole
      // text here and leave f empty, so no brackets are added to them.
      if (const auto* m = std::get_if<Modifier>(&o.command)) {
        if (const auto* add = std::get_if<ModifierAdd>(&m->command)) return "config modifier add " + add->name + " index=" + add->package_index_name;
        if (const auto* rm = std::get_if<ModifierRemove>(&m->command)) return "config modifier remove " + rm->name;
        return "config modifier list";
      }
      // Whatever is not a Modifier must be a PackageIndex; std::get would throw on another
      // alternative, so a new kind of config command needs its own branch before this line.
      const auto& p = std::get<PackageIndex>(o.command);
      if (const auto* add = std::get_if<PackageIndexAdd>(&p.command)) {
        f.push_back(add->name);
        f.push_back(add->url.href());
        if (add->modifier) f.push_back("modifier=" + *add->modifier);
        const SecretAccessOpts& s = add->secret_access;
        // The parser lets at most one of the three secret sources through. They are printed
        // independently, so a conflict that slipped past it would show up in the text.
        if (s.keychain_entry_name) f.push_back("keychain=" + *s.keychain_entry_name);
        if (s.environment_variable_name) f.push_back("env=" + *s.environment_variable_name);
        // The inner brackets mark where the secret command begins and ends, which tells its words
        // apart from options of package-index add.
        if (!s.secret_command.empty()) f.push_back("command=[" + join(s.secret_command) + "]");
        return "config package-index add";
      }
      if (const auto* rm = std::get_if<PackageIndexRemove>(&p.command)) return "config package-index remove " + rm->name;
      return "config package-index list";
    }
    std::string operator()(const External& e) {
      // The first word is the installed command's own name, followed by its arguments exactly as
      // they were given.
      for (const auto& a : e.args) f.push_back(a);
      return "external";
    }
  };
  // The visit must come before f is read, since it is what fills f.
  const std::string name = std::visit(Visitor{f}, command);
  return f.empty() ? name : name + " [" + join(f) + "]";
}

// Writes the options in a fixed order whatever their order on the command line, then a bar and the
// command. So "list --json --log-level debug" gives "level=debug json | list". An Opt with nothing
// but defaults gives the empty string. A field that is not printed here is not checked by the
// tables, so a new option needs a line of its own.
std::string describe(const Opt& opt) {
  std::vector<std::string> f;
  const CommonArguments& c = opt.common;
  if (c.log_args.log_level) f.push_back("level=" + std::string(log_level_name(*c.log_args.log_level)));
  // Repeats are kept and stay in order, so giving file, stdout and file again prints three
  // entries.
  for (LogOutput o : c.log_args.log_output) f.push_back("output=" + std::string(log_output_name(o)));
  if (c.output_args.json_output) f.push_back("json");
  if (c.output_args.json_pretty_output) f.push_back("json-pretty");
  if (c.output_args.skip_overhead) f.push_back("skip-overhead");
  if (c.changelog_args.changelog) f.push_back("changelog");
  if (c.changelog_args.changelog_full) f.push_back("changelog-full");
  if (c.show_version) f.push_back("version");
  // The help subcommand is stored among the common arguments and not as a command, so it is
  // printed without a bar: plain help gives "help()".
  if (c.help_command) {
    f.push_back(std::string("help(") + (c.help_command->help.text ? "text" : "") +
                (c.help_command->help.show_path_only ? ",path" : "") + ")");
  }
  if (c.help_extended) f.push_back("help-extended");
  if (c.show_license) f.push_back("license");
  if (c.json_args) f.push_back("json-args");
  if (c.sbom) f.push_back("sbom");
  if (opt.detect_proxy) f.push_back("detect-proxy");
  // The bar separates the options of the program from the command, so "json | list" cannot be
  // mistaken for an argument of list.
  if (opt.command) f.push_back("| " + describe(*opt.command));
  return join(f);
}

// One command line, without the program name, and its expected outcome. The text in opt selects
// which kind of outcome check() looks for.
struct Case {
  std::vector<std::string> args;
  // The expected `Opt`, or empty when an exit is expected.
  std::string opt;
  // Read along with status when an exit is expected; cases that expect an Opt leave both at their
  // defaults.
  ErrorKind kind = ErrorKind::DisplayHelp;
  int status = 0;
};

// For an Opt with nothing set the expected text must be ".", because an empty text would mean that
// an exit is expected.
Case ok(std::vector<std::string> args, std::string opt) { return Case{std::move(args), std::move(opt)}; }
// Usage errors end with status 2, the default here. Requests for a help screen pass 0.
Case err(std::vector<std::string> args, ErrorKind kind, int status = 2) { return Case{std::move(args), "", kind, status}; }

// Gives the table tests a known environment. TOLVANE_LOG stands in for a missing --log-level, so a
// value left over from the shell or from an earlier test would add a level to the expected texts.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("TOLVANE_LOG"); }
  // Runs even when an assertion ended the test early, so a level set by a test does not reach the
  // next one.
  void TearDown() override { unsetenv("TOLVANE_LOG"); }

  // An outcome of the wrong kind is a fatal failure and leaves this function, so the rest of that
  // table is not run. A wrong text, kind or status is recorded and the loop goes on.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The parser expects the program name as the first word, as in argv.
      std::vector<std::string> args{"tolvane"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ParseOutcome out = parse_command_line(args);
      const std::string shown = join(c.args);
      if (!c.opt.empty() || c.status < 0) {
        // The message after the assertion is evaluated only when it fails, and then out does hold
        // a ParseExit, so std::get cannot throw here.
        ASSERT_TRUE(std::holds_alternative<Opt>(out)) << shown << "\n" << std::get<ParseExit>(out).text;
        // Turns the "." marker back into the empty text that describe() gives for an Opt with only
        // defaults.
        EXPECT_EQ(describe(std::get<Opt>(out)), c.opt == "." ? "" : c.opt) << shown;
      } else {
        ASSERT_TRUE(std::holds_alternative<ParseExit>(out)) << shown << " gave " << describe(std::get<Opt>(out));
        const ParseExit& e = std::get<ParseExit>(out);
        EXPECT_EQ(e.kind, c.kind) << shown << "\n" << e.text;
        EXPECT_EQ(e.status, c.status) << shown;
        // Help that was asked for belongs on standard output; whatever ends with a nonzero status
        // goes to standard error.
        EXPECT_EQ(e.to_stderr, c.status != 0) << shown;
      }
    }
  }
};

// Global options work before and after a subcommand. A single value given in both places takes the
// inner one: debug outside and trace inside give trace. A list joins both, so file outside and
// stdout twice inside give three outputs. Repeating a single-value option at the same level is a
// conflict, even with equal values. --version and --detect-proxy belong to the top level and are
// unknown after list. A bare config shows its help with status 2, but with --json added it reports
// a missing subcommand instead.
TEST_F(ParseTest, CommandLines) {
  // A first word that is not built in names an installed command and takes the rest of the line,
  // --help included; after "--" even list is treated that way. --secret-command also takes all the
  // words after it, so --modifier behind it becomes an argument of prog. A version after the
  // equals sign is a requirement: "1.*" prints as (=1), while "^1.2", "*" and an empty version are
  // refused. A tarball path may hold bytes that are not UTF-8; a command name or search text may
  // not.
  check({
      // top level and global options
      ok({}, "."),
      ok({"--log-output", "file", "--log-output", "stdout", "--log-output", "file"},
         "output=file output=stdout output=file"),
      ok({"--log-output", "file", "stdout"}, "output=file | external [stdout]"),
      err({"--log-output", "FILE"}, ErrorKind::InvalidValue),
      err({"--log-output"}, ErrorKind::InvalidValue),
      ok({"--log-level", "DEBUG"}, "level=debug"),
      ok({"--log-level=Trace"}, "level=trace"),
      err({"--log-level", "3"}, ErrorKind::InvalidValue),
      err({"--log-level", ""}, ErrorKind::InvalidValue),
      err({"--log-level", "verbose"}, ErrorKind::InvalidValue),
      err({"--log-level", "info", "--log-level", "info"}, ErrorKind::ArgumentConflict),
      err({"--json", "--json-pretty", "list"}, ErrorKind::ArgumentConflict),
      err({"--changelog", "--changelog-full"}, ErrorKind::ArgumentConflict),
      err({"--json", "--json"}, ErrorKind::ArgumentConflict),
      err({"--json=yes"}, ErrorKind::TooManyValues),
      ok({"--skip-overhead"}, "skip-overhead"),
      ok({"list", "--json", "--log-level", "debug"}, "level=debug json | list"),
      ok({"--json", "--log-level", "debug", "list"}, "level=debug json | list"),
      ok({"--log-output", "file", "list", "--log-output", "stdout", "--log-output", "stdout"},
         "output=file output=stdout output=stdout | list"),
      ok({"--log-level", "debug", "list", "--log-level", "trace"}, "level=trace | list"),
      ok({"--json", "help", "--json"}, "json help()"),
      ok({"--version", "list"}, "version | list"),
      ok({"-V"}, "version"),
      err({"list", "--version"}, ErrorKind::UnknownArgument),
      err({"list", "--detect-proxy"}, ErrorKind::UnknownArgument),
      ok({"--detect-proxy"}, "detect-proxy"),
      ok({"--json-args"}, "json-args"),
      ok({"--x-sbom", "--license", "--help-extended", "--changelog"}, "changelog help-extended license sbom"),
      err({"--bogus"}, ErrorKind::UnknownArgument),
      err({"-x"}, ErrorKind::UnknownArgument),
      // help screens
      err({"-h"}, ErrorKind::DisplayHelp, 0),
      err({"--help"}, ErrorKind::DisplayHelp, 0),
      err({"list", "-h"}, ErrorKind::DisplayHelp, 0),
      err({"config", "package-index", "add", "--help"}, ErrorKind::DisplayHelp, 0),
      err({"--bogus", "--help"}, ErrorKind::UnknownArgument),
      // the help subcommand
      ok({"help"}, "help()"),
      ok({"help", "--text", "--path"}, "help(text,path)"),
      ok({"help", "--json"}, "json help()"),
      err({"help", "install"}, ErrorKind::UnknownArgument),
      err({"help", "--version"}, ErrorKind::UnknownArgument),
      // installed commands: everything after the name is theirs
      ok({"--json", "widget"}, "json | external [widget]"),
      ok({"widget", "--json"}, "| external [widget --json]"),
      ok({"widget", "--help", "--json", "other"}, "| external [widget --help --json other]"),
      ok({"instal", "x"}, "| external [instal x]"),
      ok({"list", "+x"}, "| list [substr=+x]"),
      ok({"--", "list", "-h"}, "| external [list -h]"),
      ok({"--", "help"}, "| external [help]"),
      // words that are not UTF-8: refused where texts are expected
      err({"widget", "a\xff"}, ErrorKind::InvalidUtf8),
      err({"search", "a\xff"}, ErrorKind::InvalidUtf8),
      err({"install", "--from-offline", "a\xff", "w"}, ErrorKind::InvalidUtf8),
      ok({"install", "--tarball", "a\xff"}, "| install [tarball=a\xff]"),
      err({"--\xff"}, ErrorKind::UnknownArgument),
      // install
      ok({"install", "widget"}, "| install [widget]"),
      ok({"install", "widget=1.2.3", "other"}, "| install [widget(=1.2.3) other]"),
      ok({"install", "widget=1.2"}, "| install [widget(=1.2)]"),
      ok({"install", "=1.0.0"}, "| install [(=1.0.0)]"),
      ok({"install", "widget=1.0.0=x"}, "| install [widget(=1.0.0)]"),
      err({"install", "widget=latest"}, ErrorKind::ValueValidation),
      err({"install", "widget="}, ErrorKind::ValueValidation),
      err({"install", "widget=^1.2"}, ErrorKind::ValueValidation),
      err({"install", "widget=*"}, ErrorKind::ValueValidation),
      err({"install", "widget=x"}, ErrorKind::ValueValidation),
      ok({"install", "widget=1.*"}, "| install [widget(=1)]"),
      err({"install"}, ErrorKind::MissingRequiredArgument),
      ok({"install", "--tarball", "file1"}, "| install [tarball=file1]"),
      ok({"install", "--tarball", "file1", "--tarball", "file2", "widget"},
         "| install [widget tarball=file1 tarball=file2]"),
      ok({"install", "--set", "set.json"}, "| install [set=set.json]"),
      err({"install", "widget", "--set", "s"}, ErrorKind::ArgumentConflict),
      err({"install", "--set", "s", "widget"}, ErrorKind::ArgumentConflict),
      err({"install", "--install-set", "set.json"}, ErrorKind::UnknownArgument),
      ok({"install", "-f", "widget"}, "| install [widget force]"),
      ok({"install", "widget", "--force", "other"}, "| install [widget other force]"),
      ok({"install", "widget", "--from-offline", "", "--package-index-name", "idx"},
         "| install [widget offline= index=idx]"),
      err({"install", "widget", "-f", "-f"}, ErrorKind::ArgumentConflict),
      err({"install", "widget", "--from-offline"}, ErrorKind::InvalidValue),
      // upgrade, uninstall and its alias
      ok({"upgrade"}, "| upgrade"),
      ok({"upgrade", "widget", "other"}, "| upgrade [widget other]"),
      ok({"remove", "widget"}, "| uninstall [widget]"),
      ok({"uninstall", "a", "b"}, "| uninstall [a b]"),
      err({"uninstall"}, ErrorKind::MissingRequiredArgument),
      // list, search, prepare-offline, self-upgrade
      ok({"list", "--outdated", "dev"}, "| list [outdated substr=dev]"),
      ok({"list"}, "| list"),
      err({"search", "widget", "other"}, ErrorKind::UnknownArgument),
      ok({"search"}, "| search"),
      err({"prepare-offline"}, ErrorKind::MissingRequiredArgument),
      ok({"prepare-offline", "out", "--package-index-name", "idx"}, "| prepare-offline [path=out index=idx]"),
      ok({"self-upgrade", "--to-version", "8.1.0", "-f"}, "| self-upgrade [to=8.1.0 force]"),
      err({"self-upgrade", "--to-version", "8.1"}, ErrorKind::ValueValidation),
      ok({"self-upgrade", "--from-tarball", "t.tar.gz", "--from-offline", "o"},
         "| self-upgrade [offline=o tarball=t.tar.gz]"),
      // config
      err({"config"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand),
      err({"config", "modifier"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand),
      err({"config", "package-index"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand),
      err({"config", "--json"}, ErrorKind::MissingSubcommand),
      err({"config", "help"}, ErrorKind::InvalidSubcommand),
      err({"config", "modifier", "bogus"}, ErrorKind::InvalidSubcommand),
      err({"config", "modifier", "list", "extra"}, ErrorKind::UnknownArgument),
      ok({"config", "modifier", "list"}, "| config modifier list"),
      ok({"config", "modifier", "add", "m", "--package-index-name", "idx"}, "| config modifier add m index=idx"),
      err({"config", "modifier", "add", "m"}, ErrorKind::MissingRequiredArgument),
      ok({"config", "modifier", "remove", "m"}, "| config modifier remove m"),
      ok({"config", "package-index", "add", "n", "https://h/init.json"},
         "| config package-index add [n https://h/init.json]"),
      ok({"config", "package-index", "add", "n", "https://h/init.json", "--secret-command", "prog", "--flag", "-x"},
         "| config package-index add [n https://h/init.json command=[prog --flag -x]]"),
      ok({"config", "package-index", "add", "n", "https://h/i", "--secret-command", "prog", "--modifier", "m"},
         "| config package-index add [n https://h/i command=[prog --modifier m]]"),
      ok({"config", "package-index", "add", "n", "https://h/i", "--secret-command=prog", "-a", "--modifier"},
         "| config package-index add [n https://h/i command=[prog -a --modifier]]"),
      ok({"config", "package-index", "add", "n", "https://h/i", "--secret-command", "prog", "--help"},
         "| config package-index add [n https://h/i command=[prog --help]]"),
      ok({"config", "package-index", "add", "n", "https://h/i", "--modifier", "m", "--keychain-entry-name", "k"},
         "| config package-index add [n https://h/i modifier=m keychain=k]"),
      err({"config", "package-index", "add", "n", "https://h/i", "--secret-command"}, ErrorKind::InvalidValue),
      err({"config", "package-index", "add", "n", "https://h/i", "--keychain-entry-name", "k",
           "--environment-variable-name", "e"},
          ErrorKind::ArgumentConflict),
      err({"config", "package-index", "add", "n", "https://h/i", "--keychain-entry-name", "k", "--secret-command", "p"},
          ErrorKind::ArgumentConflict),
      err({"config", "package-index", "add", "n"}, ErrorKind::MissingRequiredArgument),
      err({"config", "package-index", "add", "n", "https://h/a b"}, ErrorKind::ValueValidation),
      ok({"config", "package-index", "remove", "n"}, "| config package-index remove n"),
      ok({"config", "package-index", "list", "--json"}, "json | config package-index list"),
  });
}

TEST_F(ParseTest, LogLevelFromEnvironment) {
  // The variable is matched without regard to case, like the option, and counts when --log-level
  // is absent.
  setenv("TOLVANE_LOG", "WARN", 1);
  check({ok({}, "level=warn"), ok({"--log-level", "error"}, "level=error"), ok({"list"}, "level=warn | list")});
  // An unknown level in the variable is as much an error as one on the command line, whatever the
  // command. A request for help still succeeds, so the user can look up the accepted levels.
  setenv("TOLVANE_LOG", "loud", 1);
  check({
      err({}, ErrorKind::InvalidValue),
      err({"list"}, ErrorKind::InvalidValue),
      err({"-h"}, ErrorKind::DisplayHelp, 0),
      err({"list", "--help"}, ErrorKind::DisplayHelp, 0),
  });
}

// The short way to the launcher must give exactly the parser's `Opt`, and
// leave to the parser every line whose outcome depends on its rules.
TEST_F(ParseTest, LaunchLineGivesWhatTheParserGives) {
  // A command line, the environment it runs in, and whether the short way must accept it.
  struct LaunchCase {
    std::vector<std::string> args;
    // Empty means the variable is unset, which differs from being set to a bad level such as
    // "loud".
    std::optional<std::string> log;  // TOLVANE_LOG
    // True for a first word that is neither an option nor a built-in name, with arguments in valid
    // UTF-8 and the level unset or known, and also for --version or -V standing alone.
    bool short_way;
  };
  // Names are compared exactly, so "listx" and "List" are installed commands. Options after the
  // name do not matter: "widget --version" takes the short way because --version belongs to
  // widget. An option before the name, as in "--json widget", needs the parser's rules. A bad
  // level or a byte that is not UTF-8 also goes to the parser, which can then produce the proper
  // error.
  const std::vector<LaunchCase> cases{
      {{"widget"}, {}, true},
      {{"widget", "--json", "-h", "list", "--", "+x"}, {}, true},
      {{"widget", "--version"}, "Debug", true},
      {{"widget"}, "off", true},
      {{"core", "help"}, {}, true},
      {{"tolvane"}, {}, true},
      {{"listx"}, {}, true},
      {{"List"}, {}, true},
      {{"widget"}, "loud", false},
      {{"widget"}, "d\xff", false},
      {{"widget", "a\xff"}, {}, false},
      {{"wid\xffget"}, {}, false},
      {{"--json", "widget"}, {}, false},
      {{"-V", "widget"}, {}, false},
      {{"--", "widget"}, {}, false},
      {{"-", "widget"}, {}, false},
      {{"--version"}, {}, true},
      {{"-V"}, "warn", true},
      {{"--version"}, "loud", false},
      {{"--version", "widget"}, {}, false},
      {{"-V", "-V"}, {}, false},
      {{"--version=1"}, {}, false},
      {{"-Vh"}, {}, false},
      {{"--versio"}, {}, false},
      {{""}, {}, false},
      {{}, {}, false},
  };
  for (const LaunchCase& c : cases) {
    // The variable is set or cleared afresh for each case, so no level carries over from the case
    // before.
    if (c.log) {
      setenv("TOLVANE_LOG", c.log->c_str(), 1);
    } else {
      unsetenv("TOLVANE_LOG");
    }
    std::vector<std::string> args{"tolvane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string shown = join(c.args);
    // An empty result is not an error; it hands the line over to the full parser.
    const std::optional<Opt> fast = parse_launch_line(args);
    EXPECT_EQ(fast.has_value(), c.short_way) << shown;
    // Skips the short way, so its answer is an independent reference for both comparisons below.
    const ParseOutcome full = parse_command_line_in_full(args);
    if (fast) {
      // The short way may accept a line only if the full parser accepts it too, never one that
      // would be a usage error.
      ASSERT_TRUE(std::holds_alternative<Opt>(full)) << shown;
      EXPECT_EQ(describe(*fast), describe(std::get<Opt>(full))) << shown;
    }
    // This is the entry that picks between the two ways, so it is compared with the full parser
    // for every case, including those the short way declines.
    const ParseOutcome chosen = parse_command_line(args);
    // Fatal because the std::get calls below would throw if the two outcomes were of different
    // kinds.
    ASSERT_EQ(chosen.index(), full.index()) << shown;
    if (const auto* opt = std::get_if<Opt>(&full)) {
      EXPECT_EQ(describe(std::get<Opt>(chosen)), describe(*opt)) << shown;
    } else {
      EXPECT_EQ(std::get<ParseExit>(chosen).text, std::get<ParseExit>(full).text) << shown;
    }
  }
}

// Every subcommand the definition declares (and no other word) is known as
// built in without building the definition.
TEST(BuiltinNames, MatchTheDefinition) {
  // Names are read from the prepared definition, so the hand-kept knowledge in
  // names_builtin_subcommand is tested against what the parser works with.
  const argparse::Command cmd = build_cli_command().prepared();
  std::vector<std::string> declared;
  for (const argparse::Command& sub : cmd.subcommands()) {
    declared.push_back(sub.name());
    // An alias such as remove must be known as well, or "tolvane remove widget" would be taken for
    // an installed command called remove.
    for (const std::string& alias : sub.aliases()) declared.push_back(alias);
  }
  for (const std::string& name : declared) EXPECT_TRUE(names_builtin_subcommand(name)) << name;
  // Guards the loop above, which would pass without checking anything if the list came out empty.
  for (const char* word : {"install", "remove", "help", "config", "prepare-offline", "self-upgrade"}) {
    EXPECT_NE(std::find(declared.begin(), declared.end(), word), declared.end()) << word;
  }
  // modifier, package-index and add exist only below config, so at the top level they are free for
  // installed commands. The empty word is not a built-in name either.
  for (const char* word : {"widget", "core", "List", "modifier", "package-index", "add", ""}) {
    EXPECT_FALSE(names_builtin_subcommand(word)) << word;
  }
  // Nine subcommands and the alias remove. A new subcommand or alias must be counted here as well
  // as made known to names_builtin_subcommand.
  EXPECT_EQ(declared.size(), 10u);
}

TEST(ParseNameVersion, SplitsAtEquals) {
  EXPECT_EQ(parse_name_version("widget")->first, "widget");
  // Without an equals sign there is no requirement at all, which differs from one that accepts any
  // version.
  EXPECT_FALSE(parse_name_version("widget")->second.has_value());
  const auto exact = parse_name_version("widget=1.2.3");
  ASSERT_TRUE(exact.has_value());
  // With three parts given, a single version matches: 1.2.3 does and 1.2.4 does not.
  EXPECT_TRUE(exact->second->matches(*semver::Version::parse("1.2.3")));
  EXPECT_FALSE(exact->second->matches(*semver::Version::parse("1.2.4")));
  const auto partial = parse_name_version("widget=1.2");
  ASSERT_TRUE(partial.has_value());
  // A part left out is free to vary, so 1.2 covers 1.2.9 but not 1.3.0.
  EXPECT_TRUE(partial->second->matches(*semver::Version::parse("1.2.9")));
  EXPECT_FALSE(partial->second->matches(*semver::Version::parse("1.3.0")));
  // The equals sign is already the operator, so a second one such as >= after it is refused.
  EXPECT_FALSE(parse_name_version("widget=>=1.0").has_value());
}

TEST(ParseUrl, AcceptsAbsoluteUrlsWithoutBlanks) {
  // A port, a numeric host and a bracketed IPv6 address are accepted, and so is plain http.
  for (const char* good : {"https://h.example/a/init.json", "http://127.0.0.1:8080/x?y=1", "https://[::1]:8443/i"}) {
    EXPECT_TRUE(parse_url(good).has_value()) << good;
  }
  // Blanks and tabs are refused wherever they stand, even in front, instead of being trimmed or
  // escaped. The port must be a number, and a path without a scheme is not absolute.
  for (const char* bad : {"", "https://a b", "https://h/a b", " https://h/", "https://h/\t", "https://h:port/",
                          "no/scheme", "/just/a/path"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

// Builds the matches by hand in shapes the parser would have refused, to reach the errors that the
// conversion reports itself.
TEST(Conversion, MatchesOfAnotherShape) {
  argparse::ArgMatches empty;
  const auto config = config_opts_from_matches(empty);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(config.error().message, "a subcommand is required but one was not provided");

  // A subcommand name that config does not have gives its own message, distinct from a missing
  // subcommand.
  argparse::ArgMatches wrong;
  wrong.set_subcommand("bogus", argparse::ArgMatches());
  EXPECT_EQ(config_opts_from_matches(wrong).error().message, "the subcommand 'bogus' wasn't recognized");

  argparse::ArgMatches add;
  argparse::ArgMatches add_matches;
  // Declares which ids the definition would have. package_index_name is declared but gets no
  // value, which makes it a missing argument; an undeclared id would end the process, as the death
  // test below shows.
  add_matches.set_known_ids({"name", "package_index_name"});
  add_matches.entry("name").values.emplace_back(std::string("m"));
  argparse::ArgMatches modifier;
  // The levels are built from the inside out, because a finished set of matches is moved into its
  // parent. The variable add ends up as the outermost level, holding modifier, which in turn holds
  // the add subcommand.
  modifier.set_subcommand("add", std::move(add_matches));
  add.set_subcommand("modifier", std::move(modifier));
  const auto missing = config_opts_from_matches(add);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(missing.error().message, "the following required argument was not provided: package_index_name");

  argparse::ArgMatches no_flags;
  // None of the three has a value. A missing level or output is acceptable, so json_output is the
  // first one reported: even a flag must have a value in the matches.
  no_flags.set_known_ids({"log_level", "log_output", "json_output"});
  EXPECT_EQ(opt_from_matches(no_flags).error().message,
            "the following required argument was not provided: json_output");
}

// A definition and a conversion that disagree are a programming error, not a usage error, so the
// process ends with status 101 instead of returning a result. EXPECT_EXIT runs the call in a child
// process and matches the pattern against its standard error.
TEST(ConversionDeathTest, WrongTypeIsAnInternalError) {
  argparse::ArgMatches m;
  m.set_known_ids({"keychain_entry_name"});
  // Stores an int where the conversion expects a text, so the id is found but the downcast fails.
  m.entry("keychain_entry_name").values.emplace_back(42);
  EXPECT_EXIT(secret_access_opts_from_matches(m), ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `keychain_entry_name`. Could not downcast to");
  // No id is declared here, so the lookup itself fails, before a type comes into play.
  argparse::ArgMatches undefined;
  EXPECT_EXIT(secret_access_opts_from_matches(undefined), ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `keychain_entry_name`. Unknown argument or group id");
}

// Compares complete messages, including blank lines and the final newline, since users see this
// text as it is.
TEST(ParseErrorText, FollowsTheUsualLayout) {
  // This test does not use the ParseTest fixture, so it has to clear the variable itself.
  unsetenv("TOLVANE_LOG");
  // Adds the program name and returns the text of the exit. A line that parsed after all would
  // make std::get throw, which fails the test.
  auto text = [](std::vector<std::string> args) {
    args.insert(args.begin(), "tolvane");
    return std::get<ParseExit>(parse_command_line(args)).text;
  };
  EXPECT_EQ(text({"uninstall"}),
            "error: the following required arguments were not provided:\n  <COMMANDS>...\n\n"
            "Usage: tolvane uninstall <COMMANDS>...\n\nFor more information, try '--help'.\n");
  // Lists the accepted values in the message but prints no usage line, unlike the errors about
  // missing or conflicting arguments.
  EXPECT_EQ(text({"--log-level", "x"}),
            "error: invalid value 'x' for '--log-level <LOG_LEVEL>'\n"
            "  [possible values: off, error, warn, info, debug, trace]\n\nFor more information, try '--help'.\n");
  // An empty value has the same error kind as a wrong one but gets its own wording, as if no value
  // had been supplied.
  EXPECT_EQ(text({"--log-level", ""}),
            "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied\n"
            "  [possible values: off, error, warn, info, debug, trace]\n\nFor more information, try '--help'.\n");
  // Nothing after the attached equals sign counts as an empty value, so the wording matches the
  // case with a separate empty word.
  EXPECT_EQ(text({"--log-output="}),
            "error: a value is required for '--log-output <LOG_OUTPUT>' but none was supplied\n"
            "  [possible values: file, stdout]\n\nFor more information, try '--help'.\n");
  // The usage line names the option that was given first, not the general form of the command.
  EXPECT_EQ(text({"--json", "--json-pretty"}),
            "error: the argument '--json' cannot be used with '--json-pretty'\n\nUsage: tolvane --json\n\n"
            "For more information, try '--help'.\n");
  // The reason from the version parser follows the quoted value: it stops at the l of latest,
  // where a major version number should begin.
  EXPECT_EQ(text({"install", "widget=latest"}),
            "error: invalid value 'widget=latest' for '[COMMANDS]...': unexpected character 'l' while parsing major "
            "version number\n\nFor more information, try '--help'.\n");
  // A near miss adds a tip with the closest known option, and the usage line falls back to the
  // general form.
  EXPECT_EQ(text({"install", "--forc"}),
            "error: unexpected argument '--forc' found\n\n  tip: a similar argument exists: '--force'\n\n"
            "Usage: tolvane install [OPTIONS] [COMMANDS]...\n\nFor more information, try '--help'.\n");
  // With an option present, config reports the missing subcommand and lists its choices instead of
  // showing the help screen.
  EXPECT_EQ(text({"config", "--json"}),
            "error: 'tolvane config' requires a subcommand but one was not provided\n"
            "  [subcommands: modifier, package-index]\n\nUsage: tolvane config [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace tolvane::cli
