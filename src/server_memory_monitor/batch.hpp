#pragma once
// `inspect-server-memory-batch`: the target inspection of up to 32 servers in one run, all
// against one shared process observation, each inspection on the blocking pool. One compact
// JSON line per target as soon as it is ready ("server_memory_inspection_batch_entry.v1"), in
// the order the targets finish; a target whose inspection fails has a null report.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "server_memory_monitor/inspection.hpp"

namespace velmora::server_memory_monitor::batch {

inline constexpr std::size_t kMaxInputBytes = 65'536;
inline constexpr std::size_t kMaxTargets = 32;
inline constexpr std::string_view kEntrySchemaVersion = "server_memory_inspection_batch_entry.v1";

struct Entry {
  std::string_view schema_version = kEntrySchemaVersion;
  std::size_t index = 0;
  std::optional<ServerMemoryTargetInspectionReport> report;
};

void to_json(nlohmann::ordered_json& out, const Entry& entry);

// A JSON array of 1 to 32 targets, each an object of exactly `project_root`, `application_name`
// and `environment` (strings) or an array of the three. Fails with "server-memory batch
// exceeds input limit" over 65,536 bytes, the JSON reader's message, or "server-memory batch
// requires 1..32 targets".
Result<std::vector<ServerMemoryTargetInspectionRequest>> targets(std::string_view text);

// Inspects every target and writes each entry line to `output_fd` as it is ready. Fails with
// the targets' failure before any target runs, with "server-memory target failed" when a
// target's task itself ends abnormally, or with the I/O error of a failed write.
Status run(std::string_view targets_json, int output_fd);

}  // namespace velmora::server_memory_monitor::batch
