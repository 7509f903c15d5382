#pragma once

// Errors are values: a fixed message, an optional cause, and a variant name
// with a debug payload for diagnostics. Only the entry point prints them.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::base {

class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);

  // An error of a named variant. `debug_payload` is the payload's own debug
  // form; the debug form of the error is "Variant(payload)".
  static Error make(std::string variant, std::string message, std::string debug_payload = {});

  // An operating-system I/O error. Its message reads like
  // "No such file or directory (os error 2)".
  static Error io(int errno_value);
  // An I/O error with its own message (no operating-system code or a custom
  // text), still recognisable as I/O of the given kind.
  static Error io(int errno_value, std::string message);

  // Adds context: a new error whose cause is `cause`. Each line of a chain
  // says something once: where `message` ends with the cause's message
  // (an empty one included), the chain goes on with the cause's own causes
  // (`cause`, `cause_messages`); `find` and the debug form still see it.
  static Error context(std::string message, Error cause);
  static Error context(std::string variant, std::string message, Error cause);

  // A wrapper that only forwards another error: it shows that error's message
  // and causes unchanged and adds no line to the chain. The variant name
  // appears only in the debug form.
  static Error transparent(std::string variant, Error inner);

  const std::string& message() const;
  // The next error of the chain as it is shown, or nullptr.
  const Error* cause() const;
  // The variant name of the outermost value (also of a transparent wrapper).
  const std::string& variant() const;
  // The errno of an I/O error (looking through transparent wrappers), else 0.
  int os_errno() const;
  bool is_io() const;

  // "Variant(payload)" or, without a payload, "Variant".
  std::string debug() const;

  // Messages of the chain below this error, nearest first.
  std::vector<std::string> cause_messages() const;

  // Finds an error of the given variant in the chain (this one included,
  // causes the chain does not show too).
  const Error* find(std::string_view variant) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  const Node& shown() const;

  std::shared_ptr<const Node> node_;
};

// The error of the exception being handled (call it in a handler), caught
// on the thread named by `thread`: an exception must not leave a thread of
// the run, which would end the process, so it comes back as the run's
// error: "{thread} failed: {what}".
Error thread_failure(std::string_view thread);

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tolvane::base
