// Test driver: drives a package index and the HTTP client from the command
// line, for the end-to-end tests and benchmarks, until the package commands
// use them.
//
//   tolvane-registry-probe INDEX COMMAND [ARG...]
//
// INDEX is one of
//   --base-url URL [--segment S]... [--token-env VAR] [LIMIT]...
//                              an index built directly (token from VAR)
//   --select [--package-index-name N] [--named-modifier N]
//            [--legacy-modifier] [--legacy-modifier-url URL]
//                              the run's index chosen by selection
//
// COMMAND is one of
//   describe                   prints "ok" when the index could be opened
//   find NAME REQ [PLATFORM]   prints the chosen version line
//   latest PLATFORM NAME...    prints "name version" (or "name -") per name
//   list [PLATFORM]            prints the listed names, one per line
//   download NAME REQ DEST [--progress]
//                              resolves, downloads, prints the file's path;
//                              with --progress each report as "progress N"
//                              on standard error
//   fetch DEST NAME...         resolves the newest version of each name and
//                              downloads it (one client for all)
//   fetch-all DEST NAME...     as `fetch`, the way the package commands do:
//                              every name asked for at once, then the
//                              tarballs downloaded in order, those of the
//                              next names begun ahead of their turn
//   url API SEGMENT...         prints artifactory_url (API none|archive|storage)
//   get URL                    http_get: prints the body
//   get-in-turn URL...         http_get of each address in turn on one
//                              client: prints "body N" and the body of
//                              each as it comes, and waits for a line on
//                              standard input before the next
//   raw METHOD URL [--header NAME VALUE]... [--accept-error-status]
//       [--body-file PATH] [--show-header NAME]... [--reader] [--large-body] [LIMIT]...
//                              the HTTP layer alone: prints "status N",
//                              "reason R" (or "reason -"), the headers asked
//                              for, then "body" and the body's bytes
//   init URL [LIMIT]...        fetches an init file, prints its base URL
//
// LIMIT shortens the client's limits: --stall-limit SECONDS,
// --deadline SECONDS, --min-rate BYTES --rate-window SECONDS.
//   sync-to TARGET             the mirroring default (for an unsupported index)
//
// Errors go to standard error as "Error: ...", the causes, and "Kind: K"
// for a package-index error; the status is then 1.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/stdout.h"
#include "http/default_client.h"
#include "output/task.h"
#include "platform/platform.h"
#include "registry/artifactory.h"
#include "registry/init_config.h"
#include "registry/selection.h"

using namespace tolvane;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "registry-probe: %s\n", why.c_str());
  std::exit(64);
}

void print_error(const base::Error& error, std::optional<std::string_view> kind = std::nullopt) {
  std::string text = "Error: " + error.message() + "\n";
  auto causes = error.cause_messages();
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      text += causes.size() > 1 ? "    " + std::to_string(i) + ": " + causes[i] + "\n" : "    " + causes[i] + "\n";
    }
  }
  if (kind) text += "Kind: " + std::string(*kind) + "\n";
  std::fputs(text.c_str(), stderr);
}

int fail_with(const registry::RegistryError& error) {
  print_error(error.error(), registry::kind_name(error.kind()));
  return 1;
}

int fail_with(const base::Error& error) {
  print_error(error);
  return 1;
}

void out(const std::string& text) {
  if (!base::StdoutWriter::instance().write(text)) std::exit(1);
}

class StderrReporter final : public output::ProgressReporter {
 public:
  void println(const output::StyledText& text) override {
    std::fprintf(stderr, "println %s\n", text.bytes().c_str());
  }
  void set_progress(std::uint32_t percent) override { std::fprintf(stderr, "progress %u\n", percent); }
  void set_progress_with_message(std::uint32_t percent, const output::StyledText&) override { set_progress(percent); }
  void finish() override { std::fputs("finish\n", stderr); }
  void finish_with_message(const output::StyledText&) override { finish(); }
};

