#include "ide_plugins/snapshot.hpp"

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace velmora::ide_plugins {
namespace {

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

}  // namespace

void push_warning(std::vector<std::string>& warnings, std::string text) {
  if (warnings.size() < kMaxWarnings) warnings.push_back(std::move(text));
}

std::optional<std::string> json_string(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto* value = object.find(key);
  if (value == nullptr || value->kind() != json::Value::Kind::string) return std::nullopt;
  const auto trimmed = text::trim(value->string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view source_name(PluginSource source) noexcept { return source == PluginSource::User ? "user" : "bundled"; }

void to_json(nlohmann::ordered_json& out, const IdePluginIcon& icon) {
  out = nlohmann::ordered_json::object();
  out["media_type"] = icon.media_type;
  out["data_base64"] = icon.data_base64;
}

void to_json(nlohmann::ordered_json& out, const IdePluginRecord& record) {
  out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["version"] = optional_value(record.version);
  out["vendor"] = optional_value(record.vendor);
  out["description"] = optional_value(record.description);
  out["source"] = source_name(record.source);
  out["enabled"] = record.enabled;
  out["required_plugin_ids"] = record.required_plugin_ids;
  out["icon"] = optional_value(record.icon);
}

void to_json(nlohmann::ordered_json& out, const IdePluginSnapshot& snapshot) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = snapshot.schema_version;
  out["ide_name"] = snapshot.ide_name;
  out["ide_version"] = optional_value(snapshot.ide_version);
  out["ide_app_path"] = snapshot.ide_app_path;
  out["config_directory"] = snapshot.config_directory;
  out["disabled_plugins_path"] = snapshot.disabled_plugins_path;
  out["revision"] = snapshot.revision;
  auto plugins = nlohmann::ordered_json::array();
  for (const auto& record : snapshot.plugins) plugins.push_back(record);
  out["plugins"] = std::move(plugins);
  out["warnings"] = snapshot.warnings;
}

}  // namespace velmora::ide_plugins
