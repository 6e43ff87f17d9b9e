/*
 * Turns the parsed options, two environment variables and the configuration's webdriver section
 * into one sync request, runs it, and prints the resulting report as JSON once it has been built
 * in full.
 */
#include "cli/apd_branch.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "apd/sync.hpp"
#include "cli/print_json.hpp"
#include "text/text.hpp"

namespace velmora::cli {

namespace {

// The null test has to come first, because the UTF-8 check and the trim both read through the
// pointer.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  const auto trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Status run_sync_apd(const Commands& command, const std::optional<config::AppConfig>& config) {
  apd::sync::ApdSyncRequest request;
  request.project_root = command.path("project_root");
  if (const auto* name = command.optional_text("application_name")) request.application_name = *name;
  request.portal_url = environment_text("VELMORA_APD_PORTAL_URL");
  request.access_key_url = environment_text("VELMORA_APD_ACCESS_KEY_URL");
  if (const auto* dir = command.optional_path("state_dir")) request.state_dir = *dir;
  if (config) request.webdriver = config->webdriver;
  request.force = command.flag("force");
  // Either source is enough: without a configuration only the flag allows the browser, while a
  // configuration with webdriver enabled allows it without the flag.
  request.browser_execution_allowed = command.flag("execute_browser") || (config && config->webdriver.enabled);
  const auto outcome = TRY(apd::sync::plan_and_sync(request));
  nlohmann::ordered_json report;
  try {
    // The JSON library signals failure by throwing, so the exception is turned into an error
    // Status here.
    report = apd::sync::sync_report(outcome);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
