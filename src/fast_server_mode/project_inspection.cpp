#include "fast_server_mode/project_inspection.hpp"

#include <nlohmann/json.hpp>

#include "json/decode.hpp"

namespace velmora::fast_server_mode_project {

Result<FastServerModeProjectReport> inspect_fast_server_mode_project(const std::filesystem::path&,
                                                                     const std::optional<std::string>&) {
  return VelmoraError::message("Fast Server Mode project recipe inspection is not available in this build");
}

Result<std::vector<FastServerModeEnvironmentOverride>> inspect_fast_server_mode_environment_overrides(
    const std::filesystem::path&, std::string_view) {
  return VelmoraError::message("Fast Server Mode environment override inspection is not available in this build");
}

nlohmann::ordered_json to_json(const FastServerModeProjectComponentReport& component) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = component.id;
  out["title"] = component.title;
  out["effect"] = component.effect;
  out["scope"] = component.scope;
  out["status"] = component.status;
  out["active"] = component.active;
  out["managed"] = component.managed;
  if (component.warning) out["warning"] = *component.warning;
  out["relative_paths"] = component.relative_paths;
  return out;
}

Result<FastServerModeProjectComponentReport> read_fast_server_mode_project_component_report(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct FastServerModeProjectComponentReport"));
  FastServerModeProjectComponentReport component;
  component.id = TRY(object.required("id", json::read_string));
  component.title = TRY(object.required("title", json::read_string));
  component.effect = TRY(object.required("effect", json::read_string));
  component.scope = TRY(object.required("scope", json::read_string));
  component.status = TRY(object.required("status", json::read_string));
  component.active = TRY(object.required("active", json::read_bool));
  component.managed = TRY(object.required("managed", json::read_bool));
  component.warning = TRY(object.optional("warning", json::read_string));
  component.relative_paths = TRY(object.required("relative_paths", json::read_string_list));
  return component;
}

}  // namespace velmora::fast_server_mode_project
