#pragma once

// The information classification of a package or of a build. Header-only so
// that both the core and the package side can use it without linking.

#include <array>
#include <cstdint>
#include <optional>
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

inline constexpr std::array<PackageClassification, 4> ALL_PACKAGE_CLASSIFICATIONS{
    PackageClassification::InternalConfidential, PackageClassification::Internal,
    PackageClassification::ExternalConfidential, PackageClassification::External};

// The text of a classification: its display form and its form in manifests.
constexpr std::string_view fmt_package_classification(PackageClassification c) {
  switch (c) {
    case PackageClassification::InternalConfidential:
      return "tol-internal-confidential";
    case PackageClassification::Internal:
      return "tol-internal";
    case PackageClassification::ExternalConfidential:
      return "tol-external-confidential";
    case PackageClassification::External:
      return "tol-external";
  }
  return "";
}

// The classification whose text is exactly `text` (case-sensitive).
constexpr std::optional<PackageClassification> package_classification_from_text(std::string_view text) {
  for (const auto c : ALL_PACKAGE_CLASSIFICATIONS) {
    if (fmt_package_classification(c) == text) return c;
  }
  return std::nullopt;
}

// Builds and packages of these classifications are released internally only.
constexpr bool is_released_internally_only(PackageClassification c) {
  return c < PackageClassification::ExternalConfidential;
}

}  // namespace tolvane::info
