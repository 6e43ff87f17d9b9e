/*
 * Converts a component report to JSON and back. Both directions go through one field table, so key
 * names and order are stated once, and the array reader is a second view built from that same
 * table.
 */
#include "fast_server_mode/project_inspection.hpp"

#include "json/fields.hpp"

namespace velmora::fast_server_mode_project {

namespace {

using Component = FastServerModeProjectComponentReport;

// clang-format off
constexpr auto kComponentTable = json::record<Component>("struct FastServerModeProjectComponentReport",
    json::required("id", &Component::id),
    json::required("title", &Component::title),
    json::required("effect", &Component::effect),
    json::required("scope", &Component::scope),
    json::required("status", &Component::status),
    json::required("active", &Component::active),
    json::required("managed", &Component::managed),
    json::optional("warning", &Component::warning),
    json::defaulted("relative_paths", &Component::relative_paths));
// clang-format on
constexpr auto kComponentArray = json::strict(kComponentTable, json::Positional::accepted);

}  // namespace

nlohmann::ordered_json to_json(const FastServerModeProjectComponentReport& component) {
  return kComponentTable.write(component);
}

Result<FastServerModeProjectComponentReport> read_fast_server_mode_project_component_report(const json::Value& value) {
  // The array form is the nine values in field order; an object may carry other keys.
  if (value.kind() == json::Value::Kind::array) return kComponentArray.read(value);
  // Everything that is not an array arrives here, scalars and null included, so this function
  // makes no kind check of its own and passes on whatever the table reader returns.
  return kComponentTable.read(value);
}

}  // namespace velmora::fast_server_mode_project
