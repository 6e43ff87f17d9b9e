#include "platform/proc_pids.hpp"

#include <dirent.h>

#include <cerrno>
#include <limits>

#include "platform/dir_stream.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

Status for_each_proc_pid(const std::function<ProcVisit(int proc_fd, const char* name, std::uint32_t pid)>& visit) {
  const DirStream proc(::opendir("/proc"));
  if (!proc) return IoError::last();
  const int proc_fd = ::dirfd(proc.get());
  for (;;) {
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

}  // namespace velmora::platform
