/*
 * Turns protocol messages and JSON values into text and puts them on standard output as lines. One
 * set of emit templates walks a message and drives either an Emitter, which appends text in call
 * order, or a ValueBuilder, which grows a Json tree. Normal output takes the first path; the
 * skip-overhead mode builds the tree, picks from it what to print, and sends that through an
 * Emitter as well. The serialize and write_envelope functions hand errors back, while
 * write_output_message ends the run on them, unless the caller allowed the write to be given up.
 */
#include "output/json_protocol.h"

#include <vector>

#include "base/internal.h"
#include "base/interrupt.h"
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

  // Needs an open object, since the separator looks at the innermost container. The value must
  // follow directly: nothing here checks that a name gets one.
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

  // Recurses through containers and leaves scalars to dump. Members come in the order in which J
  // iterates: sorted by name for Json, as inserted for OrderedJson. That is why this is a template
  // and not a function taking Json, where a conversion would lose the order.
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

  // Moves the text out, so the Emitter is spent afterwards.
  std::string take() { return std::move(out_); }

 private:
  // Each open container has one flag in first_, true until its first element is written. The
  // number of flags is thus also the nesting depth that indent uses.
  void open(char c) {
    out_ += c;
    first_.push_back(true);
  }
  // The flag is popped before the indentation, so the closing bracket lines up with the line that
  // opened the container: for an outermost object the depth is back to 0 and "}" gets no blanks.
  // An empty container skips the line break and stays "{}" or "[]".
  void close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) {
      out_ += '\n';
      indent();
    }
    out_ += c;
  }
  // Puts a comma before every element but the first, so none trails at the end. For two members a
  // and b, the first call finds true and writes no comma but clears the flag; the second finds
  // false and writes one.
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

// Takes the same calls as an Emitter and builds the free-form value instead:
// object members sorted by name, a name given twice keeping its last value.
class ValueBuilder {
 public:
  // The enclosing object keeps its pending name in its own Open entry while the inner one is
  // filled. There is no counterpart for arrays: they arrive whole through value().
  void begin_object() { open_.push_back({Json::object(), {}}); }
  // The finished object has to leave the stack before put, so that it lands in its parent under
  // the parent's pending name. With no parent left, it becomes the result.
  void end_object() {
    Json done = std::move(open_.back().value);
    open_.pop_back();
    put(std::move(done));
  }
  void key(std::string_view name) { open_.back().key = name; }

  void string(std::string_view text) { put(Json(std::string(text))); }
  void null() { put(Json(nullptr)); }
  void unsigned_number(std::uint64_t n) { put(Json(n)); }
  template <typename J>
  void value(const J& v) {
    put(Json(v));
  }

  Json take() { return std::move(result_); }

 private:
  struct Open {
    Json value;
    std::string key;  // of the member being written
  };
  // Assigning through operator[] is what lets a repeated name keep its last value.
  void put(Json v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else {
      open_.back().value[open_.back().key] = std::move(v);
    }
  }

