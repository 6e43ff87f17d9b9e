#pragma once
// `prepare-ide-monitoring`: makes one project ready to be watched while the user works in its
// Studio: the project-local idea.properties and debug-log settings (the former verbose defaults
// retired), a private IDE console capture per server Application, the Cancel-click evidence file,
// and the Cancel-click observer attached to the one running Studio of the project and IDE app. A
// dry run plans the same and writes and attaches nothing. Blocks on the file system, the process
// scans and the attach (up to two minutes per helper child).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/studio/ide_console_capture.hpp"
#include "error/result.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"

namespace velmora::commands {

struct IdeMonitoringPreparationRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> ide_app_path;
  bool dry_run = false;
};

struct IdeMonitoringPreparationReport {
  bool dry_run = false;
  std::string project_root;
  std::optional<std::string> ide_app_path;
  bool studio_properties_changed = false;
  bool debug_log_settings_changed = false;
  std::string cancel_click_observer_status;  // "dry_run", "ide_app_unavailable", "ide_not_running", ...
  std::optional<std::uint32_t> ide_pid;
  std::string cancel_event_path;
  std::vector<IdeConsoleCapturePreparationReport> ide_console_captures;
  std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics;
  std::string message;
};

// "ide_monitoring_preparation.v1", keys in order; absent values and empty lists left out.
void to_json(nlohmann::ordered_json& out, const IdeMonitoringPreparationReport& report);

// The report, or the first failing step's error (files written before it stay).
[[nodiscard]] Result<IdeMonitoringPreparationReport> prepare_ide_monitoring(IdeMonitoringPreparationRequest request);

}  // namespace velmora::commands
