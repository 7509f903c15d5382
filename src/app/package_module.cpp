#include "app/package_module.h"

#include "module/part.h"

namespace tolvane::app {

base::Result<const ModuleApi*> package_module() {
  auto table = module::module_part("package");
  if (!table) return base::fail(table.error());
  return static_cast<const ModuleApi*>(*table);
}

}  // namespace tolvane::app