platform::Platform platform_arg(const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size()) return platform::current_platform();
  auto p = platform::parse_platform(args[i]);
  if (!p) usage("unknown platform " + args[i]);
  return *p;
}

semver::VersionReq req_arg(const std::string& text) {
  auto req = semver::VersionReq::parse(text);
  if (!req) usage("bad requirement " + text);
  return *req;
}

std::string entry_line(const registry::ResolvedPackage& p) {
  return p.entry.name_and_platform + " " + p.entry.version.to_string() + " " + p.entry.checksum +
         (p.entry.yanked ? " yanked" : "") + "\n";
}

// Reads a LIMIT option at `args[i]` into `limits`; false when there is none.
bool limit_option(const std::vector<std::string>& args, std::size_t& i, http::Limits& limits) {
  if (i + 1 >= args.size()) return false;
  const std::string& name = args[i];
  if (name != "--stall-limit" && name != "--deadline" && name != "--min-rate" && name != "--rate-window") return false;
  const long long value = std::stoll(args[i + 1]);
  if (name == "--stall-limit") limits.stall = std::chrono::seconds(value);
  if (name == "--deadline") limits.deadline = std::chrono::seconds(value);
  if (name == "--min-rate") limits.min_body_rate = static_cast<std::uint64_t>(value);
  if (name == "--rate-window") limits.rate_window = std::chrono::seconds(value);
  i += 2;
  return true;
}

int init(const std::vector<std::string>& args) {
  if (args.empty()) usage("init URL");
  auto url = config::Url::parse(args[0]);
  if (!url) usage("bad URL: " + url.error());
  http::Limits limits;
  for (std::size_t i = 1; i < args.size();) {
    if (!limit_option(args, i, limits)) usage("init: unknown argument " + args[i]);
  }
  auto config = registry::fetch_init_config(*url, std::nullopt, http::DefaultHttpClientFactory(limits));
  if (!config) return fail_with(config.error());
  out("base " + config->base_url.href() + "\n");
  return 0;
}

