#include "commands/package_list_run.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/interrupt.h"
#include "http/http.h"
#include "commands/core_update_notice.h"
#include "commands/install.h"
#include "commands/offline_source.h"
#include "home/home.h"
#include "package/package_name.h"
#include "registry/selection.h"

namespace tolvane::commands {

namespace fs = std::filesystem;

namespace {

// The tarballs the next few packages of a list will download, asked for
// ahead of their turn (RegistryBackend::expect_downloads) so that their
// requests wait together instead of one after another.
class DownloadWindow {
 public:
  // `would_download` is asked once per package, and only for the first
  // package of a name (an earlier one's install changes what a later one
  // does: that one is left to its own turn).
  DownloadWindow(const registry::RegistryBackend& index, const std::vector<PackageAnswer>& answers,
                 const std::function<bool(std::size_t, const registry::ResolvedPackage&)>& would_download)
      : index_(index), answers_(answers), would_download_(would_download), wanted_(answers.size(), false) {}

  // Called before package `i` is looked at: the window moves on to it.
  void expect_from(std::size_t i) {
    const std::size_t end = std::min(answers_.size(), i + ahead_);
    if (end <= guessed_until_) return;
    for (; guessed_until_ < end; ++guessed_until_) {
      const std::size_t j = guessed_until_;
      if (!answers_[j]) continue;
      if (!seen_.insert(answers_[j]->name).second) continue;
      wanted_[j] = would_download_(j, *answers_[j]);
    }
    std::vector<registry::ResolvedPackage> expected;
    for (std::size_t j = i; j < end; ++j) {
      if (wanted_[j]) expected.push_back(*answers_[j]);
    }
    index_.expect_downloads(expected);
  }

 private:
  const registry::RegistryBackend& index_;
  const std::vector<PackageAnswer>& answers_;
  const std::function<bool(std::size_t, const registry::ResolvedPackage&)>& would_download_;
  std::vector<bool> wanted_;
  std::set<std::string> seen_;
  std::size_t guessed_until_ = 0;
  const std::size_t ahead_ = registry::requests_in_flight();
};

// The packages of the list handled in order; the batch is the caller's to
// commit. `stopped`: a package ended the run early.
base::Status handle_packages(const PackageList& list, std::vector<PackageAnswer>& answers,
                             const registry::RegistryBackend& index, output::TaskHandle& task,
                             package::InstallBatch& batch, bool& stopped) {
  DownloadWindow downloads(index, answers, list.would_download);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& package_name = list.queries[i].name;
    downloads.expect_from(i);
    // A package named twice is looked at again once the first is in place;
    // many large packages are put in place a part at a time.
    if (batch.must_commit_before(package_name)) {
      if (auto done = batch.commit(); !done) return done;
    }
    // A termination request that came while packages were put in place
    // starts no other, and the packages waiting for a commit stay out.
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    output::set_task_progress(task, list_percentage(i, answers.size()),
                              package::command_name_from_package(package_name).value_or(package_name));
    auto after = list.handle(i, std::move(answers[i]), task, batch);
    if (!after) return base::fail(after.error());
    if (*after == AfterPackage::Stop) {
      stopped = true;
      return {};
    }
  }
  return {};
}

// Where the request that failed first cut the answers short (the others
// of its batch were dropped): the first answer it left without one (its
// own, or one dropped), and its own.
struct Cut {
  std::size_t first;
  std::size_t failed;
};

std::optional<Cut> cut_by_failure(const std::vector<PackageAnswer>& answers) {
  bool dropped = false;
  std::optional<std::size_t> first;
  std::optional<std::size_t> failed;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) continue;
    if (http::is_dropped(answers[i].error().error())) {
      dropped = true;
      first = first.value_or(i);
    } else if (answers[i].error().kind() == registry::RegistryErrorKind::HttpError) {
      first = first.value_or(i);
      failed = failed.value_or(i);
    }
  }
  if (!dropped) return std::nullopt;
  return Cut{*first, failed.value_or(*first)};
}

}  // namespace

base::Result<fs::path> home_to_change() {
  auto home = home::home_dir();
  if (!home) return base::fail(home.error());
  if (auto locked = home::check_home_locked(*home)) return base::fail(locked->to_error());
  return std::move(*home);
}

base::Result<std::unique_ptr<registry::RegistryBackend>> open_package_index(
    const std::optional<fs::path>& from_offline, cli::RegistryArgs registry_args,
    const std::optional<config::ModifierConfig>& modifier) {
  if (from_offline) {
    auto offline = open_offline_source(*from_offline);
    if (!offline) return base::fail(base::Error::context(OFFLINE_SOURCE_CONTEXT, offline.error()));
    return offline;
  }
  return registry::select_package_index(std::move(registry_args.package_index_name), modifier);
}

base::Status run_package_list(const PackageList& list, const fs::path& home, const registry::RegistryBackend& index,
                              const platform::Platform& platform, const std::shared_ptr<output::Output>& output,
                              package::StoreRun& run) {
  if (auto begun = run.begin_changing(home); !begun) return begun;
  output::TaskHandle task = output::begin_task(output, list.task_name, list.task_title);

  // The questions go to the index together; the core's newest release, for
  // the notice at the end, is asked for with them.
  const bool notice = list.core_notice && !output->is_json();
  std::vector<registry::PackageQuery> queries = list.queries;
  if (notice) queries.push_back(core_update_query());
  std::vector<PackageAnswer> answers = index.find_package_versions(queries, platform);
  std::optional<PackageAnswer> core;
  if (notice) {
    core.emplace(std::move(answers.back()));
    answers.pop_back();
  }
  std::optional<base::Error> ended;
  if (auto cut = cut_by_failure(answers)) {
    ended = list.answer_failed(list.queries[cut->failed].name, answers[cut->failed].error());
    answers.resize(cut->first);
  }
  if (list.check_answers) {
    if (auto checked = list.check_answers(answers); !checked) return checked;
    if (ended) return base::fail(std::move(*ended));
  }

  package::InstallBatch batch(run, list.failure_verb);
  bool stopped = false;
  base::Status handled = handle_packages(list, answers, index, task, batch, stopped);
  if (auto done = batch.commit(); !done) return done;
  if (!handled || stopped) return handled;
  if (ended) return base::fail(std::move(*ended));

  output::set_task_progress_complete(task);
  task.finish();
  if (core) print_core_update_notice(*core, *output);
  return {};
}

}  // namespace tolvane::commands
