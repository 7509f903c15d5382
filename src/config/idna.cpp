#include "config/idna.h"

#include <dlfcn.h>
#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include <limits>

namespace tolvane::config {
namespace {

#define TOLVANE_TEXT_OF(x) #x
#define TOLVANE_TEXT(x) TOLVANE_TEXT_OF(x)

// ICU's entry points carry its major version (uidna_openUTS46_72); the
// headers rename them, so the names below are the versioned ones.
constexpr const char* ICU_LIBRARY = "libicuuc.so." TOLVANE_TEXT(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* OPEN_SYMBOL = TOLVANE_TEXT(uidna_openUTS46);
constexpr const char* TO_ASCII_SYMBOL = TOLVANE_TEXT(uidna_nameToASCII_UTF8);

// Errors that the URL Standard's flags leave out: hyphen checks
// (CheckHyphens off) and DNS lengths and empty labels (VerifyDnsLength off).
constexpr std::uint32_t IGNORED_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct Icu {
  const UIDNA* idna = nullptr;
  decltype(&uidna_nameToASCII_UTF8) to_ascii = nullptr;
};

const Icu& icu() {
  // Loaded once, on first use, and kept for the rest of the process.
  static const Icu loaded = [] {
    Icu result;
    void* library = ::dlopen(ICU_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return result;
    auto open = reinterpret_cast<decltype(&uidna_openUTS46)>(::dlsym(library, OPEN_SYMBOL));
    auto to_ascii = reinterpret_cast<decltype(&uidna_nameToASCII_UTF8)>(::dlsym(library, TO_ASCII_SYMBOL));
    if (open == nullptr || to_ascii == nullptr) return result;
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = open(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                 UIDNA_NONTRANSITIONAL_TO_UNICODE,
                             &status);
    if (U_FAILURE(status) || idna == nullptr) return result;
    result.idna = idna;
    result.to_ascii = to_ascii;
    return result;
  }();
  return loaded;
}

}  // namespace

std::int64_t uts46_to_ascii(const char* domain, std::size_t size, char* out, std::size_t capacity) {
  const Icu& lib = icu();
  constexpr auto MAX = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (lib.idna == nullptr) return UTS46_UNAVAILABLE;
  if (size > MAX) return -1;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = lib.to_ascii(lib.idna, domain, static_cast<std::int32_t>(size), out,
                                           static_cast<std::int32_t>(capacity < MAX ? capacity : MAX), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) return length;
  if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) return -1;
  return length;
}

}  // namespace tolvane::config
