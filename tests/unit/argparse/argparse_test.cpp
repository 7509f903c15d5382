// Features of the command-line model beyond what tolvane's own definition
// exercises (that one is covered by the cli tests).

#include <gtest/gtest.h>
#include <stdlib.h>

#include "argparse/parse.h"

namespace tolvane::argparse {
namespace {

// The parser expects the program name first, as in argv, so it is put in front of the caller's
// words.
std::expected<ArgMatches, ParseError> run(const Command& cmd, std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  return parse(cmd, args);
}

// The definition most tests share. Its order matters: tests reach "build" as subcommand 0 and
// "secret" as subcommand 1, and count three arguments at the top.
Command sample() {
  Command cmd("prog");
  // "yes" is another spelling of "always", and "auto" is hidden: accepted, but left out of help
  // and error lists.
  cmd.arg(Arg::option("color")
              .long_name("color")
              .value_name("WHEN")
              .help("When to colour")
              .possible_values({{"always", "", {"yes"}, false}, {"never", "", {}, false}, {"auto", "", {}, true}}));
  cmd.arg(Arg::flag("quiet").short_name('q').help("Say less").global());
  // The parser stores an int, so the value must be taken out as an int, not as a string.
  cmd.arg(Arg::option("level").short_name('l').value_name("N").help("A level").value_parser(
      [](const std::string& v) -> std::expected<std::any, ValueError> {
        // The text is compared before it is converted, so std::stoi sees nothing but "1" or "2".
        if (v == "1" || v == "2") return std::any(std::stoi(v));
        return std::unexpected(ValueError{"", {"1", "2"}});
      }));
  Command build("build");
  build.about("Build things").visible_alias("b");
  build.arg(Arg::positional("target").value_name("TARGET").help("What to build").required());
  // The variable is read while this definition is being built, so a test has to set it before
  // calling sample().
  build.arg(Arg::option("jobs").long_name("jobs").value_name("JOBS").help("Parallel jobs").env("ARGPARSE_TEST_JOBS"));
  cmd.subcommand(std::move(build));
  Command secret("secret");
  secret.hidden();
  cmd.subcommand(std::move(secret));
  return cmd;
}

TEST(Argparse, PossibleValuesAndAliases) {
  auto m = run(sample(), {"--color", "yes"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  // The match holds the main name, not the alias that was typed.
  EXPECT_EQ(m->remove_one<std::string>("color").value(), "always");
  auto hidden = run(sample(), {"--color", "auto"});
  ASSERT_TRUE(hidden.has_value());
  auto bad = run(sample(), {"--color", "nevr"});
  ASSERT_FALSE(bad.has_value());
  // The list leaves out the hidden "auto", and the tip comes from "nevr" being close to "never".
  EXPECT_EQ(bad.error().text,
            "error: invalid value 'nevr' for '--color <WHEN>'\n  [possible values: always, never]\n\n"
            "  tip: a similar value exists: 'never'\n\nFor more information, try '--help'.\n");
}

TEST(Argparse, CallbackRefusalsListTheAcceptedValues) {
  auto m = run(sample(), {"-l2"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->remove_one<int>("level").value(), 2);
  auto bad = run(sample(), {"-l", "3"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidValue);
  EXPECT_NE(bad.error().text.find("[possible values: 1, 2]"), std::string::npos);
}

TEST(Argparse, ShortFlagClustersAndGlobalsInSubcommands) {
  // "b" is the alias of "build", and -q, though given after the subcommand, is found in the
  // top-level matches because it is global.
  auto m = run(sample(), {"b", "x", "-q"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->remove_one<bool>("quiet").value(), true);
  auto sub = m->remove_subcommand();
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->first, "build");
  EXPECT_EQ(sub->second.remove_one<std::string>("target").value(), "x");
  // Read as -q followed by -l with the rest of the word, "1", as its value.
  auto cluster = run(sample(), {"-ql1"});
  ASSERT_TRUE(cluster.has_value()) << cluster.error().text;
  EXPECT_EQ(cluster->remove_one<int>("level").value(), 1);
}

TEST(Argparse, EnvironmentFallbackIsReadWhenTheDefinitionIsBuilt) {
  setenv("ARGPARSE_TEST_JOBS", "4", 1);
  const Command cmd = sample();
  // Unset before parsing, so the "4" found below can only come from the definition.
  unsetenv("ARGPARSE_TEST_JOBS");
  auto m = run(cmd, {"build", "x"});
  ASSERT_TRUE(m.has_value());
  ArgMatches* sub = m->subcommand_matches_mut();
  EXPECT_EQ(sub->source("jobs"), ValueSource::Env);
  EXPECT_EQ(sub->remove_one<std::string>("jobs").value(), "4");
  // The same definition still holds the "4" from the environment; a value on the command line wins
  // over it.
  auto given = run(cmd, {"build", "x", "--jobs", "8"});
  EXPECT_EQ(given->subcommand_matches_mut()->remove_one<std::string>("jobs").value(), "8");
}

TEST(Argparse, AutomaticHelpSubcommandAndItsSwitch) {
  const Command cmd = sample();
  // Help is returned on the error side, told from real mistakes by its kind.
  auto help = run(cmd, {"help", "build"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().kind, ErrorKind::DisplayHelp);
  // The prepared copy is rendered because the declared one lacks the global flag and the help
  // flag.
  EXPECT_EQ(help.error().text, render_help(cmd.prepared().subcommands()[0], true));
  EXPECT_EQ(run(cmd, {"help", "nope"}).error().kind, ErrorKind::InvalidSubcommand);

  const std::string top = run(cmd, {"-h"}).error().text;
  // Neither the hidden "secret" nor the value "auto" may appear, while the help subcommand and
  // flag are listed without being declared.
  EXPECT_EQ(top,
            "Usage: prog [OPTIONS] [COMMAND]\n\n"
            "Commands:\n"
            "  build  Build things [aliases: b]\n"
            "  help   Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "      --color <WHEN>  When to colour [possible values: always, never]\n"
            "  -q                  Say less\n"
            "  -l <N>              A level\n"
            "  -h, --help          Print help\n");

  Command off = sample();
  off.disable_help_subcommand();
  // With the switch off, "help" is a word like any other and matches no subcommand.
  auto as_word = run(off, {"help"});
  ASSERT_FALSE(as_word.has_value());
  EXPECT_EQ(as_word.error().kind, ErrorKind::InvalidSubcommand);
}

TEST(Argparse, SubcommandHelpAndMissingArguments) {
  // The text after "ARGPARSE_TEST_JOBS=" is empty because the variable is not set here; running
  // the tests with it set would change this line. The -q row comes from the parent command.
  EXPECT_EQ(run(sample(), {"build", "-h"}).error().text,
            "Build things\n\n"
            "Usage: prog build [OPTIONS] <TARGET>\n\n"
            "Arguments:\n"
            "  <TARGET>  What to build\n\n"
            "Options:\n"
            "      --jobs <JOBS>  Parallel jobs [env: ARGPARSE_TEST_JOBS=]\n"
            "  -q                 Say less\n"
            "  -h, --help         Print help\n");
  // The usage line repeats the option that was given, next to the argument that is missing.
  EXPECT_EQ(run(sample(), {"build", "--jobs", "2"}).error().text,
            "error: the following required arguments were not provided:\n  <TARGET>\n\n"
            "Usage: prog build --jobs <JOBS> <TARGET>\n\nFor more information, try '--help'.\n");
}

TEST(Argparse, InspectionSeesTheDeclaredDefinition) {
  const Command cmd = sample();
  EXPECT_EQ(cmd.args().size(), 3u);
  // Two declared, target and jobs; preparing adds quiet and help, which makes the four below.
  EXPECT_EQ(cmd.subcommands()[0].args().size(), 2u);
  const Command prepared = cmd.prepared();
  // The global flag and the help flag are added to the prepared copy only.
  EXPECT_EQ(prepared.subcommands()[0].args().size(), 4u);
  EXPECT_EQ(prepared.subcommands()[0].bin_name(), "prog build");
  EXPECT_TRUE(cmd.subcommands()[1].is_hidden());
  // Comparing addresses shows that the lookup gives the stored subcommand itself, not a copy.
  EXPECT_EQ(cmd.find_subcommand("b"), &cmd.subcommands()[0]);
}

}  // namespace
}  // namespace tolvane::argparse
