// Drives the output side from the command line, for end-to-end tests:
//
//   tolvane-output-driver [--json] [--json-pretty] [--skip-overhead] ACTION...
//
// Actions run in order:
//   begin NAME DESCRIPTION   start a task below the others (the current task)
//   progress PERCENT TEXT    set_task_progress
//   verb PERCENT VERB OBJECT set_task_progress with a verb line (the verb
//                            green where colours are on for standard output)
//   percent PERCENT          the reporter's set_progress (percentage only)
//   update JSON              update_task with a progress record given as JSON
//   spin COUNT MS            COUNT progress updates spread over MS milliseconds
//   finish MESSAGE           finish_task with the message (may be empty)
//   complete                 complete_task
//   fail CODE DESCRIPTION    a failed "task_end" (JSON modes) / finished bar
//   drop                     discard the current task (unfinished: drawn at 100)
//   println TEXT             println_above_progress with the current bar
//   verbln VERB OBJECT       println_above_progress of a verb line
//   warn TEXT                print_warning with the current bar
//   text TEXT                write_text
//   info JSON                an "info" message with the JSON value
//   record JSON              another record (members kept in their order)
//   kinds                    one sample message of each of the seven kinds
//   flood THREADS COUNT      THREADS threads each writing COUNT info messages
//   sleep MS                 pause
//   sha256 PATH              the package module's sha256_file_hex
//   mode                     "text", "json" or "hidden" on standard output
//   table MODE               a sample table (plain, auto or forced) on
//                            standard output

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/stdout.h"
#include "app/package_module.h"
#include "output/json_protocol.h"
#include "output/output.h"
#include "output/table.h"
#include "output/task.h"

using namespace tolvane;
using namespace tolvane::output;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "driver: %s\n", why.c_str());
  std::exit(64);
}

Progress progress_from_json(const Json& j) {
  Progress p;
  if (j.contains("progressPercentage")) p.progress_percentage = j["progressPercentage"].get<std::uint32_t>();
  if (j.contains("name")) p.name = j["name"].get<std::string>();
  if (j.contains("description")) p.description = j["description"].get<std::string>();
  if (j.contains("step")) p.step = j["step"].get<std::uint32_t>();
  if (j.contains("amountOfSteps")) p.amount_of_steps = j["amountOfSteps"].get<std::uint32_t>();
  if (j.contains("state")) p.state = j["state"].get<std::string>();
  if (j.contains("extra")) p.extra = j["extra"];
  return p;
}

void write_kinds(const JsonWriter& w) {
  const Task task{"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f", "Uninstall packages", "uninstall_packages", {}};
  Progress full;
  full.progress_percentage = 100;
  const Batch batch{"7", {}};
  write_output_message(w, OutputMessage{TaskBegin{task}});
  write_output_message(w, OutputMessage{TaskProgress{task, full}});
  write_output_message(w, OutputMessage{TaskEnd{task, {}, TaskResult::Success, {}, {}}});
  write_output_message(w, OutputMessage{Info{Json{{"commands", Json::array()}}}});
  write_output_message(w, OutputMessage{Log{{"INFO", "Unpacking", "2026-01-15T09:30:00.123Z"}}});
  write_output_message(w, OutputMessage{BatchBegin{batch}});
  write_output_message(w, OutputMessage{BatchEnd{batch, {}, TaskResult::Fail, TaskError{3, "Failed to uninstall"}}});
}

}  // namespace

