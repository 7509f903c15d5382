/*
 * Copies values out of the environment, so a later change to it cannot alter what a caller holds;
 * the two stricter readers both filter what env_raw returns.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace tolvane::base {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = env_raw(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_first_nonempty(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env_raw(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace tolvane::base
