#include "package/notices.h"

#include <utility>

#include "logging/event.h"
#include "package/store_paths.h"

namespace tolvane::package {

namespace {
StoreNoticeSinks* current = nullptr;
}  // namespace

StoreNotices::StoreNotices(StoreNoticeSinks sinks) { current = new StoreNoticeSinks(std::move(sinks)); }

StoreNotices::~StoreNotices() {
  delete current;
  current = nullptr;
}

void store_warning(std::string_view text) {
  TV_LOG_WARN(REMOVE_LOG_TARGET, "{}", text);
  if (current != nullptr && current->warning) current->warning(text);
}

void store_waiting(std::string_view text) {
  TV_LOG_INFO(INSTALL_LOG_TARGET, "{}", text);
  if (current != nullptr && current->waiting) current->waiting(text);
}

}  // namespace tolvane::package
