/*
 * Loads an install set from a file into a map from command name to version requirement.
 * read_install_set settles the format from the extension, reads the bytes and passes them to
 * parse_install_set. JSON text is decoded directly, while YAML is first converted to the reader's
 * content values; both then go through the same decode function, so a rule added there holds for
 * both. Reader errors become common errors in parse_install_set and gain the file's name in
 * read_install_set.
 */
#include "commands/install_set.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "commands/yaml.h"
#include "jsonread/jsonread.h"

namespace tolvane::commands {
namespace {

// The accepted values of the "version" tag. decode reads every accepted tag as the V1 layout, so a
// further format needs its own branch there as well as an entry here.
constexpr std::array<std::string_view, 1> VARIANTS{"1"};

// Reads one value of the "commands" map. A requirement that does not parse is turned into a reader
// error, so it takes the same way out as a malformed document.
jsonread::Result<semver::VersionReq> read_requirement(jsonread::Source& source) {
  auto text = source.string("a string");
  if (!text) return jsonread::fail(text.error());
  auto req = semver::VersionReq::parse(*text);
  if (!req) return jsonread::fail(jsonread::custom(req.error().message()));
  return std::move(*req);
}

// The tag is checked first, then the remaining fields are read from what read_tagged kept. For
// example, version "1" with commands {"foo": "1.2.3"} gives one entry, foo at ^1.2.3.
jsonread::Result<InstallSet> decode(jsonread::Source& source) {
  auto tagged = jsonread::read_tagged(source, "version", "internally tagged enum InstallSet", VARIANTS);
  if (!tagged) return jsonread::fail(tagged.error());
  InstallSet commands;
  jsonread::ContentSource rest(tagged->rest);
  auto status =
      jsonread::read_struct(rest, "struct variant InstallSet::V1",
                            {jsonread::Field{"commands", jsonread::into(commands, [](jsonread::Source& s) {
                                               return jsonread::read_map<semver::VersionReq>(s, read_requirement);
                                             })}});
  if (!status) return jsonread::fail(status.error());
  return commands;
}

jsonread::Result<InstallSet> parse_yaml(std::string_view text) {
  auto content = install_set_yaml_content(text);
  if (!content) return jsonread::fail(content.error());
  jsonread::ContentSource source(*content);
  auto set = decode(source);
  // What the document as a whole lacks is reported where it starts.
  if (!set && content->position) return jsonread::fail(set.error().at_if_unset(*content->position));
  return set;
}

}  // namespace

// Works on the path's bytes: "sets/a.tar.yaml" gives "yaml" and ".yaml" gives none. A name ending
// in a dot, such as "a.", gives an empty extension rather than none.
std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view component(text.data() + pos, next - pos);
    // Empty and "." components are passed over, so "set.json/" and "set.json/." still give "json".
    // A ".." does become the last component, so "set.json/.." gives none.
    if (!component.empty() && component != ".") last = component;
    pos = next + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

base::Result<InstallSet> parse_install_set(std::string_view text, InstallSetFormat format) {
  if (format == InstallSetFormat::Json) {
    auto set = jsonread::read_document<InstallSet>(text, decode);
    if (!set) return base::fail(set.error().to_error());
    return std::move(*set);
  }
  auto set = parse_yaml(text);
  if (!set) return base::fail(set.error().to_error());
  return std::move(*set);
}

base::Result<InstallSet> read_install_set(const std::filesystem::path& path) {
  const std::string shown = base::display_path(path);
  auto extension = path_extension(path);
  if (!extension) return base::fail(fmt::format("Unable to get extension for: {}", shown));
  const std::string written = base::utf8_lossy(*extension);
  std::string lower = written;
  // Lowers ASCII letters only, whatever the locale. `written` keeps the original spelling for the
  // error message.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  InstallSetFormat format;
  if (lower == "json") {
    format = InstallSetFormat::Json;
  } else if (lower == "yaml" || lower == "yml") {
    format = InstallSetFormat::Yaml;
    // Asked before the file is opened, so missing YAML support is reported even when the file
    // could not be read.
    if (auto available = yaml_available(); !available) return base::fail(available.error());
  } else {
    return base::fail(fmt::format("Unrecognised file extension: {}", written));
  }

  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::context(fmt::format("Failed to read: {}", shown), base::Error::io(errno)));
  std::string text;
  int read_errno = 0;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before it delivered data; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because later calls may overwrite errno. Text read so far is not parsed,
      // and the error is reported under the "Failed to parse" context; "Failed to read" is for a
      // failed open.
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }

  const char* kind = format == InstallSetFormat::Json ? "JSON" : "YAML";
  const std::string context = fmt::format("Failed to parse '{}' as {}", shown, kind);
  if (read_errno != 0) return base::fail(base::Error::context(context, base::Error::io(read_errno)));
  auto set = parse_install_set(text, format);
  if (!set) return base::fail(base::Error::context(context, set.error()));
  return set;
}

}  // namespace tolvane::commands
