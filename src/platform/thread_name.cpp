/*
 * Cuts names to what the kernel keeps before setting them, since pthread_setname_np refuses a
 * longer name instead of shortening it.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include "text/text.hpp"

namespace velmora::platform {

std::string kernel_thread_name(std::string_view name) {
  if (const auto zero = name.find('\0'); zero != std::string_view::npos) name = name.substr(0, zero);
  if (name.size() <= thread_name_max_bytes) return std::string(name);
  // Steps back out of a split character: 14 ASCII bytes and a two-byte character make 16 bytes, 15
  // falls inside it, so 14 are kept.
  std::size_t cut = thread_name_max_bytes;
  while (cut > 0 && !text::is_char_boundary(name, cut)) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) noexcept {
  try {
    const std::string cut = kernel_thread_name(name);
    pthread_setname_np(pthread_self(), cut.c_str());
  } catch (...) {
    // Allocation failure: the thread keeps its inherited name.
  }
}

std::string current_thread_name() {
  char buffer[thread_name_max_bytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace velmora::platform
