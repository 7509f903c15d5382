/*
 * Each notice is logged first, then handed to its sink if one is set, since calling an empty
 * std::function would throw.
 */
#include "package/notices.h"

#include "logging/event.h"
#include "package/store_paths.h"

namespace tolvane::package {

void StoreNotices::warning(std::string_view text) const {
  TV_LOG_WARN(REMOVE_LOG_TARGET, "{}", text);
  if (sinks_.warning) sinks_.warning(text);
}

void StoreNotices::waiting(std::string_view text) const {
  TV_LOG_INFO(INSTALL_LOG_TARGET, "{}", text);
  if (sinks_.waiting) sinks_.waiting(text);
}

}  // namespace tolvane::package