int raw(const std::vector<std::string>& args) {
  if (args.size() < 2) usage("raw METHOD URL");
  http::HttpMethod method = http::HttpMethod::Get;
  if (args[0] == "PUT") method = http::HttpMethod::Put;
  if (args[0] == "POST") method = http::HttpMethod::Post;
  auto uri = http::Uri::parse(args[1]);
  if (!uri) return fail_with(uri.error());
  http::Limits limits;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::size_t at = i;
    if (limit_option(args, at, limits)) i = at - 1;
  }
  http::DefaultHttpClientFactory factory(limits);
  auto request = factory.create_request(method, *uri);
  std::vector<std::string> show;
  std::optional<std::string> body_file;
  bool as_reader = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--header" && i + 2 < args.size()) {
      request->header(args[i + 1], args[i + 2]);
      i += 2;
    } else if (args[i] == "--accept-error-status") {
      request->accept_error_status();
    } else if (args[i] == "--body-file" && i + 1 < args.size()) {
      body_file = args[++i];
    } else if (args[i] == "--show-header" && i + 1 < args.size()) {
      show.push_back(args[++i]);
    } else if (args[i] == "--reader") {
      as_reader = true;
    } else if (args[i] == "--large-body") {
      request->large_body();
    } else if (std::size_t at = i; limit_option(args, at, limits)) {
      i = at - 1;
    } else {
      usage("raw: unknown argument " + args[i]);
    }
  }
  base::Result<std::unique_ptr<http::HttpResponse>> response = base::fail("unsent");
  if (body_file) {
    auto reader = http::open_file_reader(*body_file);
    if (!reader) return fail_with(reader.error());
    response = request->send_with_body(std::move(*reader));
  } else {
    response = request->send();
  }
  if (!response) return fail_with(response.error());
  auto& r = *response;
  std::string head = "status " + std::to_string(r->status()) + "\n";
  head += "reason " + std::string(r->status_text().value_or("-")) + "\n";
  for (const auto& name : show) head += "header " + name + " " + r->header(name).value_or("-") + "\n";
  out(head);
  if (as_reader) {
    auto reader = r->into_reader();
    std::string body;
    char buffer[8192];
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) return fail_with(n.error());
      if (*n == 0) break;
      body.append(buffer, *n);
    }
    out("body " + std::to_string(body.size()) + "\n" + body);
    return 0;
  }
  auto body = r->into_string();
  if (!body) return fail_with(body.error());
  out("body " + std::to_string(body->size()) + "\n" + *body);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;

  std::unique_ptr<registry::RegistryBackend> index;
  if (i < args.size() && args[i] == "--base-url") {
    if (i + 1 >= args.size()) usage("--base-url URL");
    auto base = config::Url::parse(args[i + 1]);
    if (!base) usage("bad base URL: " + base.error());
    i += 2;
    std::vector<std::string> segments;
    std::optional<std::string> token;
    http::Limits limits;
    while (i < args.size()) {
      if (limit_option(args, i, limits)) continue;
      if (args[i] != "--segment" && args[i] != "--token-env") break;
      if (i + 1 >= args.size()) usage(args[i] + " needs a value");
      if (args[i] == "--segment") segments.push_back(args[i + 1]);
      if (args[i] == "--token-env") token = base::env_raw(args[i + 1].c_str());
      i += 2;
    }
    index = std::make_unique<registry::ArtifactoryPackageIndex>(std::move(*base), std::move(segments),
                                                                 std::move(token),
                                                                 std::make_unique<http::DefaultHttpClientFactory>(limits));
  } else if (i < args.size() && args[i] == "--select") {
    ++i;
    std::optional<std::string> package_index_name;
    std::optional<config::ModifierConfig> modifier;
    while (i < args.size() && args[i].starts_with("--")) {
      if (args[i] == "--package-index-name" && i + 1 < args.size()) {
        package_index_name = args[i + 1];
        i += 2;
      } else if (args[i] == "--named-modifier" && i + 1 < args.size()) {
        modifier = config::NamedPackageIndex{args[i + 1]};
        i += 2;
      } else if (args[i] == "--legacy-modifier") {
        modifier = config::CargoPackageIndex{};
        ++i;
      } else if (args[i] == "--legacy-modifier-url" && i + 1 < args.size()) {
        auto url = config::Url::parse(args[i + 1]);
        if (!url) usage("bad URL");
        modifier = config::CargoPackageIndex{*url, false};
        i += 2;
      } else {
        usage("unknown selection option " + args[i]);
      }
    }
    auto selected = registry::select_package_index(std::move(package_index_name), modifier);
    if (!selected) return fail_with(selected.error());
    index = std::move(*selected);
  } else if (i < args.size() && args[i] == "raw") {
    return raw({args.begin() + 1, args.end()});
  } else if (i < args.size() && args[i] == "init") {
    return init({args.begin() + 1, args.end()});
  } else {
    usage("an index (--base-url or --select) or raw comes first");
  }

  if (i >= args.size()) usage("no command");
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  auto* artifactory = dynamic_cast<const registry::ArtifactoryPackageIndex*>(&index->as_any());

  if (command == "describe") {
    std::string text = "ok\n";
    if (artifactory != nullptr) {
      text += "base " + artifactory->base_url().href() + "\n";
      for (const auto& s : artifactory->path_segments()) text += "segment " + s + "\n";
      text += std::string("token ") + (artifactory->has_token() ? "yes" : "no") + "\n";
    }
    out(text);
    return 0;
  }
  if (command == "find" && rest.size() >= 2) {
    auto found = index->find_package_version(rest[0], platform_arg(rest, 2), req_arg(rest[1]));
    if (!found) return fail_with(found.error());
    out(entry_line(*found) + found->to_string() + "\n");
    return 0;
  }
  if (command == "latest" && !rest.empty()) {
    std::set<std::string> names(rest.begin() + 1, rest.end());
    auto latest = index->latest_versions(std::move(names), platform_arg(rest, 0));
    if (!latest) return fail_with(latest.error());
    std::string text;
    for (const auto& [name, version] : *latest) text += name + " " + (version ? version->to_string() : "-") + "\n";
    out(text);
    return 0;
  }
  if (command == "list") {
    auto names = rest.empty() ? index->list_packages_for_current_platform() : index->list_packages(platform_arg(rest, 0));
    if (!names) return fail_with(names.error());
    std::string text;
    for (const auto& name : *names) text += name + "\n";
    out(text);
    return 0;
  }
  if (command == "download" && rest.size() >= 3) {
    auto found = index->find_package_version(rest[0], platform::current_platform(), req_arg(rest[1]));
    if (!found) return fail_with(found.error());
    StderrReporter reporter;
    const bool progress = rest.size() > 3 && rest[3] == "--progress";
    auto path = index->download_package(*found, rest[2], progress ? &reporter : nullptr);
    if (!path) return fail_with(path.error());
    out(path->string() + "\n");
    return 0;
  }
  if (command == "fetch" && rest.size() >= 2) {
    std::string text;
    for (std::size_t k = 1; k < rest.size(); ++k) {
      auto found = index->find_package_version(rest[k], platform::current_platform(), semver::VersionReq());
      if (!found) return fail_with(found.error());
      auto path = index->download_package(*found, rest[0], nullptr);
      if (!path) return fail_with(path.error());
      text += path->string() + "\n";
    }
    out(text);
    return 0;
  }
  if (command == "fetch-all" && rest.size() >= 2) {
    std::vector<registry::PackageQuery> queries;
    for (std::size_t k = 1; k < rest.size(); ++k) queries.push_back({rest[k], semver::VersionReq()});
    auto found = index->find_package_versions(queries, platform::current_platform());
    for (auto& answer : found) {
      if (!answer) return fail_with(answer.error());
    }
    std::string text;
    for (std::size_t k = 0; k < found.size(); ++k) {
      std::vector<registry::ResolvedPackage> ahead;
      for (std::size_t j = k; j < std::min(found.size(), k + registry::MAX_REQUESTS_IN_FLIGHT); ++j) {
        ahead.push_back(*found[j]);
      }
      index->expect_downloads(ahead);
      auto path = index->download_package(*found[k], rest[0], nullptr);
      if (!path) return fail_with(path.error());
      text += path->string() + "\n";
    }
    out(text);
    return 0;
  }
  if (command == "url" && !rest.empty() && artifactory != nullptr) {
    registry::ArtifactoryApi api = registry::ArtifactoryApi::None;
    if (rest[0] == "archive") api = registry::ArtifactoryApi::Archive;
    if (rest[0] == "storage") api = registry::ArtifactoryApi::Storage;
    std::vector<std::string> segments(rest.begin() + 1, rest.end());
    auto url = registry::artifactory_url(*artifactory, api, segments);
    if (!url) return fail_with(url.error());
    out(url->href() + "\n");
    return 0;
  }
  if (command == "get" && rest.size() == 1 && artifactory != nullptr) {
    auto response = registry::http_get(*artifactory, rest[0]);
    if (!response) return fail_with(response.error());
    auto body = (*response)->into_string();
    if (!body) return fail_with(body.error());
    out(*body);
    return 0;
  }
  if (command == "get-in-turn" && !rest.empty() && artifactory != nullptr) {
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (k > 0) {
        std::string line;
        if (!std::getline(std::cin, line)) usage("get-in-turn: standard input ended");
      }
      auto response = registry::http_get(*artifactory, rest[k]);
      if (!response) return fail_with(response.error());
      auto body = (*response)->into_string();
      if (!body) return fail_with(body.error());
      out("body " + std::to_string(body->size()) + "\n" + *body + "\n");
    }
    return 0;
  }
  if (command == "sync-to" && rest.size() == 1) {
    auto ok = index->sync_to(rest[0]);
    if (!ok) return fail_with(ok.error());
    return 0;
  }
  usage("unknown command or wrong arguments: " + command);
}
