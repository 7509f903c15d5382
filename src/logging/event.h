#pragma once

// The structured logging facility: events with a level, a target (the
// emitting module's path by convention, e.g. "tolvane::launcher") and named
// fields, dispatched to the one process-wide pipeline that `setup_logger`
// installs. Before that, and for levels the pipeline filters out, emitting
// costs one relaxed atomic load.
//
//   TV_LOG_INFO("tolvane::launcher", "Starting {}", path);
//   TV_LOG_EVENT(Level::Debug, "tolvane::registry", {{"count", 3}, {"size", n}}, "Downloading {}", name);

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::logging {

// Event levels, most severe first; the numbers order them for the filter.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The maximum level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// A field value of one of the recorded kinds.
struct Text {  // recorded as text
  std::string value;
};
struct Display {  // shown as itself wherever a debug rendering is asked for (the event's own text)
  std::string value;
};
struct ErrorText {  // an error value, shown as its message
  std::string value;
};
using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, Text, Display, ErrorText>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, FieldValue v) : name(n), value(std::move(v)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(Text{v}) {}
  Field(std::string_view n, std::string_view v) : name(n), value(Text{std::string(v)}) {}
  Field(std::string_view n, const std::string& v) : name(n), value(Text{v}) {}
};

struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;  // in declared order; the text is the field "message"
};

// Receives every event that passed the level filter.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
};

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void dispatch(const Event& event);
void emit_message(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields);
}  // namespace detail

// Whether an event of this level would be logged at all.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Emits an event whose first field is the message, followed by `fields`.
inline void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields = {}) {
  if (enabled(level)) detail::emit_message(level, target, std::move(message), fields);
}

// A record of the plain logging interface (for code that has no fields):
// logged with target "log" and its own target and location as fields.
struct Record {
  Level level;
  std::string_view target;
  std::string message;
  std::string_view module_path;  // empty when unknown
  std::string_view file;         // empty when unknown
  std::uint32_t line = 0;        // 0 when unknown
};
void log_record(const Record& record);

template <typename... Args>
void emit_format(Level level, std::string_view target, std::initializer_list<Field> fields,
                 fmt::format_string<Args...> format, Args&&... args) {
  detail::emit_message(level, target, fmt::format(format, std::forward<Args>(args)...), fields);
}

}  // namespace tolvane::logging

// The arguments are evaluated only when the level is enabled.
#define TV_LOG(level, target, ...)                                                                   \
  do {                                                                                               \
    if (::tolvane::logging::enabled(level)) ::tolvane::logging::emit_format(level, target, {}, __VA_ARGS__); \
  } while (0)
// TV_LOG_EVENT(level, target, {{"name", value}, ...}, format, args...)
#define TV_LOG_EVENT(level, target, ...)                                                  \
  do {                                                                                    \
    if (::tolvane::logging::enabled(level)) ::tolvane::logging::emit_format(level, target, __VA_ARGS__); \
  } while (0)
#define TV_LOG_ERROR(target, ...) TV_LOG(::tolvane::logging::Level::Error, target, __VA_ARGS__)
#define TV_LOG_WARN(target, ...) TV_LOG(::tolvane::logging::Level::Warn, target, __VA_ARGS__)
#define TV_LOG_INFO(target, ...) TV_LOG(::tolvane::logging::Level::Info, target, __VA_ARGS__)
#define TV_LOG_DEBUG(target, ...) TV_LOG(::tolvane::logging::Level::Debug, target, __VA_ARGS__)
#define TV_LOG_TRACE(target, ...) TV_LOG(::tolvane::logging::Level::Trace, target, __VA_ARGS__)
