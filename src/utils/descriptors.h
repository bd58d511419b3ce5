// How many descriptors (files, sockets) the process may hold.
//
// POSIX hosts cap them per process, and hand out the lowest free number
// first: a socket numbered N means every lower number is taken. The servers
// use both facts to keep a reserve for the program's own work (log files,
// admin exchanges, health checks). Windows sets no such cap on sockets, so
// there is no reserve to keep.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvex::utils {

// The most descriptors the process may hold, when the host caps them.
std::optional<uint64_t> DescriptorLimit();

// How many descriptors the servers leave to the rest of the program, out of
// `limit`.
uint64_t DescriptorReserve(uint64_t limit);

// Whether a descriptor numbered `handle`, just handed out, leaves fewer than
// the reserve free. Always false where the host sets no cap.
bool IntoDescriptorReserve(uint64_t handle);

// A copy of descriptor `handle` under the lowest free number, when that
// number lies outside the reserve; the caller then closes `handle`. None
// otherwise, and always none where the host sets no cap.
std::optional<uint64_t> CopyOutOfReserve(uint64_t handle);
// Closes a descriptor that CopyOutOfReserve made and nothing took over.
void CloseDescriptor(uint64_t handle);

}  // namespace tarvex::utils
