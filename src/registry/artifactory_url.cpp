// The addresses of the index: its files, folder listings and archives
// below the base URL, and the download address of a package's tarball.

#include <string>
#include <string_view>

#include "base/text.h"
#include "registry/artifactory.h"

namespace tolvane::registry {

namespace {

// The path-segment percent-encode set of the URL standard (with the
// backslash of special schemes): every other byte stands as it is.
bool needs_encoding(unsigned char c, bool special) {
  // Control characters, DEL and all bytes from 0x80 up are encoded, so a UTF-8 character outside
  // ASCII becomes one escape per byte.
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
      return true;
    case '\\':
      return special;
    default:
      return false;
  }
}

// Expects raw text, not text already encoded: "a/b" becomes "a%2Fb" and stays a single segment,
// while "a%20b" becomes "a%2520b".
std::string encode_segment(std::string_view segment, bool special) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Where char is signed, bytes from 0x80 up would be negative and the shift below would index
    // HEX out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, special)) {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The arrays are static, so the returned span stays valid after the call. None gives an empty
// span.
std::span<const std::string_view> api_segments(ArtifactoryApi api) {
  static constexpr std::string_view ARCHIVE[] = {"api", "archive", "download"};
  static constexpr std::string_view STORAGE[] = {"api", "storage"};
  switch (api) {
    case ArtifactoryApi::Archive:
      return ARCHIVE;
    case ArtifactoryApi::Storage:
      return STORAGE;
    case ArtifactoryApi::None:
      break;
  }
  return {};
}

// The URL text with `path` in place of the URL's own path.
std::string with_path(const config::Url& url, const std::string& path) {
  std::string out = url.scheme() + ":";
  if (url.host()) {
    out += "//";
    if (!url.username().empty() || !url.password().empty()) {
      out += url.username();
      if (!url.password().empty()) out += ":" + url.password();
      out += "@";
    }
    out += *url.host();
    if (url.port()) out += ":" + std::to_string(*url.port());
  }
  out += path;
  if (url.query()) out += "?" + *url.query();
  if (url.fragment()) out += "#" + *url.fragment();
  return out;
}

}  // namespace

// Joins the base path, the API's segments, the index's own segments and the caller's, in that
// order. With base path "/art", Storage, index segment "repo" and caller segment "p", the path is
// "/art/api/storage/repo/p".
RegistryResult<config::Url> artifactory_url(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                            std::span<const std::string> segments) {
  const config::Url& base = index.base_url();
  // A URL whose path does not start with a slash, such as a mailto one, cannot have segments added
  // below it.
  if (!base.path().starts_with("/")) return fail(RegistryError::invalid_base_url(base.display()));
  const bool special = base.is_special();
  // `append` writes its own slash, so a bare "/" is dropped here to avoid "//repo".
  std::string path = base.path() == "/" ? std::string() : base.path();
  auto append = [&](std::string_view segment) {
    // Dot segments are left out, since URL parsing would resolve them and ".." would remove the
    // segment before it.
    if (segment == "." || segment == "..") return;
    path += "/";
    path += encode_segment(segment, special);
  };
  for (std::string_view s : api_segments(api)) append(s);
  for (const std::string& s : index.path_segments()) append(s);
  for (const std::string& s : segments) append(s);
  // With a root base and nothing appended, the slash dropped above has to come back.
  if (path.empty()) path = "/";
  auto url = config::Url::parse(with_path(base, path));
  if (!url) return fail(RegistryError::invalid_base_url(base.display()));
  return std::move(*url);
}

RegistryResult<config::Url> artifactory_url(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                            std::initializer_list<std::string> segments) {
  return artifactory_url(index, api, std::span<const std::string>(segments.begin(), segments.size()));
}

// "{crate}" takes the name with its platform, "{name}" the bare name. A placeholder the template
// lacks is simply not filled.
std::string fill_download_url(std::string_view url_template, std::string_view name_and_platform,
                              std::string_view name, std::string_view version) {
  std::string url = base::replace_all(std::string(url_template), "{crate}", name_and_platform);
  url = base::replace_all(std::move(url), "{name}", name);
  return base::replace_all(std::move(url), "{version}", version);
}

}  // namespace tolvane::registry
