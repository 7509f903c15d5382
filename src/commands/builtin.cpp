#include "commands/builtin.h"

#include <fmt/format.h>

#include "commands/config_command.h"
#include "commands/install.h"
#include "commands/list.h"
#include "commands/prepare_offline.h"
#include "commands/search.h"
#include "commands/self_upgrade.h"
#include "commands/uninstall.h"
#include "commands/upgrade.h"
#include "logging/format.h"
#include "output/visible_text.h"
#include "package/notices.h"
#include "package/store_transaction.h"

namespace tolvane::commands {

namespace {

// A line on standard error in text mode, above the bars where they show.
void print_on_stderr(const output::Output& output, const output::StyledText& line) {
  output::ProgressDisplay* display = output.progress_display();
  if (display == nullptr) return;
  if (!display->is_hidden()) {
    (void)display->println(line);
    return;
  }
  (void)display->write_locked(output::visible_text(line.bytes(), output::LineBreaks::Keep) + "\n");
}

// Where the store's notices go: in text mode on standard error (the user
// must see them even when the bars are hidden); in the JSON modes a wait
// is a "log" message, warnings follow the rule of the package commands'
// warnings and are left out.
package::StoreNoticeSinks notice_sinks(const std::shared_ptr<output::Output>& output) {
  package::StoreNoticeSinks sinks;
  sinks.warning = [output](std::string_view text) {
    output::StyledText line;
    line.append("Warning: ").append(text);
    print_on_stderr(*output, line);
  };
  sinks.waiting = [output](std::string_view text) {
    if (const output::JsonWriter* writer = output->json_writer()) {
      output::write_output_message(
          *writer, output::OutputMessage{output::Log{output::LogMessage{
                       "INFO", std::string(text), logging::format_log_time(logging::now_micros()).value_or("")}}});
      return;
    }
    output::StyledText line;
    line.append(text);
    print_on_stderr(*output, line);
  };
  return sinks;
}

}  // namespace

base::Status run_builtin_command(const cli::BuiltinCommand& command,
                                 const std::optional<config::ModifierConfig>& modifier,
                                 const std::shared_ptr<output::Output>& output) {
  // A command that changes many packages reads who owns what once, not once
  // per package.
  const package::StoreSession session;
  const package::StoreNotices notices(notice_sinks(output));
  return std::visit(
      [&](const auto& opts) -> base::Status {
        using T = std::decay_t<decltype(opts)>;
        if constexpr (std::is_same_v<T, cli::ConfigOpts>) {
          return config_command(opts, *output);
        } else if constexpr (std::is_same_v<T, cli::InstallOpts>) {
          return install_command(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::UpgradeOpts>) {
          return upgrade_packages(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::UninstallOpts>) {
          return uninstall_packages(opts, output);
        } else if constexpr (std::is_same_v<T, cli::PrepareOfflineSourceOpts>) {
          return prepare_offline_source(opts, modifier, output);
        } else if constexpr (std::is_same_v<T, cli::SearchOpts>) {
          return search_commands(opts, modifier, *output);
        } else if constexpr (std::is_same_v<T, cli::ListOpts>) {
          return list_commands(opts, modifier, *output);
        } else if constexpr (std::is_same_v<T, cli::SelfUpgradeOpts>) {
          return self_upgrade(opts, modifier, output);
        } else {
          // Installed commands never reach the module: the core launches them.
          return base::fail("Installed commands are launched by the core");
        }
      },
      command);
}

}  // namespace tolvane::commands
