#pragma once
// The dispatch branches of the four server-memory subcommands. `monitor-server-memory` and
// `inspect-server-memory-batch` write nothing of their own on success (the batch prints its
// lines itself); the inspection and the reset print one JSON document (indented with --pretty).

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_monitor_server_memory(const Commands& command);
// With all three target options the target's report, with none of them the whole store.
Status run_inspect_server_memory(const Commands& command);
Status run_inspect_server_memory_batch(const Commands& command);
Status run_reset_server_memory(const Commands& command);

}  // namespace velmora::cli
