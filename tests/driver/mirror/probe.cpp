// Test driver: runs the mirroring operations of an Artifactory package index
// from the command line. `sync_to` is reached through `prepare-offline`; the
// others have no command of their own.
//
//   tolvane-mirror-probe --base-url URL [--segment S]... [--token-env VAR] COMMAND [ARG...]
//
// COMMAND is one of
//   sync-to TARGET
//   download-registry TARGET [--folder F]... [--name N]...
//   upload SOURCE [--platform P]... [--package N]... [--upload-config] [--upload-init]
//          [--force] [--dry-run]
//   copy-cache CACHE_HOME TARGET
//   cache-folder-name          prints the name of the index's cache folder
//
// Errors go to standard error as "Error: ..." and the causes; the status is
// then 1.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "http/default_client.h"
#include "registry/artifactory.h"
#include "registry/mirror.h"

using namespace tolvane;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mirror-probe: %s\n", why.c_str());
  std::exit(64);
}

int report(const base::Status& status) {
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<config::Url> base_url;
  std::vector<std::string> segments;
  std::optional<std::string> token;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); i += 2) {
    if (i + 1 >= args.size()) usage("missing value of " + args[i]);
    if (args[i] == "--base-url") {
      auto url = config::Url::parse(args[i + 1]);
      if (!url) usage("bad URL");
      base_url = *url;
    } else if (args[i] == "--segment") {
      segments.push_back(args[i + 1]);
    } else if (args[i] == "--token-env") {
      token = base::env_raw(args[i + 1].c_str());
      if (!token) usage("token variable not set");
    } else {
      usage("unknown option " + args[i]);
    }
  }
  if (!base_url || i >= args.size()) usage("--base-url URL COMMAND");
  registry::ArtifactoryPackageIndex index(*base_url, segments, token,
                                          std::make_unique<http::DefaultHttpClientFactory>());
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  if (command == "sync-to" && rest.size() == 1) return report(index.sync_to(rest[0]));
  if (command == "copy-cache" && rest.size() == 2) return report(index.copy_package_cache_to(rest[0], rest[1]));
  if (command == "cache-folder-name") {
    std::printf("%s\n", registry::package_cache_folder_name(index.base_url(), index.path_segments()).c_str());
    return 0;
  }
  if (command == "download-registry" && !rest.empty()) {
    std::vector<std::string> folders, names;
    for (std::size_t k = 1; k + 1 < rest.size(); k += 2) {
      (rest[k] == "--folder" ? folders : names).push_back(rest[k + 1]);
    }
    return report(index.download_registry(rest[0], folders, names));
  }
  if (command == "upload" && !rest.empty()) {
    std::vector<std::string> platforms, packages;
    registry::UploadOptions options;
    for (std::size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == "--platform" && k + 1 < rest.size()) {
        platforms.push_back(rest[++k]);
      } else if (rest[k] == "--package" && k + 1 < rest.size()) {
        packages.push_back(rest[++k]);
      } else if (rest[k] == "--upload-config") {
        options.upload_config = true;
      } else if (rest[k] == "--upload-init") {
        options.upload_init = true;
      } else if (rest[k] == "--force") {
        options.force = true;
      } else if (rest[k] == "--dry-run") {
        options.dry_run = true;
      } else {
        usage("unknown upload argument " + rest[k]);
      }
    }
    return report(index.upload_to_registry(rest[0], platforms, packages, options));
  }
  usage("unknown command " + command);
}
