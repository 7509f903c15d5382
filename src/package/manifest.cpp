/*
 * Turns the JSON text of a manifest into a Manifest and sorts failures into two kinds. A path is
 * opened and its descriptor read to the end into one string, which is then parsed as a single
 * document; callers that hold a descriptor or the bytes join further along the same path. Only a
 * failed open is reported as an open error, everything later as a serialization error.
 */
#include "package/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"
#include "jsonread/jsonread.h"
#include "package/errors.h"

namespace tolvane::package {

namespace {

using jsonread::Source;

jsonread::Result<std::optional<std::string>> optional_string(Source& source) {
  return jsonread::read_optional<std::string>(source, jsonread::read_string);
}

jsonread::Result<std::optional<PackageClassification>> optional_classification(Source& source) {
  return jsonread::read_optional<PackageClassification>(
      source, [](Source& s) -> jsonread::Result<PackageClassification> {
        // The index found in the text table is cast straight to the enum, so the order of the
        // texts must match that of the enumerators.
        auto index = s.variant(info::PACKAGE_CLASSIFICATION_TEXTS);
        if (!index) return jsonread::fail(index.error());
        return static_cast<PackageClassification>(*index);
      });
}

jsonread::Result<Manifest> read_manifest(Source& source) {
  Manifest m;
  auto status = jsonread::read_struct(
      source, "struct Manifest",
      {
          {"name", jsonread::into(m.name, jsonread::read_string)},
          {"version", jsonread::into(m.version, jsonread::read_string)},
          {"platform", jsonread::into(m.platform, jsonread::read_string)},
          {"build", jsonread::into(m.build, optional_string), false},
          {"package-format-version", jsonread::into(m.package_format_version, jsonread::read_string)},
          {"description", jsonread::into(m.description, optional_string), false},
          {"classification", jsonread::into(m.classification, optional_classification), false},
      });
  if (!status) return jsonread::fail(status.error());
  return m;
}

}  // namespace

base::Result<Manifest> parse_manifest(std::string_view bytes) {
  auto m = jsonread::read_document<Manifest>(bytes, read_manifest, jsonread::SkippedNesting::Limited);
  if (!m) return base::fail(manifest_error::serialization(m.error().to_error()));
  return std::move(*m);
}

base::Result<Manifest> read_manifest_file(const std::filesystem::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(manifest_error::open_file(base::with_path_if_out_of_descriptors(base::Error::io(errno), path)));
  }
  // The descriptor is only borrowed here; `fd` closes it on return.
  return read_manifest_from(fd.get());
}

base::Result<Manifest> read_manifest_from(int fd) {
  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, so this test must come before the general failure
    // below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(manifest_error::serialization(base::Error::io(errno)));
    // Zero bytes mark the end: a regular file of 10000 bytes usually takes three reads, of 8192,
    // 1808 and 0.
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return parse_manifest(bytes);
}

}  // namespace tolvane::package
