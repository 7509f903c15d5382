#pragma once

// UTS #46 processing of international domain names, as the URL Standard's
// domain-to-ASCII asks for it. This lives on the package module's side: the
// Unicode tables come from ICU, which is loaded only when a domain needs it,
// never at the start of a run.

#include <cstddef>
#include <cstdint>

namespace tolvane::config {

// UTS #46 ToASCII of a UTF-8 domain with the URL Standard's flags
// (nontransitional, CheckBidi and CheckJoiners on; CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off). Writes at most `capacity`
// bytes to `out` and returns the result's length, which may exceed
// `capacity` (call again with that much room); -1 when the domain is
// refused, `UTS46_UNAVAILABLE` when ICU cannot be loaded. A plain C
// signature: it is called across the module boundary.
inline constexpr std::int64_t UTS46_UNAVAILABLE = -2;
std::int64_t uts46_to_ascii(const char* domain, std::size_t size, char* out, std::size_t capacity);

}  // namespace tolvane::config
