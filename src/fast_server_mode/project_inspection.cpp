#include "fast_server_mode/project_inspection.hpp"

#include "json/fields.hpp"

namespace velmora::fast_server_mode_project {

namespace {

using Component = FastServerModeProjectComponentReport;

// clang-format off
constexpr auto kComponentFields = json::record<Component>("struct FastServerModeProjectComponentReport",
    json::required("id", &Component::id),
    json::required("title", &Component::title),
    json::required("effect", &Component::effect),
    json::required("scope", &Component::scope),
    json::required("status", &Component::status),
    json::required("active", &Component::active),
    json::required("managed", &Component::managed),
    json::optional("warning", &Component::warning),
    json::required("relative_paths", &Component::relative_paths));
// clang-format on

}  // namespace

Result<FastServerModeProjectReport> inspect_fast_server_mode_project(const std::filesystem::path&,
                                                                     const std::optional<std::string>&) {
  return VelmoraError::message("Fast Server Mode project recipe inspection is not available in this build");
}

Result<std::vector<FastServerModeEnvironmentOverride>> inspect_fast_server_mode_environment_overrides(
    const std::filesystem::path&, std::string_view) {
  return VelmoraError::message("Fast Server Mode environment override inspection is not available in this build");
}

nlohmann::ordered_json to_json(const FastServerModeProjectComponentReport& component) {
  return kComponentFields.write(component);
}

Result<FastServerModeProjectComponentReport> read_fast_server_mode_project_component_report(const json::Value& value) {
  return kComponentFields.read(value);
}

}  // namespace velmora::fast_server_mode_project
