// Test driver: the mirroring operations of an Artifactory package index
// from the command line, for the end-to-end tests.
//
//   tolvane-mirror-probe --base-url URL [--segment S]... [--token-env VAR] COMMAND [ARG...]
//
// COMMAND is one of
//   download-registry TARGET [--folder F]... [--name N]...
//   sync-to TARGET
//   upload SOURCE [--platform P]... [--package N]... [--config] [--init] [--force] [--dry-run]
//   copy-cache CACHE_HOME TARGET
//   cache-folder CACHE_HOME    prints the index's cache folder
//
// Errors go to standard error as "Error: ..." and the causes; the status is
// then 1.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/stdout.h"
#include "http/default_client.h"
#include "registry/artifactory.h"
#include "registry/mirror.h"

using namespace tolvane;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mirror-probe: %s\n", why.c_str());
  std::exit(64);
}

int finish(const base::Status& status) {
  if (status) return 0;
  std::string text = "Error: " + status.error().message() + "\n";
  auto causes = status.error().cause_messages();
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      text += causes.size() > 1 ? "    " + std::to_string(i) + ": " + causes[i] + "\n" : "    " + causes[i] + "\n";
    }
  }
  std::fputs(text.c_str(), stderr);
  return 1;
}

// The values of every `--flag VALUE` pair from `args`, removing them.
std::vector<std::string> take_all(std::vector<std::string>& args, const std::string& flag) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == flag && i + 1 < args.size()) {
      values.push_back(args[i + 1]);
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  return values;
}

bool take_flag(std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args[0] != "--base-url") usage("--base-url URL comes first");
  auto base = config::Url::parse(args[1]);
  if (!base) usage("bad base URL: " + base.error());
  std::size_t i = 2;
  std::vector<std::string> segments;
  std::optional<std::string> token;
  while (i < args.size() && (args[i] == "--segment" || args[i] == "--token-env")) {
    if (i + 1 >= args.size()) usage(args[i] + " needs a value");
    if (args[i] == "--segment") segments.push_back(args[i + 1]);
    if (args[i] == "--token-env") token = base::env_raw(args[i + 1].c_str());
    i += 2;
  }
  registry::ArtifactoryPackageIndex index(std::move(*base), std::move(segments), std::move(token),
                                          std::make_unique<http::DefaultHttpClientFactory>());
  if (i >= args.size()) usage("no command");
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());

  if (command == "download-registry") {
    auto folders = take_all(rest, "--folder");
    auto names = take_all(rest, "--name");
    if (rest.size() != 1) usage("download-registry TARGET");
    return finish(index.download_registry(rest[0], folders, names));
  }
  if (command == "sync-to" && rest.size() == 1) return finish(index.sync_to(rest[0]));
  if (command == "upload") {
    auto platforms = take_all(rest, "--platform");
    auto packages = take_all(rest, "--package");
    registry::UploadOptions options;
    options.upload_config = take_flag(rest, "--config");
    options.upload_init = take_flag(rest, "--init");
    options.force = take_flag(rest, "--force");
    options.dry_run = take_flag(rest, "--dry-run");
    if (rest.size() != 1) usage("upload SOURCE");
    return finish(index.upload_to_registry(rest[0], platforms, packages, options));
  }
  if (command == "copy-cache" && rest.size() == 2) return finish(index.copy_package_cache_to(rest[0], rest[1]));
  if (command == "cache-folder" && rest.size() == 1) {
    return finish(base::StdoutWriter::instance().write(registry::package_cache_folder(index, rest[0]).string() + "\n"));
  }
  usage("unknown command or wrong arguments: " + command);
}
