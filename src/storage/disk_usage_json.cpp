/*
 * Converts disk usage figures to and from JSON through one constant field table, so both
 * directions share the same keys and a new struct member needs an entry there to be written or
 * read.
 */
#include "storage/disk_usage_json.hpp"

#include "json/fields.hpp"

namespace velmora::storage {

namespace {

// clang-format off
constexpr auto kFields = json::record<ProjectDiskUsage>("struct ProjectDiskUsage",
    json::required("used_bytes", &ProjectDiskUsage::used_bytes),
    json::required("total_bytes", &ProjectDiskUsage::total_bytes),
    json::required("available_bytes", &ProjectDiskUsage::available_bytes),
    json::required("used_percent", &ProjectDiskUsage::used_percent));
// clang-format on

}  // namespace

nlohmann::ordered_json to_json(const ProjectDiskUsage& usage) { return kFields.write(usage); }

Result<ProjectDiskUsage> read_project_disk_usage(const json::Value& value) { return kFields.read(value); }

}  // namespace velmora::storage
