#pragma once
// The process directories /proc lists, for the readers that walk every process.

#include <cstdint>
#include <functional>

#include "error/result.hpp"

namespace velmora::platform {

enum class ProcVisit { next, stop };

// Calls `visit(proc_fd, name, pid)` for each directory of /proc named by a pid from 1 to 2^31 - 1,
// in /proc's order (ascending pid), until it answers stop. `proc_fd` is /proc's descriptor, for
// reads relative to it ("<name>/cmdline"), valid during the call. Fails with an I/O error when
// /proc cannot be opened or listed. Blocks on the listing and on what `visit` does.
[[nodiscard]] Status for_each_proc_pid(const std::function<ProcVisit(int proc_fd, const char* name, std::uint32_t pid)>& visit);

}  // namespace velmora::platform
