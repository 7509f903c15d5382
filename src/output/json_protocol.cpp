#include "output/json_protocol.h"

#include <vector>

#include "base/internal.h"
#include "base/stdout.h"

namespace tolvane::output {
namespace {

constexpr const char* WRITE_FAILED = "Failed to serialize and write object to stream";

// Writes JSON text in the two forms of the protocol. Compact: no whitespace.
// Pretty: two-blank indentation, ": " after names, "{}" and "[]" for empty
// containers. Scalars come from nlohmann so escapes and numbers are its own;
// bytes that are not UTF-8 become U+FFFD instead of failing.
class Emitter {
 public:
  explicit Emitter(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separator();
    string(name);
    out_ += pretty_ ? ": " : ":";
  }
  // Before each element of an array.
  void element() { separator(); }

  void string(std::string_view text) { out_ += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace); }
  void null() { out_ += "null"; }
  void unsigned_number(std::uint64_t n) { out_ += std::to_string(n); }

  template <typename J>
  void value(const J& v) {
    if (v.is_object()) {
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
    } else if (v.is_array()) {
      begin_array();
      for (const auto& e : v) {
        element();
        value(e);
      }
      end_array();
    } else {
      out_ += v.dump(-1, ' ', false, J::error_handler_t::replace);
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void open(char c) {
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) {
      out_ += '\n';
      indent();
    }
    out_ += c;
  }
  void separator() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (pretty_) {
      out_ += '\n';
      indent();
    }
  }
  void indent() { out_.append(2 * first_.size(), ' '); }

  bool pretty_;
  std::string out_;
  std::vector<bool> first_;
};

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a float";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::binary: return "bytes";
    default: return "a value";
  }
}

base::Status check_extra(const std::optional<Json>& extra) {
  if (!extra || extra->is_null() || extra->is_object()) return {};
  return base::fail(std::string("progress extra must be a map, found ") + kind_name(*extra));
}

const char* result_text(TaskResult r) { return r == TaskResult::Success ? "success" : "fail"; }

void emit_optional(Emitter& e, const std::optional<Json>& v) {
  if (v) {
    e.value(*v);
  } else {
    e.null();
  }
}

void emit_optional(Emitter& e, const std::optional<std::string>& v) {
  if (v) {
    e.string(*v);
  } else {
    e.null();
  }
}

void emit(Emitter& e, const Task& t) {
  e.begin_object();
  e.key("id");
  e.string(t.id);
  e.key("description");
  e.string(t.description);
  e.key("name");
  e.string(t.name);
  e.key("data");
  emit_optional(e, t.data);
  e.end_object();
}

void emit(Emitter& e, const Batch& b) {
  e.begin_object();
  e.key("id");
  e.string(b.id);
  e.key("data");
  emit_optional(e, b.data);
  e.end_object();
}

void emit(Emitter& e, const std::optional<TaskError>& err) {
  if (!err) {
    e.null();
    return;
  }
  e.begin_object();
  e.key("code");
  e.unsigned_number(err->code);
  e.key("description");
  e.string(err->description);
  e.end_object();
}

void emit(Emitter& e, const Progress& p) {
  e.begin_object();
  if (p.progress_percentage) {
    e.key("progressPercentage");
    e.unsigned_number(*p.progress_percentage);
  }
  if (p.name) {
    e.key("name");
    e.string(*p.name);
  }
  if (p.description) {
    e.key("description");
    e.string(*p.description);
  }
  if (p.step) {
    e.key("step");
    e.unsigned_number(*p.step);
  }
  if (p.amount_of_steps) {
    e.key("amountOfSteps");
    e.unsigned_number(*p.amount_of_steps);
  }
  if (p.state) {
    e.key("state");
    e.string(*p.state);
  }
  // Members of `extra` follow, even one that repeats a fixed name.
  if (p.extra && p.extra->is_object()) {
    for (auto it = p.extra->begin(); it != p.extra->end(); ++it) {
      e.key(it.key());
      e.value(it.value());
    }
  }
  e.end_object();
}

struct EmitData {
  Emitter& e;
  void operator()(const TaskBegin& m) const {
    e.begin_object();
    e.key("task");
    emit(e, m.task);
    e.end_object();
  }
  void operator()(const TaskEnd& m) const {
    e.begin_object();
    e.key("task");
    emit(e, m.task);
    e.key("message");
    emit_optional(e, m.message);
    e.key("result");
    e.string(result_text(m.result));
    e.key("error");
    emit(e, m.error);
    if (m.payload) {
      e.key("type");
      e.string(m.payload->type);
      e.key("data");
      e.value(m.payload->data);
    }
    e.end_object();
  }
  void operator()(const TaskProgress& m) const {
    e.begin_object();
    e.key("task");
    emit(e, m.task);
    e.key("progress");
    emit(e, m.progress);
    e.end_object();
  }
  void operator()(const Info& m) const { e.value(m.data); }
  void operator()(const Log& m) const {
    e.begin_object();
    e.key("level");
    e.string(m.log.level);
    e.key("message");
    e.string(m.log.message);
    e.key("timestamp");
    e.string(m.log.timestamp);
    e.end_object();
  }
  void operator()(const BatchBegin& m) const {
    e.begin_object();
    e.key("batch");
    emit(e, m.batch);
    e.end_object();
  }
  void operator()(const BatchEnd& m) const {
    e.begin_object();
    e.key("batch");
    emit(e, m.batch);
    e.key("message");
    emit_optional(e, m.message);
    e.key("result");
    e.string(result_text(m.result));
    e.key("error");
    emit(e, m.error);
    e.end_object();
  }
};

