#pragma once

// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and version
// requirements in the style of Cargo: comma-separated comparators with the
// operators = > >= < <= ~ ^, wildcards, partial versions, and the rule that a
// pre-release only matches a requirement that names the same
// major.minor.patch with a pre-release of its own.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::semver {

// Dot-separated identifiers after "-" (pre-release) or "+" (build metadata).
// An empty text means none.
class Prerelease {
 public:
  Prerelease() = default;
  static base::Result<Prerelease> parse(std::string_view text);
  const std::string& as_str() const { return text_; }
  bool empty() const { return text_.empty(); }
  // A release (no pre-release) ranks above every pre-release.
  std::strong_ordering operator<=>(const Prerelease& other) const;
  bool operator==(const Prerelease& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

class BuildMetadata {
 public:
  BuildMetadata() = default;
  static base::Result<BuildMetadata> parse(std::string_view text);
  const std::string& as_str() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Absent metadata ranks lowest.
  std::strong_ordering operator<=>(const BuildMetadata& other) const;
  bool operator==(const BuildMetadata& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  Prerelease pre;
  BuildMetadata build;

  Version() = default;
  Version(std::uint64_t major_, std::uint64_t minor_, std::uint64_t patch_)
      : major(major_), minor(minor_), patch(patch_) {}

  // Exactly MAJOR.MINOR.PATCH with optional "-PRE" and "+BUILD"; no
  // surrounding blanks.
  static base::Result<Version> parse(std::string_view text);
  std::string to_string() const;

  // Total order: numbers, then pre-release (a release above its
  // pre-releases), then build metadata (absent lowest).
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const;
};

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator; `minor` and `patch` are absent for a partial version.
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  Prerelease pre;

  bool matches(const Version& version) const;
  std::string to_string() const;
  bool operator==(const Comparator&) const = default;
};

class VersionReq {
 public:
  // "*": matches every release.
  VersionReq() = default;
  explicit VersionReq(std::vector<Comparator> comparators) : comparators_(std::move(comparators)) {}

  static base::Result<VersionReq> parse(std::string_view text);

  // Every comparator matches and, for a pre-release version, some comparator
  // names its major.minor.patch with a pre-release.
  bool matches(const Version& version) const;
  const std::vector<Comparator>& comparators() const { return comparators_; }
  std::string to_string() const;
  bool operator==(const VersionReq&) const = default;

 private:
  std::vector<Comparator> comparators_;
};

}  // namespace tolvane::semver
