/*
 * Fixes the JSON description that is generated from a command definition. Small hand-made commands
 * show how options, positionals and subcommands become records, and then the real definition from
 * build_cli_command is described the same way. Most checks parse the text back and compare dumps
 * of its parts, while one compares the raw text for layout and escaping. The mapping from value
 * names to hints, which supplies the "type" fields, is tested by itself at the end.
 */
#include "cli/json_args.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/definition.h"

namespace tolvane::cli {
namespace {

using argparse::Arg;
using argparse::Command;
using nlohmann::ordered_json;

// Parsing into ordered_json keeps the keys in the order they were written, so the dump comparisons
// below also check key order.
ordered_json describe(const Command& cmd, const std::vector<ArgumentDescription>& extra = {}) {
  return ordered_json::parse(cli_description_json(cmd, extra));
}

// Hiding works differently by kind: a hidden option or subcommand is left out, but a hidden
// positional is still described, since dropping it would shift the positions of the others.
TEST(JsonArgs, ValueDescriptionRules) {
  Command cmd("t");
  // A flag takes no value, so its value name has no effect and "values" stays empty.
  cmd.arg(Arg::flag("json_output").long_name("json").value_name("IGNORED"));
  // The extra name x is listed straight after its value a, in one flat array.
  cmd.arg(Arg::option("mode").long_name("mode").value_name("MODE").possible_values({{"a", "", {"x"}, false}, {"b", "", {}, false}}));
  // One value record is written per value the option can take at most, so a range of 1 to 3 gives
  // three equal records.
  cmd.arg(Arg::option("three").short_name('t').value_name("V").num_args(1, 3).possible_values({{"p", "", {}, false}}));
  cmd.arg(Arg::option("secret").long_name("secret").value_name("PATH").hidden());
  cmd.arg(Arg::option("port").long_name("port").value_name("SERIALPORT"));
  cmd.arg(Arg::option("lower").long_name("lower").value_name("path"));
  cmd.arg(Arg::option("bare").long_name("bare").num_args(1, 2));
  cmd.arg(Arg::positional("opt_path").value_name("PATH"));
  cmd.arg(Arg::positional("req_path").value_name("PATH").required());
  cmd.arg(Arg::positional("hidden_pos").value_name("URL").hidden().required());
  Command visible("visible");
  Command hidden("hidden");
  // The inner command goes away together with its hidden parent.
  hidden.hidden().subcommand(Command("inner"));
  cmd.subcommand(std::move(visible)).subcommand(std::move(hidden));

  const ordered_json d = describe(cmd);
  const ordered_json& flags = d["flags"];
  ASSERT_EQ(flags.size(), 7u);  // six visible flags and the help record
  // The name comes from the argument's id with underscores turned into dashes, not from the long
  // name.
  EXPECT_EQ(flags[0].dump(), R"({"name":"json-output","long":"json","short":null,"values":[]})");
  EXPECT_EQ(flags[1]["values"].dump(), R"([{"possible":["a","x","b"]}])");
  EXPECT_EQ(flags[2]["short"], "t");
  EXPECT_EQ(flags[2]["values"].dump(), R"([{"possible":["p"]},{"possible":["p"]},{"possible":["p"]}])");
  EXPECT_EQ(flags[3]["values"].dump(), R"([{"type":"SERIAL_PORT"}])");
  EXPECT_EQ(flags[4]["values"].dump(), R"([{"type":"UNKNOWN"}])");
  // Without a value name the hint falls back to UNKNOWN, here twice for a maximum of two values.
  EXPECT_EQ(flags[5]["values"].dump(), R"([{"type":"UNKNOWN"},{"type":"UNKNOWN"}])");
  EXPECT_EQ(flags[6].dump(), R"({"name":"help","long":"help","short":null,"values":[]})");
  // An optional positional has its value wrapped in "optional"; a required one has the bare value.
  EXPECT_EQ(d["arguments"].dump(),
            R"([{"name":"opt-path","values":[{"optional":{"type":"PATH"}}]},)"
            R"({"name":"req-path","values":[{"type":"PATH"}]},)"
            R"({"name":"hidden-pos","values":[{"type":"URL"}]}])");
  ASSERT_EQ(d["subcommands"].size(), 1u);
  // The nested record has no "allow_external_subcommands" key; that key is checked on the
  // top-level object.
  EXPECT_EQ(d["subcommands"][0].dump(), R"({"name":"visible","flags":[{"name":"help","long":"help","short":null,"values":[]}],"arguments":[],"subcommands":[]})");
  EXPECT_EQ(d["allow_external_subcommands"], false);
}

TEST(JsonArgs, ExtraArgumentsGoFirstLastGivenFirst) {
  Command cmd("t");
  cmd.arg(Arg::positional("pos").value_name("NAME").required());
  // The extras come out in reverse: the empty modifier list, passed last, is described first.
  // Modifier names gain a leading plus sign.
  const ordered_json d = describe(cmd, {modifier_argument({"a", "b"}), modifier_argument({})});
  EXPECT_EQ(d["arguments"].dump(),
            R"([{"name":"modifier","values":[{"optional":{"possible":[]}}]},)"
            R"({"name":"modifier","values":[{"optional":{"possible":["+a","+b"]}}]},)"
            R"({"name":"pos","values":[{"type":"NAME"}]}])");
}

TEST(JsonArgs, TolvaneDefinition) {
  // TOLVANE_LOG can supply the log level, so it is cleared to keep the caller's environment out of
  // the result.
  unsetenv("TOLVANE_LOG");
  const ordered_json d = describe(build_cli_command(), {modifier_argument({})});
  std::vector<std::string> names;
  for (const auto& f : d["flags"]) names.push_back(f["name"]);
  // The order is part of the expectation, with help at the end. The checks below use positions in
  // this list, so a new option shifts them.
  EXPECT_EQ(names, (std::vector<std::string>{"log-level", "log-output", "json-output", "json-pretty-output",
                                             "skip-overhead", "changelog", "changelog-full", "show-version",
                                             "help-extended", "show-license", "sbom", "detect-proxy", "help"}));
  EXPECT_EQ(d["flags"][7].dump(), R"({"name":"show-version","long":"version","short":"V","values":[]})");
  EXPECT_EQ(d["flags"][10]["long"], "x-sbom");
  EXPECT_EQ(d["flags"][1]["values"].dump(), R"([{"possible":["file","stdout"]}])");
  EXPECT_EQ(d["arguments"].dump(), R"([{"name":"modifier","values":[{"optional":{"possible":[]}}]}])");
  EXPECT_EQ(d["allow_external_subcommands"], true);
  EXPECT_EQ(d["subcommands"][0].dump(),
            R"({"name":"help","flags":[{"name":"text","long":"text","short":null,"values":[]},)"
            R"({"name":"show-path-only","long":"path","short":null,"values":[]},)"
            R"({"name":"help","long":"help","short":null,"values":[]}],"arguments":[],"subcommands":[]})");
  // Global options are described at the top level only.
  for (const auto& sub : d["subcommands"]) {
    for (const auto& f : sub["flags"]) EXPECT_NE(f["name"], "log-level") << sub["name"];
  }
}

TEST(JsonArgs, PrettyForm) {
  Command cmd("t");
  cmd.arg(Arg::option("a").long_name("a\"\t\x01é").value_name("X"));
  // Compared as raw text, which also fixes the two-space indent, the compact empty arrays and the
  // absence of a final newline.
  EXPECT_EQ(cli_description_json(cmd, {}),
            "{\n  \"flags\": [\n    {\n      \"name\": \"a\",\n      \"long\": \"a\\\"\\t\\u0001é\",\n"
            "      \"short\": null,\n      \"values\": [\n        {\n          \"type\": \"UNKNOWN\"\n        }\n"
            "      ]\n    },\n    {\n      \"name\": \"help\",\n      \"long\": \"help\",\n"
            "      \"short\": null,\n      \"values\": []\n    }\n  ],\n  \"arguments\": [],\n"
            "  \"subcommands\": [],\n  \"allow_external_subcommands\": false\n}");
}

TEST(JsonArgs, ValueHintNames) {
  EXPECT_EQ(value_hint_from_name("PATH"), ValueHint::Path);
  // Matching is case-sensitive, and a name that is not recognized becomes Unknown instead of
  // failing.
  EXPECT_EQ(value_hint_from_name("path"), ValueHint::Unknown);
  EXPECT_EQ(value_hint_from_name("SERIALPORT"), ValueHint::SerialPort);
  EXPECT_EQ(value_hint_name(value_hint_from_name("KRS_VERSION")), "KRS_VERSION");
  EXPECT_EQ(value_hint_name(ValueHint::Unknown), "UNKNOWN");
}

}  // namespace
}  // namespace tolvane::cli
