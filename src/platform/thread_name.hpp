#pragma once
// Naming the calling thread. Linux keeps at most 15 bytes of a thread name, so longer
// names are cut there (at a UTF-8 character boundary); the cut name is what `ps` and
// /proc/<pid>/task/<tid>/comm show.

#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr std::size_t thread_name_max_bytes = 15;

// The name as the kernel will keep it: at most 15 bytes, no interior zero byte.
std::string kernel_thread_name(std::string_view name);

// Names the calling thread; failures are ignored (a name is a diagnostic aid only).
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's current name, empty when it cannot be read.
std::string current_thread_name();

}  // namespace velmora::platform
