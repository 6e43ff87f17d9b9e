#include "ide_discovery/theme_apd_summary.hpp"

#include <nlohmann/json.hpp>

#include "apd/discovery.hpp"
#include "json/decode.hpp"
#include "theme/minimal.hpp"

namespace velmora::ide_discovery {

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

nlohmann::ordered_json to_json(const IdeDiscoveryMinimalUiTheme& theme) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supports_configuration"] = theme.supports_configuration;
  out["inspection_available"] = theme.inspection_available;
  out["managed_block_present"] = theme.managed_block_present;
  out["effective_enabled"] = theme.effective_enabled;
  out["web_resources_pending"] = theme.web_resources_pending;
  return out;
}

nlohmann::ordered_json to_json(const IdeDiscoveryApdMetadata& apd) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["is_apd"] = apd.is_apd;
  out["is_policycenter"] = apd.is_policycenter;
  out["manual_access_key_url_required"] = apd.manual_access_key_url_required;
  out["access_key_url_configured"] = apd.access_key_url_configured;
  out["browser_execution_allowed"] = apd.browser_execution_allowed;
  out["network_execution_allowed"] = apd.network_execution_allowed;
  out["entry_point"] = apd.entry_point;
  out["token_popup_id"] = apd.token_popup_id;
  out["token_textarea_selector"] = apd.token_textarea_selector;
  return out;
}

Result<IdeDiscoveryMinimalUiTheme> read_ide_discovery_minimal_ui_theme(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoveryMinimalUiTheme"));
  IdeDiscoveryMinimalUiTheme theme;
  theme.supports_configuration = TRY(object.required("supports_configuration", json::read_bool));
  theme.inspection_available = TRY(object.required("inspection_available", json::read_bool));
  theme.managed_block_present = TRY(object.required("managed_block_present", json::read_bool));
  theme.effective_enabled = TRY(object.required("effective_enabled", json::read_bool));
  theme.web_resources_pending = TRY(object.required("web_resources_pending", json::read_bool));
  return theme;
}

Result<IdeDiscoveryApdMetadata> read_ide_discovery_apd_metadata(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoveryApdMetadata"));
  IdeDiscoveryApdMetadata apd;
  apd.is_apd = TRY(object.required("is_apd", json::read_bool));
  apd.is_policycenter = TRY(object.required("is_policycenter", json::read_bool));
  apd.manual_access_key_url_required = TRY(object.required("manual_access_key_url_required", json::read_bool));
  apd.access_key_url_configured = TRY(object.required("access_key_url_configured", json::read_bool));
  apd.browser_execution_allowed = TRY(object.required("browser_execution_allowed", json::read_bool));
  apd.network_execution_allowed = TRY(object.required("network_execution_allowed", json::read_bool));
  apd.entry_point = TRY(object.required("entry_point", json::read_string));
  apd.token_popup_id = TRY(object.required("token_popup_id", json::read_string));
  apd.token_textarea_selector = TRY(object.required("token_textarea_selector", json::read_string));
  return apd;
}

}  // namespace velmora::ide_discovery
