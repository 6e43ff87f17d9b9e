#pragma once
// One listing of the machine's processes with `ps`, each classified as an IntelliJ-family process
// of one project (Studio, IntelliJ, a JPS builder) or left out. The listing is bounded: 16 MiB per
// stream and a deadline of 10 seconds, after which `ps` is killed and the listing fails. Blocks on
// the listing and on the native Studio probe of each candidate.

#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "ide/process_classification.hpp"

namespace velmora::ide {

// The snapshots in `ps` output order; a failed or timed-out `ps` is the error, a non-zero exit
// CommandFailed ("/bin/ps", status, standard error).
Result<std::vector<IdeProcessSnapshot>> discover_processes(const IdeProcessQuery& query);
Result<std::vector<IdeProcessSnapshot>> discover_processes(const IdeProcessQuery& query,
                                                           const native_studio::Probe& probe);

// The (pid, command line) rows of a `pid=,args=` listing; malformed lines are skipped.
std::vector<std::pair<std::uint32_t, std::string>> parse_process_listing(std::string_view listing);

}  // namespace velmora::ide
