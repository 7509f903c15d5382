#pragma once

// The raw values fixed when the core is built (generated source).

#include <string_view>

#include "info/classification.h"

namespace tolvane::info {

struct BuildValues {
  std::string_view name;
  std::string_view version;
  std::string_view commit_hash;
  std::string_view commit_date;
  std::string_view host;
  std::string_view build_timestamp;
};

extern const BuildValues BUILD_VALUES;

// The classification of this build; it decides whether licence files exist.
inline constexpr PackageClassification BUILD_CLASSIFICATION = PackageClassification::External;

}  // namespace tolvane::info
