#include "base/maker_name.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>

namespace tolvane::base {

namespace {

constexpr std::string_view NAME_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_PART = 6;

}  // namespace

bool drawn_name_chars(std::string_view text) { return text.find_first_not_of(NAME_CHARS) == std::string_view::npos; }

std::string random_name_chars(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::array<unsigned char, 32> bytes{};
    ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got <= 0) continue;  // interrupted; the kernel's pool never runs dry
    for (ssize_t i = 0; i < got && out.size() < length; ++i) {
      // 248 = 4 * 62: drop the bytes that would bias the draw.
      if (bytes[i] < 248) out += NAME_CHARS[bytes[i] % NAME_CHARS.size()];
    }
  }
  return out;
}

std::string name_by_this_process(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-" + random_name_chars(RANDOM_PART);
}

std::optional<pid_t> maker_of_name(std::string_view name) {
  if (name.size() < RANDOM_PART + 3) return std::nullopt;
  const std::string_view random = name.substr(name.size() - RANDOM_PART);
  if (!drawn_name_chars(random)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - RANDOM_PART);
  if (!rest.ends_with('-')) return std::nullopt;
  rest.remove_suffix(1);
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(dash + 1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace tolvane::base
