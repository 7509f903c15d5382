// Replays a fuzz target's corpus without libFuzzer: every file of the folders
// (or the files) named on the command line goes through the target once, in
// name order. An input that crashes fails the run through the signal; one
// that takes longer than the time limit fails it through SIGALRM, so an input
// that regresses into a hang stops CI instead of holding it.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being replayed, for the alarm handler, which may only write.
char current_input[4096];

void on_alarm(int) {
  static const char prefix[] = "fuzz replay: time limit exceeded on ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, current_input, std::strlen(current_input));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(1);
}

int usage() {
  std::fprintf(stderr, "usage: fuzz-replay [--timeout SECONDS] [--memory-mib MIB] CORPUS_DIR_OR_FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned timeout = 10;
  unsigned long memory_mib = 0;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--timeout" || arg == "--memory-mib") && i + 1 < argc) {
      const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
      if (arg == "--timeout") {
        timeout = static_cast<unsigned>(value);
      } else {
        memory_mib = value;
      }
    } else if (arg.starts_with("--")) {
      return usage();
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(arg);
    }
  }
  if (inputs.empty()) return usage();
  std::sort(inputs.begin(), inputs.end());

  // An input that makes a reader allocate without bound fails at the limit
  // instead of taking the machine's memory. The address sanitizer reserves
  // far more address space than it uses, so it keeps its own limits.
#if !defined(__SANITIZE_ADDRESS__)
  if (memory_mib != 0) {
    const rlim_t bytes = static_cast<rlim_t>(memory_mib) << 20;
    const struct rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
  }
#else
  (void)memory_mib;
#endif
  struct sigaction action{};
  action.sa_handler = on_alarm;
  ::sigaction(SIGALRM, &action, nullptr);

  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", input.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::snprintf(current_input, sizeof current_input, "%s", input.c_str());
    std::fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
    ::alarm(timeout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ::alarm(0);
  }
  std::fprintf(stderr, "fuzz replay: %zu inputs replayed\n", inputs.size());
  return 0;
}
