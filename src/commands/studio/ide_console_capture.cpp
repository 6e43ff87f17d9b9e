#include "commands/studio/ide_console_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "ide_runtime/open_ide_launch_plan.hpp"
#include "logs/app_owned_log.hpp"
#include "paths/display.hpp"
#include "process_scan/vm_property.hpp"
#include "project/ide_console_capture.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/application_type.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using project::IdeaRunConfiguration;

constexpr std::string_view kServerMainSuffix = "GWServerJettyServerMain";
constexpr auto kReuseWindow = std::chrono::seconds(300);

bool is_zedorizid_server_application(const IdeaRunConfiguration& configuration) {
  return project::run_configuration_inputs::is_application_type(
             configuration.configuration_type, configuration.factory_name, configuration.main_class_name.has_value()) &&
         configuration.main_class_name && configuration.main_class_name->ends_with(kServerMainSuffix);
}

VelmoraError parallel_refusal(std::string_view name) {
  return VelmoraError::message(
      fmt::format("refusing to arm IDE console capture for `{}` while ALLOW_RUNNING_IN_PARALLEL=true; exact "
                  "per-instance console ownership requires IntelliJ rerun semantics",
                  name));
}

bool same_configuration(const IdeaRunConfiguration& a, const IdeaRunConfiguration& b) {
  return a.source_path == b.source_path && a.name == b.name && a.configuration_type == b.configuration_type;
}

// Empty, a plain file, made at most 300 s ago.
bool unused_capture_file(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_BTIME, &st) != 0) {
    return false;
  }
  if (!S_ISREG(st.stx_mode) || st.stx_size != 0 || (st.stx_mask & STATX_BTIME) == 0) return false;
  const auto born = std::chrono::system_clock::time_point(std::chrono::seconds(st.stx_btime.tv_sec) +
                                                          std::chrono::nanoseconds(st.stx_btime.tv_nsec));
  const auto age = std::chrono::system_clock::now() - born;
  return age >= std::chrono::seconds(0) && age <= kReuseWindow;
}

bool reusable_capture(const fs::path& root, std::string_view name, const IdeaRunConfiguration& configuration,
                      const std::vector<IdeaRunConfiguration>& all, const std::string& path) {
  if (!logs::validate_reusable_app_owned_server_log(root, name, path)) return false;
  if (!unused_capture_file(path)) return false;
  if (!text::is_valid_utf8(path)) return false;
  const auto owner = process_scan::find_other_process_with_exact_vm_property(kIdeConsoleOutputProperty, path,
                                                                             static_cast<std::uint32_t>(::getpid()));
  if (!owner || *owner) return false;
  for (const auto& other : all) {
    if (same_configuration(other, configuration)) continue;
    for (const auto& reference : other.ide_console_capture_references(kIdeConsoleOutputProperty)) {
      if (fs::path(reference) == fs::path(path)) return false;
    }
  }
  return true;
}

// A capture reference with IntelliJ's "$PROJECT_DIR$/" prefix read against the canonical root.
fs::path resolved_capture_reference(const std::string& reference, const fs::path& canonical_root) {
  constexpr std::string_view kProjectDir = "$PROJECT_DIR$/";
  if (reference.starts_with(kProjectDir)) return canonical_root / reference.substr(kProjectDir.size());
  return fs::path(reference);
}

}  // namespace

Result<std::vector<IdeConsoleCapturePreparationReport>> prepare_all_ide_console_captures(const fs::path& project_root,
                                                                                         bool dry_run) {
  const project::ZedorizidProject project(project_root);
  const auto configurations = TRY(project.find_run_configurations());
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& configuration : configurations) {
    if (!is_zedorizid_server_application(configuration)) continue;
    const std::string name(text::trim(configuration.name));
    if (name.empty()) return VelmoraError::message("refusing to arm an unnamed Zedorizid server Application");
    if (!seen.insert(name).second) {
      return VelmoraError::message(fmt::format("refusing to arm ambiguous Zedorizid server Application `{}`", name));
    }
    if (configuration.allow_running_in_parallel) return parallel_refusal(name);
    names.push_back(name);
  }
  std::vector<IdeConsoleCapturePreparationReport> reports;
  for (const auto& name : names)
    reports.push_back(TRY(prepare_ide_console_capture_for_application(project_root, name, dry_run)));
  return reports;
}

