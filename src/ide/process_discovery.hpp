#pragma once
// One listing of the machine's processes, each classified as an IntelliJ-family process of one
// project (Studio, IntelliJ, a JPS builder) or left out. The listing is "ps -axo pid=,args=" read
// from /proc (platform/process_listing): the rows and lines `ps` gives, without the `ps` child that
// took most of each `monitor-ide` cycle's time. A process whose line /proc cannot give as `ps`
// shows it is asked of "/bin/ps -p" in a UTF-8 locale (bounded: 16 MiB per stream and 10 seconds,
// after which `ps` is killed and the listing fails). The command lines together are bounded at
// 16 MiB. Blocks on the listing and on the native Studio probe of each candidate.

#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "ide/process_classification.hpp"

namespace velmora::ide {

// The snapshots in `ps` output order (ascending pid); an unreadable /proc, too large a listing or
// a failed or timed-out `ps` is the error, a `ps` exit other than 0 (or 1 with nothing on its
// standard error: every process asked for has ended) CommandFailed ("/bin/ps", status, standard
// error).
Result<std::vector<IdeProcessSnapshot>> discover_processes(const IdeProcessQuery& query);
Result<std::vector<IdeProcessSnapshot>> discover_processes(const IdeProcessQuery& query,
                                                           const native_studio::Probe& probe);

// The (pid, command line) rows of a `pid=,args=` listing; malformed lines are skipped.
std::vector<std::pair<std::uint32_t, std::string>> parse_process_listing(std::string_view listing);

}  // namespace velmora::ide
