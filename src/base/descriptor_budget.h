#pragma once

// How a run shares out the descriptors it may hold at once: the soft
// RLIMIT_NOFILE of the process, read once. A run holds
//   for its whole length: the standard streams, the log file, the run's
//     lock, the store's lock, the HTTP client's wake-up pair;
//   for a moment: the file being unpacked or staged and its source, a
//     folder being walked or made, a certificate being read, a module
//     library being loaded;
//   during a commit: one lock per package folder of the commit;
//   per request slot (`DESCRIPTORS_PER_REQUEST_SLOT` at most): the
//     request's connection, one begun ahead of its turn, one kept open for
//     a later request, and, while a host name is resolved, the resolver's
//     pair and what it reads;
//   per sync helper: the one file it forces to the disk.
// The first two are `RESERVED_DESCRIPTORS`. The others share what is left:
// three eighths of it for request slots, a sixteenth for sync helpers (one
// of each at least), and what these leave, up to half, for folder locks
// (one at least), so that all of them together stay within the limit. A
// low limit shrinks the commits and the concurrency before anything fails;
// below the reserve and one of each nothing shrinks further, and what
// cannot be opened fails as that.

#include <cstddef>
#include <cstdint>

namespace tolvane::base {

// What a run needs besides its folder locks, request slots and sync
// helpers, with room to spare.
inline constexpr std::uint64_t RESERVED_DESCRIPTORS = 16;
// What one request slot may hold at once.
inline constexpr std::uint64_t DESCRIPTORS_PER_REQUEST_SLOT = 6;

struct DescriptorShares {
  // Package folders one commit may hold locked at once (at least one).
  std::size_t folder_locks;
  // Requests a run may have on the wire at once, each counted with the
  // transfer begun ahead and the connection kept for it (at least one;
  // callers keep their own smaller maximum).
  std::size_t request_slots;
  // Files a run may force to the disk side by side (at least one).
  std::size_t sync_helpers;
};

// The shares under a limit of `limit` descriptors.
DescriptorShares descriptor_shares(std::uint64_t limit);

// The process's soft limit of descriptors, read on the first call; no
// limit (or none to be read) reads as a limit far above any share's need.
std::uint64_t descriptor_limit();

// `descriptor_shares(descriptor_limit())`.
const DescriptorShares& run_descriptor_shares();

// The error (EMFILE, ENFILE) that opening a descriptor meets right now, or
// 0 when one can be opened. Tells a library's failure that hid its cause
// (a certificate it could not read and took for missing) from one that did
// not: asked at the moment of the failure, before anything is closed.
int descriptors_ran_out();

}  // namespace tolvane::base
