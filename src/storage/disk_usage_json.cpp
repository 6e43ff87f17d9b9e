#include "storage/disk_usage_json.hpp"

#include <nlohmann/json.hpp>

#include "json/decode.hpp"

namespace velmora::storage {

nlohmann::ordered_json to_json(const ProjectDiskUsage& usage) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["used_bytes"] = usage.used_bytes;
  out["total_bytes"] = usage.total_bytes;
  out["available_bytes"] = usage.available_bytes;
  out["used_percent"] = usage.used_percent;
  return out;
}

Result<ProjectDiskUsage> read_project_disk_usage(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct ProjectDiskUsage"));
  ProjectDiskUsage usage;
  usage.used_bytes = TRY(object.required("used_bytes", json::read_u64));
  usage.total_bytes = TRY(object.required("total_bytes", json::read_u64));
  usage.available_bytes = TRY(object.required("available_bytes", json::read_u64));
  usage.used_percent = TRY(object.required("used_percent", json::read_u32));
  return usage;
}

}  // namespace velmora::storage
