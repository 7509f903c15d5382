/*
 * Reads the licences file and the compressed bill of materials from the core's share folder and
 * prints them. Licences are read whole, checked as UTF-8, parsed into `Licenses` records and only
 * then rendered, as plain text or as one JSON message, depending on the output. The bill of
 * materials is instead inflated under a size cap, parsed as generic JSON and written back in
 * compact form. Each reading step returns a result, so a failure stops the chain before printing
 * starts.
 */
#include "info/licenses.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "home/home.h"
#include "jsonread/jsonread.h"
#include "jsonread/value.h"
#include "output/json_protocol.h"

namespace tolvane::info {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LICENSES_FILE = "licenses.json";
constexpr std::string_view SBOM_FILE = "sbom.gzip";
constexpr std::size_t READ_BUFFER_SIZE = 8 * 1024;

constexpr std::string_view OSTREL_TITLE = "Licenses of Ostrel components";
constexpr std::string_view THIRD_PARTY_TITLE = "Licenses of open-source components";
constexpr std::string_view THIRD_PARTY_PREAMBLE =
    "This software includes components from various open-source packages; their individual licenses and\n"
    "copyright notices are included below. For packages that are released under more than one license at\n"
    "the user's option, only the selected license is included here.\n\n";

std::string separator(char c) { return "\n\n" + std::string(72, c) + "\n\n"; }

// The underline is as long as the title in bytes, which matches its width on screen only for ASCII
// titles such as the two constants above.
std::string heading(std::string_view title) {
  return fmt::format("\n{}\n{}\n\n", title, std::string(title.size(), '='));
}

// Reads up to `size` bytes; retries on EINTR. Zero bytes: the end.
base::Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::Error::io(errno));
  }
}

