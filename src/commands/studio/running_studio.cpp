#include "commands/studio/running_studio.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/build/project_build_task_root.hpp"
#include "ide/command_line_paths.hpp"
#include "ide/process_discovery.hpp"
#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "paths/display.hpp"
#include "process_scan/instance_evidence.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/scan_snapshot.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using process_scan::ProcessScanConfidence;
using process_scan::ProcessScanEntry;
using process_scan::ProcessScanKind;

StudioInstanceCheckHook& instance_check_hook() {
  static StudioInstanceCheckHook hook;
  return hook;
}

Result<std::vector<ProcessScanEntry>> scan(const fs::path& root, const std::optional<std::string>& application) {
  process_scan::ProcessScanRequest request;
  request.max_results = 256;
  request.project_root = paths::display(root);
  if (application) request.application_name = *application;
  return TRY(process_scan::scan_processes(request)).processes;
}

std::string_view confidence_name(ProcessScanConfidence confidence) {
  switch (confidence) {
    case ProcessScanConfidence::high:
      return "High";
    case ProcessScanConfidence::medium:
      return "Medium";
    case ProcessScanConfidence::low:
      break;
  }
  return "Low";
}

std::string debug_hint(const std::optional<std::string>& hint) {
  if (!hint) return "None";
  std::string escaped;
  for (char c : *hint) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "Some(\"" + escaped + "\")";
}

bool boundary_before(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  if (c == '"' || c == '\'' || c == '=') return true;
  const auto point = text::code_point_before(text, at);
  return point && text::is_unicode_white_space(*point);
}

bool boundary_after(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const char c = text[at];
  if (c == '"' || c == '\'' || c == '/' || c == ':' || c == ';' || c == '\\') return true;
  char32_t point = 0;
  return text::decode_one(text.substr(at), &point) > 0 && text::is_unicode_white_space(point);
}

bool contains_token(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t from = 0;;) {
    const std::size_t at = haystack.find(needle, from);
    if (at == std::string_view::npos) return false;
    if (boundary_before(haystack, at) && boundary_after(haystack, at + needle.size())) return true;
    from = at + needle.size();
  }
}

std::string launched_home(std::string_view command_line) {
  if (auto home = extract_command_line_property(command_line, "-Didea.home.path=")) return *home;
  if (auto jdk = extract_command_line_property(command_line, "-Djps.fallback.jdk.home=")) {
    const fs::path path(*jdk);
    const fs::path jbr = path.parent_path().parent_path();
    const fs::path contents = jbr.parent_path();
    const fs::path app = contents.parent_path();
    if (text::ascii_iequals(jbr.filename().string(), "jbr") &&
        text::ascii_iequals(contents.filename().string(), "Contents") && ide_runtime::is_app_bundle(app)) {
      return paths::display(app / "Contents");
    }
  }
  return "<unknown>";
}

}  // namespace

std::optional<std::string> extract_command_line_property(std::string_view command_line, std::string_view prefix) {
  const std::size_t at = command_line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::trim_start(command_line.substr(at + prefix.size()));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '"' || rest.front() == '\'') {
    const std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  if (const std::size_t app = rest.find(".app/Contents"); app != std::string_view::npos) {
    const std::string_view value = text::trim(rest.substr(0, app + 13));
    if (!value.empty()) return std::string(value);
  }
  const std::string_view value = text::trim(rest.substr(0, std::min(rest.size(), [&] {
                                                          for (std::size_t i = 0; i < rest.size();) {
                                                            char32_t c = 0;
                                                            const std::size_t length =
                                                                text::decode_one(rest.substr(i), &c);
                                                            if (length == 0) {
                                                              ++i;
                                                              continue;
                                                            }
                                                            if (text::is_unicode_white_space(c)) return i;
                                                            i += length;
                                                          }
                                                          return rest.size();
                                                        }())));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Status validate_existing_project_studio_ide_app(std::uint32_t pid, const fs::path& project_root,
                                                const ide_runtime::IdeInstallation& installation) {
  const std::string root = paths::display(project_root);
  const auto processes = TRY(ide::discover_processes(ide::IdeProcessQuery{project_root, false}));
  const auto found = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == pid; });
  if (found == processes.end()) {
    return VelmoraError::message(fmt::format(
        "refusing to touch IDE process {}: fresh IDE process discovery no longer sees that PID for `{}`", pid, root));
  }
  const fs::path contents = fs::path(installation.app_path) / "Contents";
  if (found->native_studio) {
    std::error_code error;
    const fs::path app = fs::canonical(installation.app_path, error);
    if (!error && found->native_studio->project_root == project_root && app == found->native_studio->app_bundle)
      return ok();
  } else {
    if (auto home = extract_command_line_property(found->command_line, "-Didea.home.path=");
        home && ide_runtime::same_path(fs::path(*home), contents)) {
      return ok();
    }
    std::string needle = text::ascii_lower(paths::display(contents));
    while (needle.size() > 1 && (needle.back() == '/' || needle.back() == '\\')) needle.pop_back();
    if (contains_token(text::ascii_lower(found->command_line), needle)) return ok();
  }
  return VelmoraError::message(fmt::format(
      "refusing to touch IDE process {}: it is bound to project `{}` but was launched from IntelliJ home `{}`, not "
      "selected IDE app `{}`",
      pid, root, launched_home(found->command_line), installation.app_path));
}