  std::vector<Open> open_;
  Json result_;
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

// Null passes as well as an absent extra; both add no members to the progress object.
base::Status check_extra(const std::optional<Json>& extra) {
  if (!extra || extra->is_null() || extra->is_object()) return {};
  return base::fail(std::string("progress extra must be a map, found ") + kind_name(*extra));
}

const char* result_text(TaskResult r) { return r == TaskResult::Success ? "success" : "fail"; }

// An absent value still gets its member, written as null, unlike the unset fields of Progress.
template <typename Out>
void emit_optional(Out& e, const std::optional<Json>& v) {
  if (v) {
    e.value(*v);
  } else {
    e.null();
  }
}

template <typename Out>
void emit_optional(Out& e, const std::optional<std::string>& v) {
  if (v) {
    e.string(*v);
  } else {
    e.null();
  }
}

template <typename Out>
void emit(Out& e, const Task& t) {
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

template <typename Out>
void emit(Out& e, const Batch& b) {
  e.begin_object();
  e.key("id");
  e.string(b.id);
  e.key("data");
  emit_optional(e, b.data);
  e.end_object();
}

template <typename Out>
void emit(Out& e, const std::optional<TaskError>& err) {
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

template <typename Out>
void emit(Out& e, const Progress& p) {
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
    // The two outputs differ when a name repeats: with name set to "a" and an extra of {"name":
    // "b"}, an Emitter writes both members, while a ValueBuilder ends up with "b" alone.
    for (auto it = p.extra->begin(); it != p.extra->end(); ++it) {
      e.key(it.key());
      e.value(it.value());
    }
  }
  e.end_object();
}

// The data of each kind of message, into an Emitter or a ValueBuilder.
template <typename Out>
struct EmitData {
  Out& e;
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
    // These two sit inside the message's data, one level below the envelope's own "type" and
    // "data".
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
  // The data is not wrapped in an object, so it may be any JSON value, even a bare string or
  // number.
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

// The line end is appended before the single write call, so text and line end go out together.
base::Status write_line(std::string text, base::OnRequest on_request = base::OnRequest::KeepWriting) {
  text += '\n';
  return base::StdoutWriter::instance().write(text, on_request);
}

[[noreturn]] void write_failed(const base::Error& error) {
  base::internal_error(std::string(WRITE_FAILED) + ": " + error.message());
}

// What the skip-overhead mode prints of a value: the data of an "info"
// message, nothing for the other kinds, any other value whole.
std::optional<Json> skip_overhead_choice(Json value) {
  // Values without a string "type" are not taken for messages: an array, or an object such as
  // {"type": 5}, is printed whole.
  if (!value.is_object()) return value;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return value;
  if (*type != "info") return std::nullopt;
  auto data = value.find("data");
  // Messages from emit_message carry "data" in every case, so only a record passed in as JSON can
  // end the run here.
  if (data == value.end()) base::internal_error("No 'data' in message despite having 'info' field");
  return std::move(*data);
}

// Whether a failed write is one that a termination request cut short, as
// `on_request` allowed: not a failure of the stream that came after it.
bool given_up(const base::Error& failure, base::OnRequest on_request) {
  // Both conditions count: an "Interrupted" failure under KeepWriting is still treated as a failed
  // write.
  return on_request == base::OnRequest::GiveUp && failure.variant() == "Interrupted";
}

void write_skip_overhead(const JsonWriter& writer, Json value,
                         base::OnRequest on_request = base::OnRequest::KeepWriting) {
  auto chosen = skip_overhead_choice(std::move(value));
  // Nothing at all is written for the other message kinds, not even an empty line.
  if (!chosen) return;
  if (auto st = write_value_line(writer.pretty(), *chosen, on_request); !st && !given_up(st.error(), on_request)) {
    write_failed(st.error());
  }
}

}  // namespace

std::string_view message_type(const OutputMessage& message) {
  // Indexed by the variant's position, so the order must match the alternatives of OutputMessage:
  // Info is the fourth, index 3, and gives "info". A kind added or moved there needs the same
  // change here.
  static constexpr std::string_view NAMES[] = {"task_begin", "task_end",    "task_progress", "info",
                                               "log",        "batch_begin", "batch_end"};
  return NAMES[message.index()];
}

namespace {

template <typename Out>
base::Status emit_message(Out& e, const OutputMessage& message) {
  // Checked before the first call on the output, so a refused extra leaves no half-built message
  // behind.
  if (const auto* p = std::get_if<TaskProgress>(&message)) {
    if (auto st = check_extra(p->progress.extra); !st) return st;
  }
  e.begin_object();
  e.key("type");
  e.string(message_type(message));
  e.key("data");
  std::visit(EmitData<Out>{e}, message);
  e.end_object();
  return {};
}

}  // namespace

base::Result<std::string> serialize_message(const OutputMessage& message, bool pretty) {
  Emitter e(pretty);
  if (auto st = emit_message(e, message); !st) return base::fail(st.error());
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
  ValueBuilder b;
  if (auto st = emit_message(b, message); !st) return base::fail(st.error());
  return b.take();
}

// The text is complete before anything is written, so a message that cannot be serialized puts
// nothing on standard output.
base::Status write_envelope(bool pretty, const OutputMessage& message, base::OnRequest on_request) {
  auto text = serialize_message(message, pretty);
  if (!text) return base::fail(text.error());
  return write_line(std::move(*text), on_request);
}

base::Status write_envelope(bool pretty, const OrderedJson& record) {
  return write_line(serialize_value(record, pretty));
}

base::Status write_value_line(bool pretty, const Json& value, base::OnRequest on_request) {
  return write_line(serialize_value(value, pretty), on_request);
}

// A progress extra of the wrong kind ends the run in both modes, even though skip-overhead would
// print nothing for that message: the conversion comes before the choice.
void write_output_message(const JsonWriter& writer, const OutputMessage& message, base::OnRequest on_request) {
  if (!writer.skip_overhead()) {
    if (auto st = write_envelope(writer.pretty(), message, on_request); !st && !given_up(st.error(), on_request)) {
      write_failed(st.error());
    }
    return;
  }
  auto value = message_to_value(message);
  if (!value) base::internal_error("Failed to convert the output into a JSON value: " + value.error().message());
  write_skip_overhead(writer, std::move(*value), on_request);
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
