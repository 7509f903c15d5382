// Semantic versions and version requirements.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "semver/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tolvane::semver::Version;
  using tolvane::semver::VersionReq;
  auto version = Version::parse(text);
  if (version) {
    // A version's text form is a version again, the same one.
    auto again = Version::parse(version->to_string());
    if (!again || *again != *version) {
      std::fprintf(stderr, "version %s does not read back\n", version->to_string().c_str());
      std::abort();
    }
  }
  auto requirement = VersionReq::parse(text);
  if (requirement && version) (void)requirement->matches(*version);
  return 0;
}
