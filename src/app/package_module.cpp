#include "app/package_module.h"

#include <malloc.h>

#include "module/part.h"

namespace tolvane::app {

namespace {

// The most freed heap memory the process keeps instead of giving it back to
// the kernel at each free; what is kept goes at exit.
constexpr int KEPT_HEAP_BYTES = 64 << 20;

// Tuned once, when the run first needs the package module: a run that only
// launches a command never gets here and keeps the allocator's defaults. A
// run that fetches packages makes and drops buffers of a few hundred
// kilobytes (download read-ahead, hashers) for every package; given back and
// taken again each time, the heap's top is trimmed per package, and every
// trim of a process with several threads flushes the TLB of each processor
// they ran on, which cost a fifth of an upgrade's CPU time.
void keep_freed_heap() {
  // Blocks up to a few megabytes come from the heap too (not from mappings
  // of their own, each unmapped at its free, a flush as well).
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, KEPT_HEAP_BYTES);
}

}  // namespace

base::Result<const ModuleApi*> package_module() {
  static const bool heap_kept = (keep_freed_heap(), true);
  (void)heap_kept;
  auto table = module::module_part("package");
  if (!table) return base::fail(table.error());
  return static_cast<const ModuleApi*>(*table);
}

}  // namespace tolvane::app
