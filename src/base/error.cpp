#include "base/error.h"

#include <cstring>
#include <exception>
#include <optional>

namespace tolvane::base {

struct Error::Node {
  std::string variant;
  std::string message;
  std::string debug_payload;
  std::optional<Error> cause;
  int os_errno = 0;
  bool io = false;
  // Transparent wrappers show `cause` in their place.
  bool transparent = false;
  // The message already says all that the cause's own line would (that
  // line is empty, or the message holds it): the chain shows the cause's
  // causes in its place.
  bool cause_said = false;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->variant = "Custom";
  node->message = std::move(message);
  node_ = std::move(node);
}

Error Error::make(std::string variant, std::string message, std::string debug_payload) {
  auto node = std::make_shared<Node>();
  node->variant = std::move(variant);
  node->message = std::move(message);
  node->debug_payload = std::move(debug_payload);
  return Error(std::move(node));
}

Error thread_failure(std::string_view thread) {
  std::string text = std::string(thread) + " failed";
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
    text += ": an unknown exception";
  }
  return Error::make("Thread", std::move(text));
}

static std::string strerror_text(int e) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(e, buf, sizeof buf);
  return text;
}

Error Error::io(int errno_value) {
  return io(errno_value, strerror_text(errno_value) + " (os error " + std::to_string(errno_value) + ")");
}

Error Error::io(int errno_value, std::string message) {
  auto node = std::make_shared<Node>();
  node->variant = "Io";
  node->message = std::move(message);
  node->debug_payload = "code: " + std::to_string(errno_value);
  node->os_errno = errno_value;
  node->io = true;
  return Error(std::move(node));
}

Error Error::context(std::string message, Error cause) {
  return context("Context", std::move(message), std::move(cause));
}

Error Error::context(std::string variant, std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->variant = std::move(variant);
  node->message = std::move(message);
  // Said already: an empty cause, or the message's own end (a message that
  // quotes its cause, or repeats it whole). A cause merely found inside the
  // message may be a word of it, and says something of its own.
  node->cause_said = node->message.ends_with(cause.message());
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::transparent(std::string variant, Error inner) {
  auto node = std::make_shared<Node>();
  node->variant = std::move(variant);
  node->cause = std::move(inner);
  node->transparent = true;
  return Error(std::move(node));
}

const Error::Node& Error::shown() const {
  const Node* node = node_.get();
  while (node->transparent) node = node->cause->node_.get();
  return *node;
}

const std::string& Error::message() const { return shown().message; }

const Error* Error::cause() const {
  const Node& node = shown();
  if (!node.cause) return nullptr;
  return node.cause_said ? node.cause->cause() : &*node.cause;
}

const std::string& Error::variant() const { return node_->variant; }

int Error::os_errno() const { return shown().os_errno; }

bool Error::is_io() const { return shown().io; }

std::string Error::debug() const {
  const Node& node = *node_;
  std::string payload = node.debug_payload;
  if (node.cause) {
    if (!payload.empty()) payload += ", ";
    payload += node.cause->debug();
  } else if (payload.empty() && !node.message.empty() && !node.transparent) {
    payload = "\"" + node.message + "\"";
  }
  return payload.empty() ? node.variant : node.variant + "(" + payload + ")";
}

std::vector<std::string> Error::cause_messages() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

const Error* Error::find(std::string_view variant) const {
  // Through transparent wrappers and causes the chain does not show too.
  for (const Error* e = this; e != nullptr; e = e->node_->cause ? &*e->node_->cause : nullptr) {
    if (e->node_->variant == variant) return e;
  }
  return nullptr;
}

}  // namespace tolvane::base
