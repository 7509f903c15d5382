/*
 * Reads, writes and locks the JSON configuration of modifiers and package indexes. Reading goes
 * from bytes through parse_core_config into nested record readers, which peel off a "type" tag,
 * then a "version" tag, then the fields. Writing builds the same shape in the *_json functions and
 * puts it in place with replace_file, so a change to a record has to be made on both sides. An
 * edit is expected to take lock_for_edit first and hold it from the load to the save, because the
 * load and save functions take no lock themselves.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/lock.h"
#include "base/program_name.h"
#include "base/staged_file.h"
#include "home/home.h"

namespace tolvane::config {

namespace fs = std::filesystem;
using jsonread::ContentSource;
using jsonread::fail;
using jsonread::into;
using jsonread::Result;
using jsonread::Source;
using jsonread::Status;

namespace {

constexpr std::array<std::string_view, 1> PACKAGE_INDEX_TYPES = {"artifactory"};
constexpr std::array<std::string_view, 1> VERSIONS = {"1"};
// The order is part of the code: read_secret_access_file_config switches on the position in this
// array, and secret_access_file_config_json indexes it with the variant's alternative number. A
// new kind must take the same position in all three places.
constexpr std::array<std::string_view, 3> SECRET_TYPES = {"keychain", "command", "environment-variable"};

Result<std::string> read_text(Source& source) { return source.string(); }
Result<bool> read_flag(Source& source) { return source.boolean(); }
Result<std::vector<std::string>> read_texts(Source& source) { return jsonread::read_string_vector(source); }

// The parsed value leaves the check callback through the captured url, so the text is parsed once.
// A parse failure is reported as an invalid value that quotes the text.
Result<Url> read_url(Source& source) {
  Url url;
  auto text = source.string("a string representing an URL", [&url](const std::string& value) -> Status {
    auto parsed = Url::parse(value);
    if (!parsed) return fail(jsonread::invalid_value(jsonread::unexpected_string(value), parsed.error()));
    url = std::move(*parsed);
    return {};
  });
  if (!text) return fail(text.error());
  return url;
}

Result<std::optional<Url>> read_optional_url(Source& source) {
  return jsonread::read_optional<Url>(source, read_url);
}

Result<std::optional<SecretAccessFileConfig>> read_optional_secret_access(Source& source) {
  return jsonread::read_optional<SecretAccessFileConfig>(source, read_secret_access_file_config);
}

// The version tag of a versioned record, then the record's fields.
Status read_version_1(Source& source, std::string_view enum_name, std::string_view variant_name,
                      std::initializer_list<jsonread::Field> fields) {
  // VERSIONS has a single entry, so a successful read already means version 1 and the variant
  // number needs no check.
  auto tagged = jsonread::read_tagged(source, "version", "internally tagged enum " + std::string(enum_name), VERSIONS);
  if (!tagged) return fail(tagged.error());
  ContentSource rest(tagged->rest);
  return jsonread::read_struct(rest, variant_name, fields);
}

Result<Config> read_config(Source& source) {
  Config config;
  // The trailing false marks a field that may be absent, so an empty object reads as a Config with
  // two empty maps.
  auto status = jsonread::read_struct(
      source, "struct Config",
      {{"modifiers",
        [&](Source& s) -> Status {
          auto v = jsonread::read_map<ModifierConfig>(s, read_modifier_config);
          if (!v) return fail(v.error());
          config.modifiers = std::move(*v);
          return {};
        },
        false},
       {"package_indexes",
        [&](Source& s) -> Status {
          auto v = jsonread::read_map<PackageIndexConfig>(s, read_package_index_config);
          if (!v) return fail(v.error());
          config.package_indexes = std::move(*v);
          return {};
        },
        false}});
  if (!status) return fail(status.error());
  return config;
}

}  // namespace

// The record carries no tag, so its shape decides. The content is buffered once because a source
// cannot be read twice, and each attempt gets a fresh ContentSource over it. The named form is
// tried first. The error of a failed attempt is dropped, and if both fail one general error takes
// their place.
Result<ModifierConfig> read_modifier_config(Source& source) {
  auto content = source.content();
  if (!content) return fail(content.error());
  {
    ContentSource c(*content);
    NamedPackageIndex named;
    if (jsonread::read_struct(c, "struct variant ModifierConfig::NamedPackageIndex",
                              {{"package_index_name", into(named.package_index_name, read_text)}}))
      return named;
  }
  {
    // Both fields are optional here, so an empty object is accepted as a CargoPackageIndex with
    // its default values.
    ContentSource c(*content);
    CargoPackageIndex cargo;
    if (jsonread::read_struct(c, "struct variant ModifierConfig::CargoPackageIndex",
                              {{"package_index_url", into(cargo.package_index_url, read_optional_url), false},
                               {"git_fetch_with_cli", into(cargo.git_fetch_with_cli, read_flag), false}}))
      return cargo;
  }
  return fail(jsonread::no_untagged_variant("ModifierConfig"));
}

Result<PackageIndexConfig> read_package_index_config(Source& source) {
  // Two tags are read in turn: "type" from the source, then "version" from what the first read
  // left over.
  auto tagged = jsonread::read_tagged(source, "type", "internally tagged enum PackageIndexConfig", PACKAGE_INDEX_TYPES);
  if (!tagged) return fail(tagged.error());
  ContentSource rest(tagged->rest);
  PackageIndexConfig index;
  // A reference into the result, so the fields read below land directly in the index that is
  // returned.
  ArtifactoryConfig& a = index.artifactory;
  auto status = read_version_1(rest, "ArtifactoryConfig", "struct variant ArtifactoryConfig::V1",
                               {{"base_url", into(a.base_url, read_url)},
                                {"path_segments", into(a.path_segments, read_texts)},
                                {"token_access", into(a.token_access, read_optional_secret_access), false}});
  if (!status) return fail(status.error());
  return index;
}

Result<SecretAccessFileConfig> read_secret_access_file_config(Source& source) {
  auto tagged =
      jsonread::read_tagged(source, "type", "internally tagged enum SecretAccessFileConfig", SECRET_TYPES);
  if (!tagged) return fail(tagged.error());
  ContentSource rest(tagged->rest);
  // The cases are positions in SECRET_TYPES: 0 is "keychain", 1 is "command", and the default
  // takes the one left, 2, "environment-variable".
  switch (tagged->variant) {
    case 0: {
      KeychainConfig keychain;
      auto status = read_version_1(rest, "KeychainConfig", "struct variant KeychainConfig::V1",
                                   {{"entry_name", into(keychain.entry_name, read_text)}});
      if (!status) return fail(status.error());
      return keychain;
    }
    case 1: {
      CommandConfig command;
      auto status = read_version_1(rest, "CommandConfig", "struct variant CommandConfig::V1",
                                   {{"executable", into(command.executable, read_text)},
                                    {"args", into(command.args, read_texts)}});
      if (!status) return fail(status.error());
      return command;
    }
    default: {
      EnvironmentVariableConfig variable;
      auto status = read_version_1(rest, "EnvironmentVariableConfig", "struct variant EnvironmentVariableConfig::V1",
                                   {{"name", into(variable.name, read_text)}});
      if (!status) return fail(status.error());
      return variable;
    }
  }
}

// A document that is just null gives an empty optional, the same result load_core_config gives for
// a file that does not exist. Null has to be ruled out first, since read_config expects an object.
jsonread::Result<std::optional<Config>> parse_core_config(std::string_view bytes) {
  return jsonread::read_document<std::optional<Config>>(bytes, [](Source& source) -> Result<std::optional<Config>> {
    auto is_null = source.null();
    if (!is_null) return fail(is_null.error());
    if (*is_null) return std::optional<Config>();
    auto config = read_config(source);
    if (!config) return fail(config.error());
    return std::optional<Config>(std::move(*config));
  });
}

// ---- Writing ----

nlohmann::ordered_json secret_access_file_config_json(const SecretAccessFileConfig& access) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Relies on the variant listing its alternatives in the order of SECRET_TYPES: a CommandConfig
  // has index 1 and is written as "command".
  j["type"] = SECRET_TYPES[access.index()];
  j["version"] = "1";
  if (const auto* keychain = std::get_if<KeychainConfig>(&access)) {
    j["entry_name"] = keychain->entry_name;
  } else if (const auto* command = std::get_if<CommandConfig>(&access)) {
    j["executable"] = command->executable;
    j["args"] = command->args;
  } else {
    j["name"] = std::get<EnvironmentVariableConfig>(access).name;
  }
  return j;
}

// Values equal to the default are left out. A CargoPackageIndex with no URL and the flag off
// becomes an empty object, which read_modifier_config turns back into the same value.
nlohmann::ordered_json modifier_config_json(const ModifierConfig& modifier) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (const auto* named = std::get_if<NamedPackageIndex>(&modifier)) {
    j["package_index_name"] = named->package_index_name;
  } else {
    const auto& cargo = std::get<CargoPackageIndex>(modifier);
    if (cargo.package_index_url) j["package_index_url"] = cargo.package_index_url->href();
    if (cargo.git_fetch_with_cli) j["git_fetch_with_cli"] = true;
  }
  return j;
}

nlohmann::ordered_json package_index_config_json(const PackageIndexConfig& index) {
  const ArtifactoryConfig& a = index.artifactory;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "artifactory";
  j["version"] = "1";
  j["base_url"] = a.base_url.href();
  // Set before the loop so that an empty list is still written as []. The reader requires the key,
  // and without this line it would be missing.
  j["path_segments"] = nlohmann::ordered_json::array();
  for (const auto& segment : a.path_segments) j["path_segments"].push_back(segment);
  if (a.token_access) j["token_access"] = secret_access_file_config_json(*a.token_access);
  return j;
}

std::string core_config_json(const Config& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Assigned before the loop so that an empty map still shows up as an empty object.
  j["modifiers"] = nlohmann::ordered_json::object();
  for (const auto& [name, modifier] : config.modifiers) j["modifiers"][name] = modifier_config_json(modifier);
  j["package_indexes"] = nlohmann::ordered_json::object();
  for (const auto& [name, index] : config.package_indexes)
    j["package_indexes"][name] = package_index_config_json(index);
  // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
  // character; the default handler would throw instead.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- The file ----

namespace {

// Compares device and inode, so two spellings of one folder, or a path through a link, count as
// equal. If either path cannot be examined the answer is false.
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa{};
  struct stat sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Replaces the file's content as a whole: the bytes go to a staged file in
// the same folder, which is flushed to disk and then renamed over the old
// one, so a crash or a full disk leaves either the old or the new content.
// A link is followed, also one whose target does not exist yet, so the file
// it points to is the one written and the link stays. Every write holds the
// edit lock, which lies beside the requested file: a staged file in that
// folder is one that an edit left when it was killed, whatever process
// number it carries, and it goes first. A folder that a link leads to is
// not the lock's, whose staged files may be another writer's.
base::Status replace_file(const fs::path& requested, std::string_view bytes) {
  fs::path path = requested;
  // As many links as the system follows when it opens a path.
  constexpr int MAX_LINKS = 40;
  // The limit is tested only once the path is known to be a link, so 40 links are followed and a
  // 41st fails with ELOOP, which also ends a cycle. A path that does not exist is not a link and
  // ends the loop, which is how a dangling link's target becomes the file to create.
  for (int links = 0;; ++links) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) break;
    if (links == MAX_LINKS) return base::fail(base::Error::io(ELOOP));
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return base::fail(base::Error::io(ec.value()));
    // A relative target counts from the link's own folder, not the working directory:
    // /a/config.json pointing to ../b/c.json becomes /a/../b/c.json.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  // A bare file name has an empty parent path, which stands for the current folder but could not
  // be opened or examined as such.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (same_folder(dir, requested.parent_path().empty() ? fs::path(".") : requested.parent_path())) {
    for (const auto& name : base::staged_file_names(dir)) ::unlink((dir / name).c_str());
  }
  // Staged beside the resolved path, not the requested one, because a rename cannot cross file
  // systems and a link may lead to another one.
  auto staged = base::StagedFile::create_default(path);
  if (!staged) return base::fail(staged.error());
  // A file that already exists keeps its permission bits (all twelve), as if
  // rewritten in place.
  if (struct stat existing{}; ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    (void)::fchmod(staged->fd(), existing.st_mode & 07777);
  if (auto written = staged->write(bytes); !written) return written;
  if (auto synced = staged->sync(); !synced) return synced;
  if (auto renamed = staged->commit(); !renamed) return renamed;
  // Makes the rename itself durable; the content is already in place.
  if (const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.valid()) {
    (void)::fsync(dir_fd.get());
  }
  return {};
}

}  // namespace

base::Result<fs::path> core_config_path() {
  auto home = home::home_dir();
  if (!home) return base::fail(base::Error(home.error().message()));
  return home::Layout(std::move(*home)).config() / base::CORE_FOLDER / "config.json";
}

base::Result<std::optional<Config>> load_core_config(const fs::path& path) {
  // Without O_NONBLOCK a FIFO in the file's place would hang the run at the
  // open; regular files ignore the flag.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // Just a missing file counts as "no configuration"; any other failure to open is an error, so
    // an unreadable file is not mistaken for an empty one.
    if (errno == ENOENT) return std::optional<Config>();
    return base::fail("Unable to read config at path: " + base::display_path(path));
  }
  // A folder fails at the read below with the system's own error; a FIFO,
  // device or socket is refused before any read could block or never end.
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::fail(base::Error::context("Unable to read config at path: " + base::display_path(path),
                                           base::Error("not a regular file")));
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    // A read may return fewer bytes than asked, so only 0 marks the end. A read interrupted by a
    // signal is repeated.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::io(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  auto parsed = parse_core_config(bytes);
  if (!parsed) return base::fail(parsed.error().to_error());
  return std::move(*parsed);
}

// The folder has to exist before replace_file stages its file there. The caller must already hold
// the edit lock for this path, as replace_file deletes leftover staged files on that assumption.
base::Status save_core_config(const Config& config) {
  auto path = core_config_path();
  if (!path) return base::fail(path.error());
  if (auto made = base::create_dir_all(path->parent_path()); !made) return made;
  return replace_file(*path, core_config_json(config));
}

// Returns an EditLock that owns the open lock file. With create_folder false and the folder
// missing, it succeeds with an empty EditLock: nothing is locked, and no folder is created merely
// to find that out.
base::Result<EditLock> lock_for_edit(const fs::path& path, bool create_folder,
                                     const std::function<void(std::string_view)>& waiting) {
  if (create_folder && !path.parent_path().empty()) {
    if (auto made = base::create_dir_all(path.parent_path()); !made) return base::fail(made.error());
  }
  fs::path lock_path = path;
  // For config.json the lock file is config.json.lock. The configuration itself cannot serve,
  // because replace_file renames a new file over it and a lock on the old one would no longer
  // exclude anybody.
  lock_path += ".lock";
  auto failed = [&](base::Error cause) {
    return base::fail(base::Error::context("Failed to lock config: " + base::display_path(lock_path), std::move(cause)));
  };
  // O_NOFOLLOW makes the open fail if the lock's name is a link, so no file is created or locked
  // elsewhere.
  base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (!create_folder && (err == ENOENT || err == ENOTDIR)) return EditLock();
    return failed(base::Error::io(err));
  }
  auto taken = base::lock_exclusive(fd.get(), std::chrono::seconds(1), [&](pid_t holder) {
    // The callback may be empty, and calling an empty std::function throws.
    if (waiting) waiting(base::waiting_for_lock("the configuration's lock", holder));
  });
  if (!taken) return failed(taken.error());
  return EditLock(std::move(fd));
}

// Takes the configuration by value, so the caller's copy stays as it was. A modifier that already
// has this name is replaced.
base::Status add_modifier_and_save(const fs::path& path, Config config, const std::string& name,
                                   ModifierConfig modifier) {
  config.modifiers.insert_or_assign(name, std::move(modifier));
  // Neither an empty path nor a root names a file inside a folder, so both are refused before
  // anything is created.
  if (path.empty() || path == path.root_path()) return base::fail("Failed to find folder for config");
  if (auto made = base::create_dir_all(path.parent_path()); !made) return made;
  std::string json = core_config_json(config);
  if (auto written = replace_file(path, json); !written)
    return base::fail(base::Error::context("Failed to write config to: " + base::display_path(path), written.error()));
  return {};
}

}  // namespace tolvane::config
