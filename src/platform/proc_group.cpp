/*
 * Lists a process group by walking /proc and reading the stat record of each entry named by a
 * positive number, keeping those whose group matches. A process that ends before its record is
 * read is skipped; another read error ends the whole scan.
 */
#include "platform/proc_group.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/dir_stream.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

namespace {

std::optional<pid_t> pid_of_entry(std::string_view name) {
  const auto pid = text::parse_decimal<pid_t>(name);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

Result<std::vector<ProcStat>> process_group_members(pid_t pgrp) {
  if (pgrp <= 0) return IoError::custom(IoKind::invalid_input, "a process group id must be positive");
  DirStream dir(opendir("/proc"));
  if (!dir) return IoError::last();
  std::vector<ProcStat> members;
  for (;;) {
    // readdir returns null both at the end and on failure, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      break;
    }
    const auto pid = pid_of_entry(entry->d_name);
    if (!pid) continue;
    auto stat = TRY(read_proc_stat(*pid));
    if (stat && stat->pgrp == pgrp) members.push_back(std::move(*stat));
  }
  std::sort(members.begin(), members.end(), [](const ProcStat& a, const ProcStat& b) { return a.pid < b.pid; });
  return members;
}

}  // namespace velmora::platform