Status validate_existing_project_studio_pid(std::uint32_t pid, const fs::path& project_root,
                                            const ide_runtime::IdeInstallation* installation) {
  const std::string root = paths::display(project_root);
  const auto entries = TRY(scan(project_root, std::nullopt));
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.pid == pid; });
  if (found == entries.end()) {
    return VelmoraError::message(
        fmt::format("refusing to touch IDE process {}: fresh process scan no longer sees that PID as a project-bound "
                    "Studio process "
                    "for `{}`",
                    pid, root));
  }
  const auto refuse = [&](std::string_view kind) {
    return VelmoraError::message(fmt::format(
        "refusing to touch IDE process {}: fresh process scan does not prove this PID is the high-confidence Studio "
        "process for `{}` (kind={}, confidence={}, project_hint={})",
        pid, root, kind, confidence_name(found->confidence), debug_hint(found->project_hint)));
  };
  if (found->kind != ProcessScanKind::zedorizid_studio || found->confidence != ProcessScanConfidence::high) {
    return refuse(process_scan::to_text(found->kind));
  }
  if (found->project_hint != root) return refuse("zedorizid_studio");
  if (installation) TRY(validate_existing_project_studio_ide_app(pid, project_root, *installation));
  return ok();
}

Result<std::optional<ExistingProjectStudioSelection>> find_running_project_studio_selection_for_selected_ide(
    const fs::path& project_root, const std::optional<std::string>& application,
    const ide_runtime::IdeInstallation& installation) {
  const std::string root = paths::display(project_root);
  const auto entries = TRY(scan(project_root, application));
  std::vector<ExistingProjectStudioSelection> accepted;
  std::vector<std::string> rejected;
  std::vector<std::string> details;
  for (const ProcessScanEntry& entry : entries) {
    if (entry.kind != ProcessScanKind::zedorizid_studio || entry.confidence != ProcessScanConfidence::high ||
        entry.project_hint != root) {
      continue;
    }
    if (auto valid = validate_existing_project_studio_pid(entry.pid, project_root, &installation); valid) {
      accepted.push_back({entry.pid, process_scan::process_entry_instance_id(entry)});
    } else {
      rejected.push_back(std::to_string(entry.pid));
      details.push_back(valid.error().text());
    }
  }
  if (!rejected.empty()) {
    return VelmoraError::message(fmt::format(
        "refusing to activate or launch IDE for `{}`: this project is already open in another IntelliJ app (pids: {}), "
        "while the selected IDE app is `{}`. Close the other Studio window first, or select that exact IDE app for "
        "this "
        "row. {}",
        root, fmt::join(rejected, ", "), installation.app_path, fmt::join(details, "; ")));
  }
  if (accepted.empty()) return std::nullopt;
  if (accepted.size() == 1) return accepted.front();
  std::vector<std::string> pids;
  for (const auto& selection : accepted) pids.push_back(std::to_string(selection.pid));
  return VelmoraError::message(
      fmt::format("refusing to activate IDE for `{}`: multiple Studio processes from selected IDE app `{}` match this "
                  "project (pids: {})",
                  root, installation.app_path, fmt::join(pids, ", ")));
}

Result<std::optional<std::uint32_t>> find_running_project_studio_pid_for_selected_ide(
    const fs::path& project_root, const std::optional<std::string>& application,
    const ide_runtime::IdeInstallation& installation) {
  const auto selection =
      TRY(find_running_project_studio_selection_for_selected_ide(project_root, application, installation));
  if (!selection) return std::nullopt;
  return selection->pid;
}

Result<std::optional<std::uint32_t>> find_running_project_studio_pid_for_selected_ide_app(const fs::path& project_root,
                                                                                          std::string_view application,
                                                                                          const fs::path& ide_app) {
  const fs::path root = TRY(validate_project_build_task_root(project_root));
  const std::string_view name = text::trim(application);
  if (name.empty()) return VelmoraError::message("running Studio detection requires the exact selected Application");
  const ide_runtime::IdeInstallation installation = TRY(ide_runtime::validate_ide_app(ide_app));
  return find_running_project_studio_pid_for_selected_ide(root, std::string(name), installation);
}

StudioInstanceCheckHook set_studio_instance_check_hook(StudioInstanceCheckHook hook) {
  return std::exchange(instance_check_hook(), std::move(hook));
}

Result<std::vector<StudioProcessInstance>> find_running_project_studio_process_instances_for_ide_app(
    const fs::path& project_root, const fs::path& ide_app) {
  const ide_runtime::IdeInstallation installation = TRY(ide_runtime::validate_ide_app(ide_app));
  const std::string root = paths::display(project_root);
  auto entries = TRY(scan(project_root, std::nullopt));
  std::vector<StudioProcessInstance> found;
  for (ProcessScanEntry& entry : entries) {
    if (entry.kind != ProcessScanKind::zedorizid_studio || entry.confidence != ProcessScanConfidence::high ||
        entry.project_hint != root) {
      continue;
    }
    // A Studio of this project launched from another app is not ours to stop.
    if (!validate_existing_project_studio_ide_app(entry.pid, project_root, installation)) continue;
    if (instance_check_hook()) instance_check_hook()(entry);
    const std::optional<std::string> id = process_scan::process_entry_instance_id(entry);
    if (!id) {
      return VelmoraError::message(fmt::format(
          "refusing to stop IDE process {} because its exact process instance identity is unavailable", entry.pid));
    }
    if (process_scan::current_process_instance_id(static_cast<std::int32_t>(entry.pid)) != id) {
      return VelmoraError::message(fmt::format(
          "refusing to stop IDE process {} because its process instance changed during validation", entry.pid));
    }
    found.push_back({entry.pid, *id});
  }
  return found;
}

}  // namespace velmora::commands
