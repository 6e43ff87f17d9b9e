// The environment-scoped config.xml elements that silently replace a managed base value for one
// Application environment.

#include <algorithm>

#include <fmt/format.h>

#include "fast_server_mode/project_inspection.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/context.hpp"
#include "fast_server_mode_project/report.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace {

constexpr std::size_t kMaxEnvironmentChars = 256;
// The closing notice comes on top of this count, so a result holds at most 32 records.
constexpr std::size_t kMaxOverrides = 31;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10: `é` is the
// bytes C3 A9 and counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

// Records come out in the order of kManagedConfigParameters, then in document order. A blank
// environment gives an empty list and an overlong one a single notice, both before the project is
// opened.
Result<std::vector<FastServerModeEnvironmentOverride>> inspect_fast_server_mode_environment_overrides(
    const std::filesystem::path& project_root, std::string_view environment) {
  const std::string_view name = text::trim(environment);
  std::vector<FastServerModeEnvironmentOverride> found;
  if (name.empty()) return found;
  const std::string shown = bounded_report_value(name);
  if (char_count(name) > kMaxEnvironmentChars) {
    found.push_back({shown, "application_environment", "", "",
                     fmt::format("Application environment `{}` exceeds the Fast Server Mode inspection limit; "
                                 "environment-scoped config.xml overrides were not assessed.",
                                 shown)});
    return found;
  }
  // Only project_root is used below, but create also checks the product and the state directory,
  // so a failure in either ends the inspection with an error.
  const auto context = TRY(ProjectContext::create(project_root, std::nullopt));
  const auto bytes = TRY(read_optional_project_file(context.project_root, kConfigXmlPath));
  if (!bytes) return VelmoraError::message(fmt::format("required file `{}` does not exist", kConfigXmlPath));
  if (!text::is_valid_utf8(*bytes))
    return VelmoraError::message(fmt::format("`{}` is not valid UTF-8", kConfigXmlPath));
  auto document = xml_metadata::parse(*bytes);
  if (!document) return VelmoraError(document.error());
  for (const auto& parameter : kManagedConfigParameters) {
    for (const auto node : document->root_element().descendants()) {
      if (!node.has_local_name("param") || plain_attribute(node, "name") != parameter.name) continue;
      const auto env = plain_attribute(node, "env");
      // An element without `env` sets the base value and is no override. Names match without
      // regard to ASCII case.
      if (!env || !text::ascii_iequals(*env, name)) continue;
      // A missing `value` counts as empty text, so it is reported unless the managed value is
      // empty too.
      const std::string_view value = plain_attribute(node, "value").value_or("");
      if (value == parameter.managed_value) continue;
      const std::string bounded = bounded_report_value(value);
      // Compares the bounded text that the record stores, so raw values with the same bounded form
      // are reported once.
      const bool seen = std::any_of(found.begin(), found.end(), [&](const auto& record) {
        return record.parameter == parameter.name && record.override_value == bounded;
      });
      if (seen) continue;
      // Tested after the duplicate check, so a repeat of a reported override does not trigger the
      // notice; the 32nd distinct one does, and ends the search.
      if (found.size() == kMaxOverrides) {
        found.push_back({shown, "additional_environment_overrides", "", "",
                         fmt::format("Environment `{}` has additional Fast Server Mode config.xml overrides; only the "
                                     "first {} distinct overrides are reported.",
                                     shown, kMaxOverrides)});
        return found;
      }
      found.push_back({shown, std::string(parameter.name), bounded, std::string(parameter.managed_value),
                       fmt::format("Environment `{}` overrides base parameter `{}` with `{}`; the base Fast Server "
                                   "Mode value `{}` is not effective for that Application environment.",
                                   shown, parameter.name, bounded, parameter.managed_value)});
    }
  }
  return found;
}

}  // namespace velmora::fast_server_mode_project
