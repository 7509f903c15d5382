// URLs as the configuration and the index access parse them, international
// domain names included (through ICU, as a run reaches it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/idna.h"
#include "config/url.h"

namespace {

std::expected<std::string, std::string> through_icu(std::string_view domain) {
  std::string out(domain.size() * 4 + 64, '\0');
  std::int64_t length = tolvane::config::uts46_to_ascii(domain.data(), domain.size(), out.data(), out.size());
  if (length > static_cast<std::int64_t>(out.size())) {
    out.resize(static_cast<std::size_t>(length));
    length = tolvane::config::uts46_to_ascii(domain.data(), domain.size(), out.data(), out.size());
  }
  if (length < 0) return std::unexpected("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (tolvane::config::set_domain_to_ascii(&through_icu), true);
  (void)registered;
  auto url = tolvane::config::Url::parse({reinterpret_cast<const char*>(data), size});
  if (url) (void)tolvane::config::Url::parse(url->href());
  return 0;
}
