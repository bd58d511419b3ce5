// Giving freed memory back to the system.
//
// The allocator keeps memory that the program has freed for its own reuse.
// After a burst (a thousand tunnels that opened and closed) the process would
// stay at its peak size for good; `ReleaseFreeMemory` hands what is free
// back. It may take a few milliseconds and locks the allocator meanwhile, so
// it runs off the threads that move data.
#pragma once

namespace tarvex::utils {

void ReleaseFreeMemory();

}  // namespace tarvex::utils
