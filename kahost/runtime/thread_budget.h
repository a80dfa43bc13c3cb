// Fits TBB's worker count to the address space a process limit
// (RLIMIT_AS) leaves, so that a worker thread that cannot be made never
// ends the process: TBB throws that failure on a worker of its own, where
// nothing can catch it.
#pragma once

#include <cstddef>

namespace kahost {

// Lets TBB run only as many threads as fit in what the limit leaves once
// `reserveBytes` more are taken; called again whenever the use of address
// space changes. The bound holds for the rest of the process, as TBB may
// still make workers for work it was handed after a call returns. Without
// a finite limit it does nothing and TBB's own choice stands.
void fitThreadsToAddressSpace(std::size_t reserveBytes);

}  // namespace kahost
