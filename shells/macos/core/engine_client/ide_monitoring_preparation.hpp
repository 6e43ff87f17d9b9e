#pragma once
// The report of "prepare-ide-monitoring": whether the project's logging settings changed and the
// state of Studio's Cancel-click observer.

#include <cstdint>
#include <optional>
#include <string>

#include "engine_client/project_build_tasks.hpp"

namespace velmora::mac {

struct IDEMonitoringPreparationReport {
  std::string schemaVersion;
  std::string projectRoot;
  bool debugLogSettingsChanged = false;
  IDEBuildCancelObserverStatus cancelClickObserverStatus = IDEBuildCancelObserverStatus::dryRun;
  std::optional<std::uint32_t> idePID;

  static Decoded<IDEMonitoringPreparationReport> decode(const json::Value& value);
};

}  // namespace velmora::mac