int main(int argc, char** argv) {
  // As the real program: a closed pipe is an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);

  OutputFlags flags;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      flags.json_output = true;
    } else if (a == "--json-pretty") {
      flags.json_pretty_output = true;
    } else if (a == "--skip-overhead") {
      flags.skip_overhead = true;
    } else {
      break;
    }
  }
  auto output = Output::create(flags);
  // Tasks started so far; the last one is the current task.
  std::vector<TaskHandle> tasks;

  auto arg = [&](const char* what) -> std::string {
    if (i >= argc) usage(std::string("missing ") + what);
    return argv[i++];
  };
  auto current = [&]() -> TaskHandle& {
    if (tasks.empty()) usage("no current task");
    return tasks.back();
  };
  auto bar = [&]() -> const ProgressBar* { return tasks.empty() ? nullptr : &tasks.back().bar(); };

  while (i < argc) {
    const std::string action = argv[i++];
    if (action == "begin") {
      std::string name = arg("name");
      std::string description = arg("description");
      tasks.push_back(begin_task(output, name, description));
    } else if (action == "progress") {
      const auto percent = static_cast<std::uint32_t>(std::stoul(arg("percent")));
      set_task_progress(current(), percent, arg("text"));
    } else if (action == "verb") {
      const auto percent = static_cast<std::uint32_t>(std::stoul(arg("percent")));
      const std::string verb = arg("verb");
      set_task_progress(current(), percent, verb_line(verb, arg("object")));
    } else if (action == "percent") {
      current().set_progress(static_cast<std::uint32_t>(std::stoul(arg("percent"))));
    } else if (action == "update") {
      update_task(current(), progress_from_json(Json::parse(arg("json"))));
    } else if (action == "spin") {
      const int count = std::stoi(arg("count"));
      const int ms = std::stoi(arg("ms"));
      const auto step = std::chrono::microseconds(ms * 1000LL / std::max(count, 1));
      for (int k = 0; k < count; ++k) {
        current().set_progress(static_cast<std::uint32_t>(k % 100));
        std::this_thread::sleep_for(step);
      }
    } else if (action == "finish") {
      finish_task(current(), arg("message"));
    } else if (action == "complete") {
      complete_task(current());
    } else if (action == "fail") {
      const auto code = static_cast<std::uint32_t>(std::stoul(arg("code")));
      std::string description = arg("description");
      TaskHandle& t = current();
      if (const JsonWriter* w = output->json_writer()) {
        write_output_message(*w, OutputMessage{TaskEnd{t.task(), description, TaskResult::Fail,
                                                       TaskError{code, description}, {}}});
        // Ended: discarding it now writes nothing more.
        tasks.pop_back();
      } else {
        finish_task(t, description);
      }
    } else if (action == "drop") {
      if (!tasks.empty()) tasks.pop_back();
    } else if (action == "println") {
      println_above_progress(*output, bar(), arg("text"));
    } else if (action == "verbln") {
      const std::string verb = arg("verb");
      println_above_progress(*output, bar(), verb_line(verb, arg("object")));
    } else if (action == "warn") {
      print_warning(*output, bar(), arg("text"));
    } else if (action == "text") {
      write_text(*output, arg("text"));
    } else if (action == "info" || action == "record") {
      const bool info = action == "info";
      std::string text = arg("json");
      const JsonWriter* w = output->json_writer();
      if (w == nullptr) usage(action + " needs a JSON mode");
      if (info) {
        write_output_message(*w, OutputMessage{Info{Json::parse(text)}});
      } else {
        write_output_message(*w, OrderedJson::parse(text));
      }
    } else if (action == "kinds") {
      const JsonWriter* w = output->json_writer();
      if (w == nullptr) usage("kinds needs a JSON mode");
      write_kinds(*w);
    } else if (action == "flood") {
      const int threads = std::stoi(arg("threads"));
      const int count = std::stoi(arg("count"));
      const JsonWriter* w = output->json_writer();
      if (w == nullptr) usage("flood needs a JSON mode");
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([w, t, count] {
          // Long, varied payloads make torn writes show.
          for (int k = 0; k < count; ++k) {
            Json data{{"thread", t}, {"seq", k}, {"fill", std::string(static_cast<std::size_t>(100 + (k * 37) % 3000), 'a' + t)}};
            write_output_message(*w, OutputMessage{Info{std::move(data)}});
          }
        });
      }
      for (auto& th : pool) th.join();
    } else if (action == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg("ms"))));
    } else if (action == "sha256") {
      std::string path = arg("path");
      auto api = app::package_module();
      if (!api) {
        std::fprintf(stderr, "Error: %s\n", api.error().message().c_str());
        for (const auto& c : api.error().cause_messages()) std::fprintf(stderr, "    %s\n", c.c_str());
        return 1;
      }
      auto hex = (*api)->sha256_file_hex(path);
      if (!hex) {
        std::fprintf(stderr, "Error: %s\n", hex.error().message().c_str());
        return 1;
      }
      base::print_line_or_die(*hex);
    } else if (action == "mode") {
      const char* m = output->is_json() ? "json" : (output->progress_display()->is_hidden() ? "hidden" : "text");
      base::print_line_or_die(m);
    } else if (action == "table") {
      const std::string mode = arg("mode");
      Table table(mode == "forced" ? TableStyleMode::Forced
                  : mode == "auto" ? TableStyleMode::Auto
                                   : TableStyleMode::Plain);
      table.add_column("Command", {"widget", "größe"}).add_column("Version", {"2.1.0", "10.4.1"});
      if (auto st = base::StdoutWriter::instance().write(table_display(table)); !st) return 1;
    } else {
      usage("unknown action " + action);
    }
  }
  return 0;
}