Json value_of(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }
Json value_of(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json value_of(const Task& t) {
  return Json{{"id", t.id}, {"description", t.description}, {"name", t.name}, {"data", value_of(t.data)}};
}

Json value_of(const Batch& b) { return Json{{"id", b.id}, {"data", value_of(b.data)}}; }

Json value_of(const std::optional<TaskError>& err) {
  if (!err) return nullptr;
  return Json{{"code", err->code}, {"description", err->description}};
}

Json value_of(const Progress& p) {
  Json out = Json::object();
  if (p.progress_percentage) out["progressPercentage"] = *p.progress_percentage;
  if (p.name) out["name"] = *p.name;
  if (p.description) out["description"] = *p.description;
  if (p.step) out["step"] = *p.step;
  if (p.amount_of_steps) out["amountOfSteps"] = *p.amount_of_steps;
  if (p.state) out["state"] = *p.state;
  if (p.extra && p.extra->is_object()) {
    for (auto it = p.extra->begin(); it != p.extra->end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

struct DataValue {
  Json operator()(const TaskBegin& m) const { return Json{{"task", value_of(m.task)}}; }
  Json operator()(const TaskEnd& m) const {
    Json out{{"task", value_of(m.task)},
             {"message", value_of(m.message)},
             {"result", result_text(m.result)},
             {"error", value_of(m.error)}};
    if (m.payload) {
      out["type"] = m.payload->type;
      out["data"] = m.payload->data;
    }
    return out;
  }
  Json operator()(const TaskProgress& m) const {
    return Json{{"task", value_of(m.task)}, {"progress", value_of(m.progress)}};
  }
  Json operator()(const Info& m) const { return m.data; }
  Json operator()(const Log& m) const {
    return Json{{"level", m.log.level}, {"message", m.log.message}, {"timestamp", m.log.timestamp}};
  }
  Json operator()(const BatchBegin& m) const { return Json{{"batch", value_of(m.batch)}}; }
  Json operator()(const BatchEnd& m) const {
    return Json{{"batch", value_of(m.batch)},
                {"message", value_of(m.message)},
                {"result", result_text(m.result)},
                {"error", value_of(m.error)}};
  }
};

base::Status write_line(std::string text) {
  text += '\n';
  return base::StdoutWriter::instance().write(text);
}

[[noreturn]] void write_failed(const base::Error& error) {
  base::internal_error(std::string(WRITE_FAILED) + ": " + error.message());
}

// What the skip-overhead mode prints of a value: the data of an "info"
// message, nothing for the other kinds, any other value whole.
std::optional<Json> skip_overhead_choice(Json value) {
  if (!value.is_object()) return value;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return value;
  if (*type != "info") return std::nullopt;
  auto data = value.find("data");
  if (data == value.end()) base::internal_error("No 'data' in message despite having 'info' field");
  return std::move(*data);
}

void write_skip_overhead(const JsonWriter& writer, Json value) {
  auto chosen = skip_overhead_choice(std::move(value));
  if (!chosen) return;
  if (auto st = write_value_line(writer.pretty(), *chosen); !st) write_failed(st.error());
}

}  // namespace

std::string_view message_type(const OutputMessage& message) {
  static constexpr std::string_view NAMES[] = {"task_begin", "task_end",    "task_progress", "info",
                                               "log",        "batch_begin", "batch_end"};
  return NAMES[message.index()];
}

base::Result<std::string> serialize_message(const OutputMessage& message, bool pretty) {
  if (const auto* p = std::get_if<TaskProgress>(&message)) {
    if (auto st = check_extra(p->progress.extra); !st) return base::fail(st.error());
  }
  Emitter e(pretty);
  e.begin_object();
  e.key("type");
  e.string(message_type(message));
  e.key("data");
  std::visit(EmitData{e}, message);
  e.end_object();
  return e.take();
}

std::string serialize_value(const Json& value, bool pretty) {
  Emitter e(pretty);
  e.value(value);
  return e.take();
}

std::string serialize_value(const OrderedJson& value, bool pretty) {
  Emitter e(pretty);
  e.value(value);
  return e.take();
}

base::Result<Json> message_to_value(const OutputMessage& message) {
  if (const auto* p = std::get_if<TaskProgress>(&message)) {
    if (auto st = check_extra(p->progress.extra); !st) return base::fail(st.error());
  }
  return Json{{"type", message_type(message)}, {"data", std::visit(DataValue{}, message)}};
}

base::Status write_envelope(bool pretty, const OutputMessage& message) {
  auto text = serialize_message(message, pretty);
  if (!text) return base::fail(text.error());
  return write_line(std::move(*text));
}

base::Status write_envelope(bool pretty, const OrderedJson& record) {
  return write_line(serialize_value(record, pretty));
}

base::Status write_value_line(bool pretty, const Json& value) { return write_line(serialize_value(value, pretty)); }

void write_output_message(const JsonWriter& writer, const OutputMessage& message) {
  if (!writer.skip_overhead()) {
    if (auto st = write_envelope(writer.pretty(), message); !st) write_failed(st.error());
    return;
  }
  auto value = message_to_value(message);
  if (!value) base::internal_error("Failed to convert the output into a JSON value: " + value.error().message());
  write_skip_overhead(writer, std::move(*value));
}

void write_output_message(const JsonWriter& writer, const OrderedJson& record) {
  if (!writer.skip_overhead()) {
    if (auto st = write_envelope(writer.pretty(), record); !st) write_failed(st.error());
    return;
  }
  // A generic value keeps its members sorted by name.
  write_skip_overhead(writer, Json(record));
}

void write_output_message(const JsonWriter& writer, const Json& record) {
  if (!writer.skip_overhead()) {
    if (auto st = write_value_line(writer.pretty(), record); !st) write_failed(st.error());
    return;
  }
  write_skip_overhead(writer, record);
}

}  // namespace tolvane::output
