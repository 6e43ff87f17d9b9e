#pragma once
// Members of a process group, from a scan of /proc/*/stat (Linux has no direct listing).

#include <sys/types.h>

#include <vector>

#include "error/result.hpp"
#include "platform/proc_stat.hpp"

namespace velmora::platform {

// Every process whose process group is `pgrp`, zombies included (their `state` tells them
// apart), sorted by pid. Processes that end during the scan are left out or listed as they
// were read: the list is a snapshot, not a proof. Fails when /proc cannot be listed or a
// record cannot be read for a reason other than the process ending. `pgrp` must be > 0.
Result<std::vector<ProcStat>> process_group_members(pid_t pgrp);

}  // namespace velmora::platform
