/*
 * Pins the exact text that output messages serialize to, compact and indented, so a change in
 * member order, spacing or null handling fails here. Whole messages go through serialize_message,
 * mostly by way of two small helpers that unwrap the result, while free-form values go straight to
 * serialize_value. message_to_value gives the same message as a value tree, whose members come out
 * sorted instead of in record order. The tests share no state and can run in any order.
 */
#include "output/json_protocol.h"

#include <gtest/gtest.h>

namespace tolvane::output {
namespace {

// A fixed id keeps the expected strings literal. The empty last member is still written, as
// "data":null, and not left out.
Task sample_task() { return Task{"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f", "Uninstall packages", "uninstall_packages", {}}; }

// Both helpers call value() without a check, so they suit only messages that must serialize. A
// test that expects a failure calls serialize_message itself and reads the error.
std::string compact(const OutputMessage& m) { return serialize_message(m, false).value(); }
std::string pretty(const OutputMessage& m) { return serialize_message(m, true).value(); }

// Sets one member and leaves the rest unset, which is why the expected progress object holds
// progressPercentage alone.
Progress percent(std::uint32_t p) {
  Progress progress;
  progress.progress_percentage = p;
  return progress;
}

TEST(JsonProtocol, SevenKindsCompact) {
  const Batch batch{"7", {}};
  struct Case {
    OutputMessage message;
    const char* expected;
  };
  // Absent values are treated in two ways: an end record without a message or error writes null
  // for it, while unset progress members, and the payload of a task end, are left out entirely.
  const Case cases[] = {
      {TaskBegin{sample_task()},
       R"({"type":"task_begin","data":{"task":{"id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","description":"Uninstall packages","name":"uninstall_packages","data":null}}})"},
      {TaskProgress{sample_task(), percent(100)},
       R"({"type":"task_progress","data":{"task":{"id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","description":"Uninstall packages","name":"uninstall_packages","data":null},"progress":{"progressPercentage":100}}})"},
      {TaskEnd{sample_task(), {}, TaskResult::Success, {}, {}},
       R"({"type":"task_end","data":{"task":{"id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","description":"Uninstall packages","name":"uninstall_packages","data":null},"message":null,"result":"success","error":null}})"},
      {Info{Json{{"commands", Json::array()}}}, R"({"type":"info","data":{"commands":[]}})"},
      {Log{{"INFO", "Unpacking", "2026-01-15T09:30:00.123Z"}},
       R"({"type":"log","data":{"level":"INFO","message":"Unpacking","timestamp":"2026-01-15T09:30:00.123Z"}})"},
      {BatchBegin{batch}, R"({"type":"batch_begin","data":{"batch":{"id":"7","data":null}}})"},
      {BatchEnd{batch, {}, TaskResult::Fail, TaskError{3, "Failed to uninstall"}},
       R"({"type":"batch_end","data":{"batch":{"id":"7","data":null},"message":null,"result":"fail","error":{"code":3,"description":"Failed to uninstall"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.message), c.expected);
}

TEST(JsonProtocol, FailedTaskEndWithPayloadPretty) {
  Json data;
  // Inserted before "count" but expected after it, because free-form data is sorted by key.
  data["items"] = Json::array();
  data["count"] = 2;
  // The payload adds its own "type" and "data" after "error", inside the outer "data". The text
  // therefore has both names at two depths, and a reader must not mix up the levels.
  const TaskEnd end{sample_task(), {}, TaskResult::Fail, TaskError{3, "Failed to uninstall"},
                    TypedPayload{"report", data}};
  EXPECT_EQ(pretty(end), R"({
  "type": "task_end",
  "data": {
    "task": {
      "id": "2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f",
      "description": "Uninstall packages",
      "name": "uninstall_packages",
      "data": null
    },
    "message": null,
    "result": "fail",
    "error": {
      "code": 3,
      "description": "Failed to uninstall"
    },
    "type": "report",
    "data": {
      "count": 2,
      "items": []
    }
  }
})");
}

TEST(JsonProtocol, SevenKindsPretty) {
  // An empty object is a present value and prints as {}, unlike the batch without data in the
  // compact test, which prints null.
  const Batch batch{"7", Json::object()};
  EXPECT_EQ(pretty(TaskBegin{sample_task()}), R"({
  "type": "task_begin",
  "data": {
    "task": {
      "id": "2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f",
      "description": "Uninstall packages",
      "name": "uninstall_packages",
      "data": null
    }
  }
})");
  // Only the start is compared, so the count must equal the length of the expected prefix: 50
  // here, and 45 for task_end below, whose name is five characters shorter.
  EXPECT_EQ(pretty(TaskProgress{sample_task(), Progress{}}).substr(0, 50), "{\n  \"type\": \"task_progress\",\n  \"data\": {\n    \"task");
  EXPECT_TRUE(pretty(TaskProgress{sample_task(), Progress{}}).ends_with("\n    },\n    \"progress\": {}\n  }\n}"));
  EXPECT_EQ(pretty(TaskEnd{sample_task(), "done", TaskResult::Success, {}, {}}).substr(0, 45),
            "{\n  \"type\": \"task_end\",\n  \"data\": {\n    \"task");
  // Empty arrays and objects stay on one line even when indented.
  EXPECT_EQ(pretty(Info{Json::array()}), "{\n  \"type\": \"info\",\n  \"data\": []\n}");
  EXPECT_EQ(pretty(Info{Json::object()}), "{\n  \"type\": \"info\",\n  \"data\": {}\n}");
  EXPECT_EQ(pretty(Info{Json()}), "{\n  \"type\": \"info\",\n  \"data\": null\n}");
  EXPECT_EQ(pretty(Log{{"WARN", "m", "t"}}),
            "{\n  \"type\": \"log\",\n  \"data\": {\n    \"level\": \"WARN\",\n    \"message\": \"m\",\n"
            "    \"timestamp\": \"t\"\n  }\n}");
  EXPECT_EQ(pretty(BatchBegin{batch}),
            "{\n  \"type\": \"batch_begin\",\n  \"data\": {\n    \"batch\": {\n      \"id\": \"7\",\n"
            "      \"data\": {}\n    }\n  }\n}");
  EXPECT_EQ(pretty(BatchEnd{batch, "m", TaskResult::Success, {}}),
            "{\n  \"type\": \"batch_end\",\n  \"data\": {\n    \"batch\": {\n      \"id\": \"7\",\n"
            "      \"data\": {}\n    },\n    \"message\": \"m\",\n    \"result\": \"success\",\n"
            "    \"error\": null\n  }\n}");
}

TEST(JsonProtocol, ProgressMembersInDeclaredOrderThenExtraSorted) {
  // The members are set in a different order from the expected one, so the output order cannot
  // come from the order of assignment.
  Progress p;
  p.state = "s";
  p.amount_of_steps = 4;
  p.step = 2;
  p.description = "d";
  p.name = "n";
  // Zero is a set value and must be written; testing the number for truth instead of presence
  // would lose it.
  p.progress_percentage = 0;
  // Extra members are merged into the progress object itself, after the fixed ones. A key that
  // repeats a fixed member is not merged with it: "name" appears twice, first "n", then "dup".
  p.extra = Json{{"zeta", 1}, {"alpha", Json{{"b", 1}, {"a", 2}}}, {"name", "dup"}};
  EXPECT_TRUE(compact(TaskProgress{sample_task(), p}).ends_with(
            R"("progress":{"progressPercentage":0,"name":"n","description":"d","step":2,"amountOfSteps":4,"state":"s","alpha":{"a":2,"b":1},"name":"dup","zeta":1}}})"));
}

TEST(JsonProtocol, ProgressExtraThatIsNoObjectCannotBeWritten) {
  // Each value is paired with the words that the error message must contain to name its kind.
  const std::pair<Json, std::string> cases[] = {
      {Json(true), "a boolean"}, {Json(3), "an integer"}, {Json(1.5), "a float"},
      {Json("x"), "a string"},   {Json::array(), "a sequence"},
  };
  for (const auto& [extra, kind] : cases) {
    Progress p;
    p.extra = extra;
    auto text = serialize_message(TaskProgress{sample_task(), p}, false);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message().find(kind), std::string::npos) << text.error().message();
    // The value form must refuse the same input as the text form.
    EXPECT_FALSE(message_to_value(TaskProgress{sample_task(), p}).has_value());
  }
  // Null counts as no extra members, not as a wrong kind, so the progress object is simply empty.
  Progress null_extra;
  null_extra.extra = Json();
  EXPECT_TRUE(serialize_message(TaskProgress{sample_task(), null_extra}, false).value().ends_with(R"("progress":{}}})"));
}

TEST(JsonProtocol, StringEscapes) {
  const std::string text = std::string("q\"b\\/\b\f\n\r\t") + '\x01' + '\x1f' + "\x7f" + "\xc3\xa9";
  EXPECT_EQ(compact(Info{Json(text)}),
            std::string(R"({"type":"info","data":"q\"b\\/\b\f\n\r\t\u0001\u001f)") + "\x7f\xc3\xa9\"}");
}

TEST(JsonProtocol, InvalidUtf8BecomesReplacementCharacter) {
  Task task = sample_task();
  // Neither byte can occur in UTF-8, and each gets its own replacement character, so two are
  // expected.
  task.description = "bad \xff\xfe end";
  const std::string out = compact(TaskBegin{task});
  EXPECT_NE(out.find("\"bad \xef\xbf\xbd\xef\xbf\xbd end\""), std::string::npos) << out;
  // Keys are repaired like values, and a lead byte cut off at the end of the string gives one
  // replacement.
  Json data{{std::string("k\xff"), "v\xc3"}};
  EXPECT_EQ(serialize_value(data, false), "{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}");
  EXPECT_EQ(serialize_value(data, true), "{\n  \"k\xef\xbf\xbd\": \"v\xef\xbf\xbd\"\n}");
}

TEST(JsonProtocol, FreeFormMembersSortedAtEveryDepthRecordsKeepOrder) {
  Json inner;
  inner["y"] = 1;
  // An object within an array within an object: sorting must reach through arrays too.
  inner["x"] = Json::array({Json{{"d", 1}, {"c", 2}}});
  Json data;
  data["b"] = inner;
  data["a"] = nullptr;
  EXPECT_EQ(serialize_value(data, false), R"({"a":null,"b":{"x":[{"c":2,"d":1}],"y":1}})");
  // The ordered type keeps insertion order at every level, so "z" stays before "a" here, where the
  // plain type would swap them.
  OrderedJson record;
  record["configs"] = OrderedJson::array({OrderedJson{{"name", "n"}, {"config", OrderedJson{{"z", 1}, {"a", 2}}}}});
  EXPECT_EQ(serialize_value(record, false), R"({"configs":[{"name":"n","config":{"z":1,"a":2}}]})");
  EXPECT_EQ(serialize_value(record, true),
            "{\n  \"configs\": [\n    {\n      \"name\": \"n\",\n      \"config\": {\n        \"z\": 1,\n"
            "        \"a\": 2\n      }\n    }\n  ]\n}");
}

TEST(JsonProtocol, Numbers) {
  // Covers the largest unsigned 64-bit value, which must keep all its digits, NaN, which becomes
  // null because JSON has no such number, and 2.0, which keeps its fraction so that it still reads
  // as a float.
  Json v = Json::array({-5, 18446744073709551615ull, 0.1, 1e300, std::nan(""), 2.0});
  EXPECT_EQ(serialize_value(v, false), "[-5,18446744073709551615,0.1,1e+300,null,2.0]");
}

TEST(JsonProtocol, SkipOverheadValueIsSortedCopy) {
  auto v = message_to_value(TaskBegin{sample_task()}).value();
  EXPECT_EQ(v["type"], "task_begin");
  // Here "data" and "description" come before "id", whereas serialize_message writes the id first.
  EXPECT_EQ(serialize_value(v["data"], false),
            R"({"task":{"data":null,"description":"Uninstall packages","id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","name":"uninstall_packages"}})");
}

}  // namespace
}  // namespace tolvane::output
