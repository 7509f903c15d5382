#pragma once

// How an area's functions reach its part's table (module/part.h), for the
// area's front: the one definition of the area's functions, which calls the
// implementation through the table. tolvane_module_part compiles the front
// twice: for the package module with TOLVANE_PART (the part's name), where
// the table comes from the part's library opened on first use; for every
// other consumer (unit tests) with TOLVANE_PART_LINKED and
// TOLVANE_PART_ENTRY, where the implementation and its entry point are
// linked in.

#include <utility>

#include "base/error.h"
#include "module/part.h"

#if defined(TOLVANE_PART_LINKED)
extern "C" const void* TOLVANE_PART_ENTRY();
#endif

namespace tolvane::module {

// The part's table.
template <typename Table>
base::Result<const Table*> part_table() {
#if defined(TOLVANE_PART_LINKED)
  return static_cast<const Table*>(TOLVANE_PART_ENTRY());
#else
  auto table = module_part(TOLVANE_PART);
  if (!table) return base::fail(table.error());
  return static_cast<const Table*>(*table);
#endif
}

namespace detail {
template <typename Member>
struct TableOf;
template <typename Table, typename Function>
struct TableOf<Function Table::*> {
  using type = Table;
};
}  // namespace detail

// Calls the table's function `member`; when the part's library cannot be
// opened, that error is the call's failure (a `base::Result`).
template <auto member, typename... Args>
auto call_part(Args&&... args) {
  using Table = typename detail::TableOf<decltype(member)>::type;
  auto table = part_table<Table>();
  using Return = decltype(((*table)->*member)(std::forward<Args>(args)...));
  if (!table) return Return(base::fail(table.error()));
  return ((*table)->*member)(std::forward<Args>(args)...);
}

}  // namespace tolvane::module
