#pragma once
// A discovered project's Applications, environments, database capabilities, server ports and
// Studio power-save mode, read from its run configurations, the files under
// modules/configuration/config and the project-local Studio settings. Everything here only
// reads the project, on the caller's thread.
//
// The per-entry steps (discover_applications, discover_environments, discover_power_save_mode)
// never fail: a failure becomes the error text the classification turns into an evidence item.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/database_target.hpp"
#include "error/result.hpp"
#include "ide_discovery/database_capability.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::ide_discovery {

// Directory entries examined in each environment directory.
inline constexpr std::size_t kEnvironmentDirectoryEntryLimit = 4'096;
// Bytes read of config.xml and database-config.xml.
inline constexpr std::uint64_t kEnvironmentXmlLimit = 2'097'152;

struct EnvironmentOptions {
  // Unique ignoring ASCII case, in the order found: "local", configuration-file names,
  // integration-file names, logging-file names, config.xml names, database-config.xml names.
  std::vector<std::string> environments;
  std::map<std::string, std::string> application_environments;  // Application -> environment
  std::map<std::string, std::string> environment_warnings;      // Application -> warning
  bool operator==(const EnvironmentOptions&) const = default;
};

// Application name -> its VM parameters (none when the configuration has none).
using ApplicationVmParameters = std::map<std::string, std::optional<std::string>>;

// Fails with the run configurations' read error, the bounded read's Io error of config.xml or
// database-config.xml, or their XML error (a document type declaration included).
Result<EnvironmentOptions> collect_environment_options(const project::ZedorizidProject& project);

// Appends the trimmed name unless it is empty, holds white space, NUL, `"`, `$`, `&`, `'`, `/`,
// `<`, `>` or `\`, or its ASCII lower-case key is already in `keys`.
void push_environment(std::vector<std::string>& list, std::set<std::string>& keys, std::string_view name);

// What the engine can do with the environment's database, by the resolved target's kind.
IdeDiscoveryDatabaseCapability database_capability(const project::ZedorizidProject& project,
                                                   std::string_view environment, const backup::DatabaseTarget& target);

// The VM parameters of each named Application. Fails with the run configurations' read error,
// MissingRunConfiguration "{name} (Application)" for a name without a configuration, or the
// ambiguity message for a name with several.
Result<ApplicationVmParameters> collect_application_vm_parameters(const project::ZedorizidProject& project,
                                                                  const std::vector<std::string>& names);

// The Applications and server ports of a discovery entry.
struct ApplicationDiscovery {
  std::string application_name;  // the selected one, else "Server", else the first; "" without any
  std::vector<std::string> available_applications;
  std::optional<std::string> selected_application;  // the IDE's selection, even when not listed
  std::map<std::string, std::uint16_t> application_server_ports;
  std::optional<std::string> application_run_configuration_error;
  std::optional<std::string> selected_application_run_configuration_error;
  std::optional<std::string> application_server_ports_error;
  bool operator==(const ApplicationDiscovery&) const = default;
};
ApplicationDiscovery discover_applications(const project::ZedorizidProject& project);

// The environments and database capabilities of a discovery entry; after a failed collection
// everything is empty and the error's display text is set.
struct EnvironmentDiscovery {
  EnvironmentOptions options;
  std::map<std::string, IdeDiscoveryDatabaseCapability> database_capabilities;
  std::optional<std::string> environment_discovery_error;
  bool operator==(const EnvironmentDiscovery&) const = default;
};
EnvironmentDiscovery discover_environments(const project::ZedorizidProject& project);

// The capability of each environment; an unresolvable target is "unsupported".
std::map<std::string, IdeDiscoveryDatabaseCapability> discover_database_capabilities(
    const project::ZedorizidProject& project, const std::vector<std::string>& environments);

// "{environment}={backend text}" for each capability in key order, joined with ", ".
std::string database_capabilities_evidence(const std::map<std::string, IdeDiscoveryDatabaseCapability>& capabilities);

// The Studio power-save mode, or the display text of the error reading it.
struct PowerSaveDiscovery {
  std::optional<bool> power_save_mode;
  std::optional<std::string> error;
  bool operator==(const PowerSaveDiscovery&) const = default;
};
PowerSaveDiscovery discover_power_save_mode(const std::filesystem::path& project_root);

}  // namespace velmora::ide_discovery
