// Studio Power Save Mode detection.

#include "ide_runtime/power_save.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ide_runtime/studio_properties.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {

namespace {

namespace fs = std::filesystem;

// The PropertyService payload of other.xml: none without a component or a text first child.
Result<std::optional<std::string>> property_service_payload(std::string_view text, const fs::path& path) {
  auto document = xml_metadata::parse(text);
  if (!document) {
    return VelmoraError::message(
        fmt::format("failed to parse Studio settings file `{}`: {}", paths::display(path), document.error().text()));
  }
  if (document->root_element().local_name() != "application") {
    return VelmoraError::message(
        fmt::format("Studio settings file `{}` must have an <application> root", paths::display(path)));
  }
  std::optional<xml_metadata::Node> component;
  for (auto node : document->root().descendants()) {
    if (!node.has_local_name("component") || node.attribute("name") != "PropertyService") continue;
    if (component) {
      return VelmoraError::message(
          fmt::format("Studio settings file `{}` contains multiple PropertyService components", paths::display(path)));
    }
    component = node;
  }
  if (!component) return std::nullopt;
  auto payload = component->text();
  if (!payload) return std::nullopt;
  return std::string(*payload);
}

}  // namespace

Result<std::optional<bool>> detect_power_save_mode_in_config_dir(const fs::path& config_dir) {
  auto path = config_dir / "options" / "other.xml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("refusing to read Studio Power Save Mode through non-plain file `{}`", paths::display(path)));
  }
  auto text = TRY(platform::read_utf8_file(path));
  if (text::trim(text).empty()) return std::nullopt;
  auto payload = TRY(property_service_payload(text, path));
  if (!payload || text::trim(*payload).empty()) return std::nullopt;

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception& e) {
    return VelmoraError::message(
        fmt::format("failed to parse Studio PropertyService JSON in `{}`: {}", paths::display(path), e.what()));
  }
  if (!json.is_object()) return std::nullopt;
  auto key_to_string = json.find("keyToString");
  if (key_to_string == json.end() || !key_to_string->is_object()) return std::nullopt;
  auto value = key_to_string->find("power.save.mode");
  if (value == key_to_string->end()) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return std::nullopt;
  auto word = text::trim(value->get_ref<const std::string&>());
  if (text::ascii_iequals(word, "true")) return true;
  if (text::ascii_iequals(word, "false")) return false;
  return std::nullopt;
}

Result<std::optional<bool>> detect_project_power_save_mode(const fs::path& project_root) {
  auto config_dir = TRY(studio_config_dir_for_project_local_state(project_root, "read Studio Power Save Mode"));
  return detect_power_save_mode_in_config_dir(config_dir);
}

}  // namespace velmora::ide_runtime
