#pragma once
// The process directories /proc lists, for the readers that walk every process.

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "error/result.hpp"

namespace velmora::platform {

enum class ProcVisit { next, stop };

// Calls `visit(proc_fd, name, pid)` for each directory of /proc named by a pid from 1 to 2^31 - 1,
// in /proc's order (ascending pid), until it answers stop. `proc_fd` is /proc's descriptor, for
// reads relative to it ("<name>/cmdline"), valid during the call. Fails with an I/O error when
// /proc cannot be opened or listed. Blocks on the listing and on what `visit` does.
[[nodiscard]] Status for_each_proc_pid(const std::function<ProcVisit(int proc_fd, const char* name, std::uint32_t pid)>& visit);

// The kernel's own processes: kthreadd (pid 2, a kernel thread of that name, where this /proc
// shows the host's kernel threads) and its children now, the kernel threads and the helper
// programs the kernel starts through it. None of them is a program a user started, holds a
// descriptor a user process gave it or has arguments of its own. Empty where pid 2 is another
// process (in a pid namespace of its own) or its children cannot be read. A reader that leaves
// these out of a walk of /proc reads them at its start: a process that takes the pid of one
// that ends meanwhile started during the walk, which a walk may or may not see.
std::unordered_set<std::uint32_t> kernel_own_pids();

}  // namespace velmora::platform
