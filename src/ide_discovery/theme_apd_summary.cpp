#include "ide_discovery/theme_apd_summary.hpp"

#include "apd/discovery.hpp"
#include "json/fields.hpp"
#include "theme/minimal.hpp"

namespace velmora::ide_discovery {

namespace {

using Theme = IdeDiscoveryMinimalUiTheme;
using Apd = IdeDiscoveryApdMetadata;

// clang-format off
constexpr auto kThemeFields = json::record<Theme>("struct IdeDiscoveryMinimalUiTheme",
    json::required("supports_configuration", &Theme::supports_configuration),
    json::required("inspection_available", &Theme::inspection_available),
    json::required("managed_block_present", &Theme::managed_block_present),
    json::required("effective_enabled", &Theme::effective_enabled),
    json::required("web_resources_pending", &Theme::web_resources_pending));

constexpr auto kApdFields = json::record<Apd>("struct IdeDiscoveryApdMetadata",
    json::required("is_apd", &Apd::is_apd),
    json::required("is_policycenter", &Apd::is_policycenter),
    json::required("manual_access_key_url_required", &Apd::manual_access_key_url_required),
    json::required("access_key_url_configured", &Apd::access_key_url_configured),
    json::required("browser_execution_allowed", &Apd::browser_execution_allowed),
    json::required("network_execution_allowed", &Apd::network_execution_allowed),
    json::required("entry_point", &Apd::entry_point),
    json::required("token_popup_id", &Apd::token_popup_id),
    json::required("token_textarea_selector", &Apd::token_textarea_selector));
// clang-format on

}  // namespace

MinimalUiThemeSummary summarize_minimal_ui_theme(const std::filesystem::path& project_root) {
  auto state = theme::minimal::inspect_minimal_ui_theme_state(project_root);
  if (!state) return {IdeDiscoveryMinimalUiTheme{}, std::move(state.error())};
  return {
      IdeDiscoveryMinimalUiTheme{state->supports_configuration, state->inspection_available,
                                 state->managed_block_present, state->effective_enabled, state->web_resources_pending},
      std::nullopt};
}

Result<ApdDetection> detect_apd_metadata_guarded(const project::ZedorizidProject& project,
                                                 const std::string& application_name,
                                                 const IdeDiscoverySession* session) {
  const std::function<bool()> stop = [session] { return session != nullptr && !session->refresh_owner_liveness(); };
  const std::optional<std::string_view> application =
      application_name.empty() ? std::nullopt : std::optional<std::string_view>(application_name);
  auto inspected = TRY(apd::discovery::inspect_project_for_application_cancellable_inner(project, application, stop));
  if (!inspected) return ApdDetection{ApdDetectionCancelled{}};
  if (!inspected->is_apd) return ApdDetection{ApdNotManaged{}};

  IdeDiscoveryApdMetadata apd;
  apd.is_apd = true;
  apd.is_policycenter = inspected->config.is_policycenter;
  apd.manual_access_key_url_required = inspected->access_refresh.manual_access_key_url_required;
  apd.access_key_url_configured = inspected->access_refresh.access_key_url.has_value();
  apd.browser_execution_allowed = inspected->access_refresh.browser_execution_allowed;
  apd.network_execution_allowed = inspected->access_refresh.network_execution_allowed;
  apd.entry_point = inspected->screen_targets.entry_point;
  apd.token_popup_id = inspected->screen_targets.token_popup_id;
  apd.token_textarea_selector = inspected->screen_targets.token_textarea_selector;
  return ApdDetection{std::move(apd)};
}

nlohmann::ordered_json to_json(const IdeDiscoveryMinimalUiTheme& theme) { return kThemeFields.write(theme); }
nlohmann::ordered_json to_json(const IdeDiscoveryApdMetadata& apd) { return kApdFields.write(apd); }

Result<IdeDiscoveryMinimalUiTheme> read_ide_discovery_minimal_ui_theme(const json::Value& value) {
  return kThemeFields.read(value);
}

Result<IdeDiscoveryApdMetadata> read_ide_discovery_apd_metadata(const json::Value& value) {
  return kApdFields.read(value);
}

}  // namespace velmora::ide_discovery