base::Result<std::string> read_whole_file(const fs::path& path) {
  // `O_CLOEXEC` keeps the descriptor from passing to a program started while the file is open.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::io(errno));
  std::string content;
  char buffer[READ_BUFFER_SIZE];
  // Loops until a read returns zero bytes, because one `read` may deliver less than was asked for
  // without being at the end.
  for (;;) {
    auto n = read_some(fd.get(), buffer, sizeof buffer);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

// --- Typed reading of the licences file -------------------------------------

// Both records may also be written as the array of their field values.
constexpr auto RECORD_FORM = jsonread::StructForm::ObjectOrSeq;

jsonread::Result<std::optional<std::string>> read_optional_string(jsonread::Source& source) {
  return jsonread::read_optional<std::string>(source, jsonread::read_string);
}

jsonread::Result<std::optional<std::vector<std::string>>> read_optional_strings(jsonread::Source& source) {
  return jsonread::read_optional<std::vector<std::string>>(source, jsonread::read_string_vector);
}

jsonread::Result<License> read_license(jsonread::Source& source) {
  License license;
  // The member names are the exact keys of the file. `identifier` and `versions`, the two optional
  // fields of `License`, use the optional readers and carry an extra `false`; keep both in step
  // with the type when a field changes.
  auto status = jsonread::read_struct(source, "struct License",
                                      {{"name", jsonread::into(license.name, jsonread::read_string)},
                                       {"text", jsonread::into(license.text, jsonread::read_string)},
                                       {"identifier", jsonread::into(license.identifier, read_optional_string), false},
                                       {"versions", jsonread::into(license.versions, read_optional_strings), false}},
                                      RECORD_FORM);
  if (!status) return jsonread::fail(status.error());
  return license;
}

jsonread::Result<std::vector<License>> read_license_list(jsonread::Source& source) {
  return jsonread::read_vector<License>(source, read_license);
}

jsonread::Result<Licenses> read_licenses_record(jsonread::Source& source) {
  Licenses licenses;
  auto status = jsonread::read_struct(source, "struct Licenses",
                                      {{"base", jsonread::into(licenses.base, read_license)},
                                       {"ostrel", jsonread::into(licenses.ostrel, read_license_list)},
                                       {"third-party", jsonread::into(licenses.third_party, read_license_list)}},
                                      RECORD_FORM);
  if (!status) return jsonread::fail(status.error());
  return licenses;
}

// --- gzip ---------------------------------------------------------------------

// The first gzip member of the file, decompressed; more than `max_size`
// bytes is an error (a few kilobytes can inflate to gigabytes).
base::Result<std::string> gunzip(int fd, std::size_t max_size) {
  // The zeroed struct matters: `inflateInit2` reads the allocator fields, and null there selects
  // zlib's own allocator.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and refuse a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::fail(base::Error::io(ENOMEM, "out of memory"));
  // Frees the inflate state on every return below. It is set up only after a successful init, so
  // it has a state to release.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  char in[READ_BUFFER_SIZE];
  char buffer[READ_BUFFER_SIZE];
  bool first_chunk = true;
  for (;;) {
    auto n = read_some(fd, in, sizeof in);
    if (!n) return base::fail(n.error());
    // The normal way out is the end-of-stream code further down. Running out of input here after
    // some data was read therefore means the file is cut short.
    if (*n == 0) {
      if (first_chunk) return out;  // an empty file holds no document
      return base::fail(base::Error::io(EIO, "unexpected end of file"));
    }
    // A gzip file begins with 0x1f 0x8b. Testing this first gives a clear message for a file of
    // another kind. The second byte is tested only if the read delivered it; after a one-byte
    // read, zlib itself checks the rest of the header.
    if (first_chunk && (static_cast<unsigned char>(in[0]) != 0x1f ||
                        (*n > 1 && static_cast<unsigned char>(in[1]) != 0x8b))) {
      return base::fail(base::Error::io(EINVAL, "invalid gzip header"));
    }
    first_chunk = false;
    zs.next_in = reinterpret_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(*n);
    // One input chunk can inflate to many output buffers, so the same input is fed on until zlib
    // has used it up, with a fresh output buffer each round.
    while (zs.avail_in > 0) {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = sizeof buffer - zs.avail_out;
      // Checked before appending, so `out` never grows past the limit and the subtraction cannot
      // wrap. With a limit of 16777216 and 16777000 bytes held, 216 more are accepted and 217 are
      // refused. Comparing against the room left also avoids a sum that could overflow.
      if (produced > max_size - out.size()) {
        return base::fail(base::Error::io(
            EFBIG, fmt::format("the decompressed content is larger than {} MiB", max_size >> 20)));
      }
      out.append(buffer, produced);
      // zlib reports the stream's end only after the checksum and length in the gzip trailer
      // match. Whatever follows in the file is ignored.
      if (rc == Z_STREAM_END) return out;
      // A request for a preset dictionary counts as corruption, since there is none to supply.
      // `zs.msg` may be null, hence the plain fallback text.
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return base::fail(base::Error::io(EINVAL, zs.msg != nullptr ? fmt::format("corrupt gzip stream: {}", zs.msg)
                                                                    : std::string("corrupt gzip stream")));
      }
      if (rc == Z_MEM_ERROR) return base::fail(base::Error::io(ENOMEM, "out of memory"));
      // `Z_BUF_ERROR` only says that no progress was possible in this call; zlib allows going on
      // with more input or output space.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::fail(base::Error::io(EIO, "corrupt gzip stream"));
    }
  }
}

}  // namespace

base::Result<Licenses> parse_licenses(std::string_view text) {
  // Values under unknown keys count toward the nesting limit as well.
  auto licenses = jsonread::read_document<Licenses>(text, read_licenses_record, jsonread::SkippedNesting::Limited);
  if (!licenses) return base::fail(licenses.error().to_error());
  return std::move(*licenses);
}

base::Result<Licenses> read_licenses_file(const fs::path& path) {
  auto context = [&](base::Error cause) {
    return base::Error::context(fmt::format("Failed to read license from {}", base::display_path(path)), std::move(cause));
  };
  auto content = read_whole_file(path);
  if (!content) return base::fail(context(content.error()));
  // Tested on the whole content before parsing, so bad encoding is reported as a read error with
  // the path, and not as a JSON error at some position.
  if (!base::is_valid_utf8(*content)) {
    return base::fail(context(base::Error::io(EINVAL, "stream did not contain valid UTF-8")));
  }
  return parse_licenses(*content);
}

base::Result<LicenseState> read_licenses(PackageClassification classification) {
  // Returns before the share folder is looked up, so an internal build does not fail over a folder
  // or file it has no use for.
  if (is_released_internally_only(classification)) return LicenseState(NotGenerated{});
  auto share = home::share_dir(home::CORE_SHARE_FOLDER);
  if (!share) return base::fail(share.error());
  auto licenses = read_licenses_file(*share / LICENSES_FILE);
  if (!licenses) return base::fail(licenses.error());
  return LicenseState(std::move(*licenses));
}

