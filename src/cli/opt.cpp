/*
 * Maps log levels and outputs to fixed lower-case words; a level value outside the enumerators
 * falls out of the switch and gives "info".
 */
#include "cli/opt.h"

namespace tolvane::cli {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "off";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "info";
}

std::string_view log_output_name(LogOutput output) {
  return output == LogOutput::File ? "file" : "stdout";
}

}  // namespace tolvane::cli
