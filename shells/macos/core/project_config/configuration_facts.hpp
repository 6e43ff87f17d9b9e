#pragma once
// What a project's configuration area shows, read from the store on every refresh (the page
// rebuilds the area only when these change).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server_memory/server_memory_inspection.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

struct ProjectConfigurationFacts {
  std::vector<std::string> applicationOptions;
  std::string selectedApplicationName;
  bool canChangeApplication = false;
  std::vector<std::string> environmentOptions;
  std::string selectedEnvironmentName;
  bool canChangeEnvironment = false;
  // The selected Application's configured port.
  std::optional<std::uint16_t> confirmedPort;
  bool canChangePort = false;
  bool isPortSaving = false;
  bool canEditVMArguments = false;
  std::optional<std::string> companyName;
  // The Minimal UI Theme switch's inputs.
  bool minimalUIThemeEnabled = false;
  std::optional<MinimalUIThemeState> minimalUIThemeState;
  bool isMinimalUIThemeUpdating = false;
  std::optional<std::string> minimalUIThemeMessage;
  std::optional<std::string> minimalUIThemeError;
  bool isMinimalUIThemeInteractive = false;
  std::optional<ServerMemoryInspectionState> serverMemory;
  std::string configPath;
  bool isIDEOpen = false;
  bool operator==(const ProjectConfigurationFacts&) const = default;
};

}  // namespace velmora::mac
