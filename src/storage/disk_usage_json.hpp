#pragma once
// ProjectDiskUsage as JSON: the four keys in field order, all always written and all required
// on reading (unknown keys skipped).

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "json/value.hpp"
#include "storage/disk_usage.hpp"

namespace velmora::storage {

nlohmann::ordered_json to_json(const ProjectDiskUsage& usage);
Result<ProjectDiskUsage> read_project_disk_usage(const json::Value& value);

}  // namespace velmora::storage