std::string fmt_license_entry(const License& license) {
  std::string title = license.name;
  // Name "Foo" with versions 1.0 and 2.0 gives "Foo (1.0, 2.0)" and an underline of 14. A list
  // that is present but empty still adds its brackets: "Foo ()".
  if (license.versions) title += fmt::format(" ({})", fmt::join(*license.versions, ", "));
  return fmt::format("{}\n{}\n\n{}", title, std::string(title.size(), '='), license.text);
}

nlohmann::json license_to_json_value(const License& license) {
  nlohmann::json value = nlohmann::json::object();
  value["identifier"] = license.identifier ? nlohmann::json(*license.identifier) : nlohmann::json();
  value["name"] = license.name;
  value["text"] = license.text;
  value["versions"] = license.versions ? nlohmann::json(*license.versions) : nlohmann::json();
  return value;
}

std::string license_info_text(const Licenses& licenses) {
  const std::string major = separator('=');
  const std::string minor = separator('-');
  auto entries = [&](const std::vector<License>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The dashed line goes between entries only, so a list of one has none and an empty list
      // leaves just its heading.
      if (i > 0) out += minor;
      out += fmt_license_entry(list[i]);
    }
    return out;
  };
  std::string text = licenses.base.text;
  text += major;
  text += heading(OSTREL_TITLE);
  // The first heading gets this additional line break; under the second one the preamble follows
  // directly and brings its own blank line at the end.
  text += '\n';
  text += entries(licenses.ostrel);
  text += major;
  text += heading(THIRD_PARTY_TITLE);
  text += THIRD_PARTY_PREAMBLE;
  text += entries(licenses.third_party);
  return text;
}

nlohmann::json license_info_json(const LicenseState& state) {
  // This case must be handled first: `std::get<Licenses>` below throws if the variant holds
  // `NotGenerated`.
  if (std::holds_alternative<NotGenerated>(state)) return nlohmann::json(std::string(NOT_GENERATED_MESSAGE));
  const auto& licenses = std::get<Licenses>(state);
  auto list = [](const std::vector<License>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : entries) array.push_back(license_to_json_value(entry));
    return array;
  };
  nlohmann::json value = nlohmann::json::object();
  value["base"] = license_to_json_value(licenses.base);
  value["ostrel"] = list(licenses.ostrel);
  value["third-party"] = list(licenses.third_party);
  return value;
}

void print_license_info(const output::Output& output, const LicenseState& state) {
  // A null writer selects the text branch. In the JSON branch the not-generated sentence travels
  // in the same kind of message as the licences, as a string where an object would be.
  if (const auto* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{license_info_json(state)}});
    return;
  }
  if (std::holds_alternative<NotGenerated>(state)) {
    output::write_text(output, NOT_GENERATED_MESSAGE);
  } else {
    output::write_text(output, license_info_text(std::get<Licenses>(state)));
  }
}

base::Result<std::string> read_sbom_file(const fs::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::context("Failed to open SBOM gzip file", base::Error::io(errno)));
  auto fail_read = [](base::Error cause) {
    return base::fail(base::Error::context("Failed to read compressed SBOM JSON", std::move(cause)));
  };
  auto json_text = gunzip(fd.get(), SBOM_MAX_JSON_SIZE);
  // Inflate errors and parse errors share one context, so the cause beneath it tells which step
  // failed.
  if (!json_text) return fail_read(json_text.error());
  // The text is parsed and dumped again, not passed through: this proves it is JSON and strips the
  // whitespace between its tokens. An empty file reaches this point as an empty string, which is
  // no JSON document.
  auto value = jsonread::read_document<nlohmann::json>(*json_text, jsonread::read_value);
  if (!value) return fail_read(value.error().to_error());
  // `dump` throws on a string that is not valid UTF-8. The exception is turned into an error
  // result here, as callers look only at the result.
  try {
    return value->dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::Error::context("Failed to convert SBOM JSON to string", base::Error(e.what())));
  }
}

base::Status print_sbom(const output::Output& output) {
  auto share = home::share_dir(home::CORE_SHARE_FOLDER);
  if (!share) return base::fail(share.error());
  // The complete text is in memory before anything is written, so a damaged file leaves no partial
  // output.
  auto text = read_sbom_file(*share / SBOM_FILE);
  if (!text) return base::fail(text.error());
  output::write_text(output, *text);
  return {};
}

}  // namespace tolvane::info
