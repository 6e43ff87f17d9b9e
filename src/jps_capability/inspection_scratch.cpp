/*
 * Lends one thread-local buffer to one borrower at a time, so no locking is needed. Memory is
 * allocated at the first borrow inside a scope, not on entering it.
 */
#include "jps_capability/inspection_scratch.hpp"

namespace velmora::headless_jps::inspection_scratch::detail {
namespace {

struct ThreadScratch {
  bool inside_scope = false;
  bool in_use = false;
  std::vector<std::uint8_t> buffer;  // empty or exactly MAX_BYTES long
};

thread_local ThreadScratch scratch;

}  // namespace

std::vector<std::uint8_t>* acquire_shared() {
  if (!scratch.inside_scope || scratch.in_use) return nullptr;
  if (scratch.buffer.empty()) scratch.buffer.assign(MAX_BYTES, 0);
  scratch.in_use = true;
  return &scratch.buffer;
}

void release_shared() { scratch.in_use = false; }

// The previous flag goes back to the caller, who must hand it to leave_scope so that nested scopes
// unwind correctly.
bool enter_scope() { return std::exchange(scratch.inside_scope, true); }

void leave_scope(bool was_inside) {
  scratch.inside_scope = was_inside;
  // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
  if (!was_inside) std::vector<std::uint8_t>().swap(scratch.buffer);
}

bool holds_memory() { return scratch.buffer.capacity() != 0; }

}  // namespace velmora::headless_jps::inspection_scratch::detail
