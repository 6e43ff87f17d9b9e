/*
 * Walks the numeric entries of /proc for a callback, and gathers the pids of kthreadd and its
 * children. The walk ends at the first stop, at the end of the listing or on a listing error. The
 * gathering has no way to report an error and returns an empty set instead, so a caller that
 * filters by it then leaves nothing out.
 */
#include "platform/proc_pids.hpp"

#include <dirent.h>

#include <cerrno>
#include <limits>

#include "platform/dir_stream.hpp"
#include "platform/proc_file.hpp"
#include "platform/proc_stat.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

Status for_each_proc_pid(const std::function<ProcVisit(int proc_fd, const char* name, std::uint32_t pid)>& visit) {
  const DirStream proc(::opendir("/proc"));
  if (!proc) return IoError::last();
  const int proc_fd = ::dirfd(proc.get());
  for (;;) {
    // Cleared in each round because visit may have left errno set, which would make the end of the
    // listing look like a failure.
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (!entry) {
      if (errno != 0) return IoError::last();
      return ok();
    }
    const auto pid = text::parse_decimal<std::uint32_t>(entry->d_name);
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) continue;
    if (visit(proc_fd, entry->d_name, *pid) == ProcVisit::stop) return ok();
  }
}

std::unordered_set<std::uint32_t> kernel_own_pids() {
  std::unordered_set<std::uint32_t> pids;
  const auto stat = read_proc_stat(2);
  if (!stat || !*stat || !(*stat)->is_kernel_thread() || (*stat)->comm != "kthreadd") return pids;
  const auto children = read_proc_file("/proc/2/task/2/children", 1 << 20);
  if (!children || !*children) return pids;
  std::string_view rest = **children;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.empty() || word == "\n") continue;
    const auto pid = text::parse_decimal<std::uint32_t>(word);
    // One malformed word discards the pids gathered so far, so a partial set is not returned.
    if (!pid) return {};
    pids.insert(*pid);
  }
  pids.insert(2);
  return pids;
}

}  // namespace velmora::platform
