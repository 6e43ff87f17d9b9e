#pragma once
// A per-thread working buffer that bounded archive reads and fingerprint streams borrow while an
// inspection scope is open on their thread, so one observation's many reads share one allocation.
// Outside a scope, or when an outer call on the same thread holds the buffer, each borrow gets a
// zero-filled buffer of its own. The shared buffer is zeroed only when allocated: a body must write
// every byte it reads. The outermost scope frees it when it ends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velmora::headless_jps::inspection_scratch {

inline constexpr std::size_t MAX_BYTES = 196'605;  // three times 65,535

namespace detail {
// The calling thread's shared buffer, or nullptr when none may be lent (no scope, or in use).
std::vector<std::uint8_t>* acquire_shared();
void release_shared();
bool enter_scope();  // returns the flag before entering
void leave_scope(bool was_inside);
// Whether the calling thread currently holds scratch memory (for tests of the release rule).
bool holds_memory();
}  // namespace detail

// Runs body on a byte span of exactly `length` bytes and returns body's result.
template <class Body>
decltype(auto) with_buffer(std::size_t length, Body&& body) {
  if (!(length <= MAX_BYTES)) {
    // A caller passing more is our own bug; no input reaches this.
    __builtin_printf("assertion failed: length <= MAX_BYTES\n");
    __builtin_abort();
  }
  if (std::vector<std::uint8_t>* shared = detail::acquire_shared()) {
    struct Release {
      ~Release() { detail::release_shared(); }
    } release;
    return std::forward<Body>(body)(std::span<std::uint8_t>(shared->data(), length));
  }
  std::vector<std::uint8_t> own(length, 0);
  return std::forward<Body>(body)(std::span<std::uint8_t>(own.data(), length));
}

// Runs body inside an inspection scope; scopes nest and only the outermost releases the buffer.
template <class Body>
decltype(auto) scoped(Body&& body) {
  struct Leave {
    bool was_inside;
    ~Leave() { detail::leave_scope(was_inside); }
  } leave{detail::enter_scope()};
  return std::forward<Body>(body)();
}

}  // namespace velmora::headless_jps::inspection_scratch
