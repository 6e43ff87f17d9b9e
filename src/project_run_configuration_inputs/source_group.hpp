#pragma once
// The two groups of run-configuration files of a project and the listing of a
// runConfigurations folder.
//
//   Idea              .idea/workspace.xml                      .idea/runConfigurations
//   ConfigurationEtc  modules/configuration/etc/workspace.xml  modules/configuration/etc/runConfigurations

#include <filesystem>
#include <vector>

#include "error/result.hpp"

namespace velmora::project::run_configuration_inputs {

enum class SourceGroup { Idea, ConfigurationEtc };

// The group's workspace file and runConfigurations folder under a project root (joined,
// nothing looked up).
std::filesystem::path workspace_path(SourceGroup group, const std::filesystem::path& root);
std::filesystem::path run_configurations_dir(SourceGroup group, const std::filesystem::path& root);

// True when `path` names one of the group's source files: the workspace file, or a path with
// the extension "xml" directly in the runConfigurations folder. Compared component by
// component; nothing is read from disk.
bool contains_source(SourceGroup group, const std::filesystem::path& root, const std::filesystem::path& path);

// Lists the configuration files of one runConfigurations folder, sorted by name bytes.
class Inputs {
 public:
  virtual ~Inputs() = default;
  virtual Result<std::vector<std::filesystem::path>> xml_files(const std::filesystem::path& folder) const = 0;
};

// Over the live file system. A folder that does not exist (links followed) lists nothing;
// one that can't be listed is an Io error. Every entry counts toward the bound of 4,096
// ("project XML directory entry limit exceeded"); entries whose extension is exactly "xml"
// are kept and must be regular files, not links ("project XML source must be a regular
// non-reparse file").
class LiveInputs final : public Inputs {
 public:
  Result<std::vector<std::filesystem::path>> xml_files(const std::filesystem::path& folder) const override;
};

// The ordered source files of a group under a project root: for Idea the workspace file
// (when it exists) then the folder's files; for ConfigurationEtc the folder's files, then
// the workspace file. Listing failures are returned; no partial list.
Result<std::vector<std::filesystem::path>> sources_under(const std::filesystem::path& root, SourceGroup group);

}  // namespace velmora::project::run_configuration_inputs
