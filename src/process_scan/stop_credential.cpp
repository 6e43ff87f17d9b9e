/*
 * Chooses a stop credential from a JVM's arguments by counting the exact occurrences of the
 * properties involved. STOP.KEY is decided first, and the launch-log binding is consulted from
 * there only when that property is absent. Both functions keep two outcomes apart: contradictory
 * evidence is an error, while evidence that merely does not qualify is an empty optional.
 */
#include "process_scan/stop_credential.hpp"

#include "app_owned_log/per_launch_path.hpp"
#include "paths/paths.hpp"
#include "process_scan/vm_property.hpp"

namespace velmora::process_scan {

namespace {

bool is_stop_key(std::string_view value) noexcept {
  if (value.size() != 64) return false;
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Compares the paths as spelled, without resolving links, so a different path leading to the same
// file does not match.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return paths::components(a.native()) == paths::components(b.native());
}

}  // namespace

Result<std::optional<ExactServerStopCredential>> exact_server_stop_credential_from_jvm_arguments(
    const std::filesystem::path& canonical_project_root, std::string_view application_name,
    const std::vector<std::string>& jvm_arguments) {
  const auto keys = exact_vm_property_occurrences(jvm_arguments, "STOP.KEY");
  if (keys.empty())
    return exact_app_owned_launch_log_credential(canonical_project_root, application_name, jvm_arguments);
  // The count is checked before the value, so two identical or two malformed keys fail as well.
  if (keys.size() > 1)
    return VelmoraError::message("exact shutdown capability rejected duplicate live STOP.KEY arguments");
  if (keys.front() && is_stop_key(*keys.front())) {
    return std::optional<ExactServerStopCredential>(StopKeyCredential{*keys.front()});
  }
  return std::optional<ExactServerStopCredential>();
}

Result<std::optional<ExactServerStopCredential>> exact_app_owned_launch_log_credential(
    const std::filesystem::path& canonical_project_root, std::string_view application_name,
    const std::vector<std::string>& jvm_arguments) {
  const auto ids = exact_vm_property_occurrences(jvm_arguments, "velmora.launch.id");
  const auto files = exact_vm_property_occurrences(jvm_arguments, "velmora.launch.output.file");
  // Absence is not ambiguous. Once both lists pass, each holds at most one entry and that entry
  // has a value, which the dereferences below rely on.
  const auto ambiguous = [](const std::vector<std::optional<std::string>>& occurrences) {
    if (occurrences.size() > 1) return true;
    return !occurrences.empty() && !occurrences.front().has_value();
  };
  // This precedes the test for missing properties, so two ids without any output file are an
  // error, not an empty result.
  if (ambiguous(ids) || ambiguous(files)) {
    return VelmoraError::message("exact shutdown capability rejected ambiguous app-owned launch binding");
  }
  if (ids.size() != 1 || files.size() != 1) return std::optional<ExactServerStopCredential>();
  const std::string& launch_id = *ids.front();
  // The id is validated before it is used to build the expected log path.
  if (!app_owned_log::is_valid_app_owned_launch_id(launch_id)) return std::optional<ExactServerStopCredential>();
  // The path is derived again from the project, Application and id, so a valid id paired with
  // another project's log file yields nothing.
  const std::filesystem::path expected =
      app_owned_log::app_owned_server_log_file_for_launch(canonical_project_root, application_name, launch_id);
  const std::filesystem::path log_file(*files.front());
  if (!same_components(log_file, expected)) return std::optional<ExactServerStopCredential>();
  return std::optional<ExactServerStopCredential>(AppOwnedLaunchLogCredential{launch_id, log_file});
}

}  // namespace velmora::process_scan
