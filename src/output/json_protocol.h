#pragma once

// The JSON output protocol: the messages of a run in the JSON modes, their
// records, and the writer that puts them on standard output. Records are
// written in their declared member order; free-form values (`Json`) keep
// their object members sorted by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/stdout.h"

namespace tolvane::output {

// Free-form content: objects keep their members in ascending name order.
using Json = nlohmann::json;
// Records of other areas that keep their declared member order.
using OrderedJson = nlohmann::ordered_json;

struct Task {
  std::string id;
  std::string description;
  std::string name;
  std::optional<Json> data;  // written as null when absent
};

// Members that are not set are left out of the JSON form. The members of an
// `extra` object are added after `state`; any other non-null `extra` cannot
// be written.
struct Progress {
  std::optional<std::uint32_t> progress_percentage;  // "progressPercentage"
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> amount_of_steps;  // "amountOfSteps"
  std::optional<std::string> state;
  std::optional<Json> extra;
};

struct TaskError {
  std::uint32_t code = 0;
  std::string description;
};

enum class TaskResult { Success, Fail };

// Attached to a "task_end": its "type" and "data" become the last two members
// of the message's data.
struct TypedPayload {
  std::string type;
  Json data;
};

struct Batch {
  std::string id;
  std::optional<Json> data;  // written as null when absent
};

struct LogMessage {
  std::string level;      // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::string message;
  std::string timestamp;  // UTC, "%Y-%m-%dT%H:%M:%S%.3fZ"
};

// The kinds of `OutputMessage`, in protocol order.
struct TaskBegin {
  Task task;
};
struct TaskEnd {
  Task task;
  std::optional<std::string> message;
  TaskResult result = TaskResult::Success;
  std::optional<TaskError> error;
  std::optional<TypedPayload> payload;
};
struct TaskProgress {
  Task task;
  Progress progress;
};
struct Info {
  Json data;
};
struct Log {
  LogMessage log;
};
struct BatchBegin {
  Batch batch;
};
struct BatchEnd {
  Batch batch;
  std::optional<std::string> message;
  TaskResult result = TaskResult::Success;
  std::optional<TaskError> error;
};

// One message: {"type": <kind>, "data": ...}.
using OutputMessage = std::variant<TaskBegin, TaskEnd, TaskProgress, Info, Log, BatchBegin, BatchEnd>;

// "task_begin", "task_end", "task_progress", "info", "log", "batch_begin",
// "batch_end".
std::string_view message_type(const OutputMessage& message);

// Standard output with the two flags of the JSON modes. Writes go through
// `base::StdoutWriter`, one whole message per locked write.
class JsonWriter {
 public:
  JsonWriter(bool pretty, bool skip_overhead) : pretty_(pretty), skip_overhead_(skip_overhead) {}
  bool pretty() const { return pretty_; }
  bool skip_overhead() const { return skip_overhead_; }

 private:
  bool pretty_;
  bool skip_overhead_;
};

// Writes one message (or another record with a JSON form) as the writer's
// flags say. A failure ends the run as an internal error:
// "Failed to serialize and write object to stream: <cause>". A message
// written with base::OnRequest::GiveUp (a notice) that a termination request
// cut short is no failure.
void write_output_message(const JsonWriter& writer, const OutputMessage& message,
                          base::OnRequest on_request = base::OnRequest::KeepWriting);
void write_output_message(const JsonWriter& writer, const OrderedJson& record);
void write_output_message(const JsonWriter& writer, const Json& record);

// The two steps of `write_output_message`: the JSON form and "\n" written
// under the standard-output lock; errors returned instead of ending the run.
base::Status write_envelope(bool pretty, const OutputMessage& message,
                            base::OnRequest on_request = base::OnRequest::KeepWriting);
base::Status write_envelope(bool pretty, const OrderedJson& record);
base::Status write_value_line(bool pretty, const Json& value,
                              base::OnRequest on_request = base::OnRequest::KeepWriting);

// The exact text of a message or value (without the final "\n").
base::Result<std::string> serialize_message(const OutputMessage& message, bool pretty);
std::string serialize_value(const Json& value, bool pretty);
std::string serialize_value(const OrderedJson& value, bool pretty);

// The message as a free-form value (objects sorted by name), as the
// skip-overhead mode sees it. Fails for a progress `extra` that is neither
// absent, null nor an object.
base::Result<Json> message_to_value(const OutputMessage& message);

}  // namespace tolvane::output
