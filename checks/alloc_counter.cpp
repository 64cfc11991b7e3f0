#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

// Replacements must pair malloc with free; GCC cannot see that they are the replacements.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local std::size_t allocation_count = 0;
}

namespace tavrik_wsbridge::checks {
std::size_t allocations_on_this_thread() noexcept {
  return allocation_count;
}
}  // namespace tavrik_wsbridge::checks

void* operator new(std::size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