Result<IdeConsoleCapturePreparationReport> prepare_ide_console_capture_for_application(
    const fs::path& project_root, std::string_view application_name, bool dry_run) {
  const project::ZedorizidProject project(project_root);
  const auto configuration = TRY(project.find_run_configuration_by_type_and_name("Application", application_name));
  if (!configuration.is_application_configuration()) {
    return VelmoraError::message(
        fmt::format("run configuration `{}` is not an IntelliJ Application", application_name));
  }
  if (!configuration.main_class_name) {
    return VelmoraError(VelmoraError::MissingProperty{"MAIN_CLASS_NAME", paths::display(configuration.source_path)});
  }
  if (!configuration.main_class_name->ends_with(kServerMainSuffix)) {
    return VelmoraError::message(
        fmt::format("run configuration `{}` is not a Zedorizid server Application", application_name));
  }
  if (configuration.allow_running_in_parallel) return parallel_refusal(application_name);
  const auto all = TRY(project.find_run_configurations());

  std::optional<fs::path> kept;
  if (const auto present = configuration.consistent_ide_console_capture_path(kIdeConsoleOutputProperty);
      present && reusable_capture(project_root, application_name, configuration, all, *present)) {
    kept = fs::path(*present);
  }
  IdeConsoleCapturePreparationReport report{std::string(application_name), !kept, kept.has_value()};
  if (dry_run) return report;

  fs::path capture;
  if (kept) {
    capture = *kept;
  } else {
    capture = TRY(logs::reserve_app_owned_server_log(project_root, application_name)).path;
    TRY(logs::validate_reusable_app_owned_server_log(project_root, application_name, capture));
  }
  const auto update =
      TRY(project.prepare_application_ide_console_capture_update(configuration, kIdeConsoleOutputProperty, capture));
  if (update.changed) {
    // Replaced only while it still holds what was read: an edit IntelliJ made meanwhile wins.
    TRY(ide_runtime::write_open_ide_prepared_file(
        {update.xml_path, update.updated_xml, ide_runtime::ExpectedMatches{update.expected_xml}}));
  }
  const auto armed = TRY(project.find_run_configuration_by_type_and_name("Application", application_name));
  const auto armed_path = armed.consistent_ide_console_capture_path(kIdeConsoleOutputProperty);
  if (!armed_path || fs::path(*armed_path) != capture) {
    return VelmoraError::message(
        fmt::format("IDE console capture for exact Application `{}` was not durably armed", application_name));
  }
  TRY(logs::validate_reusable_app_owned_server_log(project_root, application_name, capture));
  report.changed = update.changed;
  return report;
}

Result<bool> repair_stale_ide_console_capture_for_server_launch(const fs::path& project_root,
                                                               std::string_view application_name, bool dry_run) {
  if (dry_run) return false;
  const project::ZedorizidProject project(project_root);
  const auto configuration = TRY(project.find_run_configuration_by_type_and_name("Application", application_name));
  const auto values =
      project::extract_vm_property_values(configuration.vm_parameters.value_or(""), kIdeConsoleOutputProperty);
  if (!values) {
    return VelmoraError::message(fmt::format("IntelliJ Application `{}` has malformed reserved runtime property `{}`",
                                             application_name, kIdeConsoleOutputProperty));
  }
  const bool has_output_file = std::ranges::any_of(
      configuration.children, [](const project::IdeaRunConfigurationChild& child) { return child.name == "output_file"; });
  if (values->empty() && !has_output_file) return false;
  if (configuration.consistent_ide_console_capture_path(kIdeConsoleOutputProperty)) return false;
  if (values->size() != 1 || has_output_file) {
    return VelmoraError::message(fmt::format("IntelliJ Application `{}` has inconsistent reserved runtime property `{}`",
                                             application_name, kIdeConsoleOutputProperty));
  }
  std::error_code error;
  const fs::path canonical_root = fs::canonical(project_root, error);
  if (error) return VelmoraError(IoError::from_errno(error.value()));
  const fs::path path = resolved_capture_reference(values->front(), canonical_root);
  TRY(logs::validate_exact_app_owned_server_log_path(canonical_root, application_name, path));
  if (!text::is_valid_utf8(path.native())) {
    return VelmoraError::message("IDE console capture path must be valid UTF-8 for IntelliJ XML");
  }
  // A server IntelliJ started carries the path with its macro expanded; one started otherwise may
  // carry the value as written.
  std::set<std::string> carried = {path.native(), values->front()};
  for (const std::string& value : carried) {
    const auto owner = TRY(process_scan::find_other_process_with_exact_vm_property(
        kIdeConsoleOutputProperty, value, static_cast<std::uint32_t>(::getpid())));
    if (owner) {
      return VelmoraError::message(fmt::format(
          "IntelliJ Application `{}` reserved IDE console capture is still owned by a live process", application_name));
    }
  }
  for (const auto& other : TRY(project.find_run_configurations())) {
    if (same_configuration(other, configuration)) continue;
    for (const auto& reference : other.ide_console_capture_references(kIdeConsoleOutputProperty)) {
      if (resolved_capture_reference(reference, canonical_root) == path) {
        return VelmoraError::message(fmt::format(
            "IntelliJ Application `{}` reserved IDE console capture is shared by another run configuration",
            application_name));
      }
    }
  }
  return TRY(prepare_ide_console_capture_for_application(canonical_root, application_name, false)).changed;
}

}  // namespace velmora::commands
