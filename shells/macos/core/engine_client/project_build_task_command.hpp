#pragma once
// What a project Build, Clean or full clean asks of the engine's `run-project-build-task`.

#include <optional>
#include <string>

#include "engine_client/lifecycle_events.hpp"
#include "engine_client/project_build_tasks.hpp"

namespace velmora::mac {

struct ProjectBuildTaskCommand {
  std::string configPath;  // may be empty
  std::string projectRoot;
  std::string applicationName;
  std::optional<std::string> ideAppPath;
  IDEProjectBuildTask task = IDEProjectBuildTask::build;
  std::optional<bool> buildAccelerator;       // none: the engine's default
  std::optional<bool> blockBuildOnLowMemory;  // none: the engine's default
  std::string cancelFile;                     // may be empty
  bool dryRun = false;
  std::optional<NativeAppProjectBuildLifecycleAuthority> lifecycleAuthority;
};

}  // namespace velmora::mac
