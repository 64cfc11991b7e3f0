// Counts the heap allocations made on the calling thread (global operator new is replaced
// in the self-check executable), so allocation promises can be checked.
#pragma once

#include <cstddef>

namespace tavrik_wsbridge::checks {
std::size_t allocations_on_this_thread() noexcept;
}
