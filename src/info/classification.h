#pragma once

// The information classification of a package or of a build. Header-only so
// that both the core and the package side can use it without linking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::info {

// In this order; the two values before ExternalConfidential are the ones
// released internally only.
enum class PackageClassification : std::uint8_t {
  InternalConfidential = 0,
  Internal = 1,
  ExternalConfidential = 2,
  External = 3,
};

// The texts of the classifications, by their numbers: their display form
// and their form in manifests.
inline constexpr std::array<std::string_view, 4> PACKAGE_CLASSIFICATION_TEXTS{
    "tol-internal-confidential", "tol-internal", "tol-external-confidential", "tol-external"};

constexpr std::string_view fmt_package_classification(PackageClassification c) {
  return PACKAGE_CLASSIFICATION_TEXTS[static_cast<std::size_t>(c)];
}

// Builds and packages of these classifications are released internally only.
constexpr bool is_released_internally_only(PackageClassification c) {
  return c < PackageClassification::ExternalConfidential;
}

}  // namespace tolvane::info
