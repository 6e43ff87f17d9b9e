/*
 * Answers whether a project has the theme configured, as a bare state or as a report that can be
 * written as JSON. Both inspections first resolve the project root into a context and then inspect
 * that context, so they share one source for the state. An error in either step is returned at
 * once and no partial report leaves the function.
 */
#include "theme/minimal.hpp"

#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "theme/minimal_context.hpp"
#include "theme/minimal_transaction.hpp"

namespace velmora::theme::minimal {

Result<MinimalUiThemeState> inspect_minimal_ui_theme_state(const std::filesystem::path& project_root) {
  const MinimalUiThemeContext context = TRY(resolve_context(project_root));
  return inspect_context(context);
}

// The fields about a requested change keep their defaults, since an inspection requests none: no
// requested value, and false for changed, web_resources_ran and dry_run.
Result<MinimalUiThemeReport> inspect_minimal_ui_theme(const std::filesystem::path& project_root) {
  const MinimalUiThemeContext context = TRY(resolve_context(project_root));
  MinimalUiThemeReport report;
  report.project_root = paths::display(context.project_root);
  report.stylesheet_path = paths::display(context.stylesheet_path);
  report.state = TRY(inspect_context(context));
  // An unsupported project is still a successful inspection; only the message and the state tell
  // the caller.
  report.message = report.state.supports_configuration
                       ? "Minimal UI Theme state was inspected"
                       : "This PolicyCenter project does not contain the supported customer.scss target";
  return report;
}

std::string report_json(const MinimalUiThemeReport& report, bool pretty) {
  json::OrderedJson out;
  out["schema_version"] = "minimal_ui_theme.v1";
  out["project_root"] = report.project_root;
  out["stylesheet_path"] = report.stylesheet_path;
  out["supports_configuration"] = report.state.supports_configuration;
  out["inspection_available"] = report.state.inspection_available;
  out["managed_block_present"] = report.state.managed_block_present;
  out["effective_enabled"] = report.state.effective_enabled;
  out["web_resources_pending"] = report.state.web_resources_pending;
  // Null means that no value was requested, which a reader must be able to tell from a requested
  // false.
  out["requested_enabled"] =
      report.requested_enabled ? json::OrderedJson(*report.requested_enabled) : json::OrderedJson(nullptr);
  out["changed"] = report.changed;
  out["web_resources_ran"] = report.web_resources_ran;
  out["dry_run"] = report.dry_run;
  out["message"] = report.message;
  // A failure to serialise gives an empty string instead of an error, so an empty result is not a
  // report.
  return json::dump_exact(out, pretty).value_or(std::string());
}

}  // namespace velmora::theme::minimal
