#pragma once
// The two cleanup-script bundles ("mini" and "nano") and the engine command lines that generate
// them: the schema snapshot, the whole SQL Server bundle, or one run per script.

#include <optional>
#include <string>
#include <vector>

#include "runner/command_catalog.hpp"

namespace velmora::mac {

struct SQLGenerationCommandStep {
  std::string outputFileName;
  std::vector<std::string> arguments;
  bool needsFKSnapShot = true;
  bool operator==(const SQLGenerationCommandStep&) const = default;

  std::vector<std::string> buildArguments(const std::string& projectRoot, const std::string& configPath,
                                          const std::string& fkSnapshotPath, const std::string& outputDirectory) const;
};

struct SQLGenerationCommandBundle {
  std::string id;
  std::string title;
  std::string systemImage;
  std::string outputDirectoryName;
  std::vector<SQLGenerationCommandStep> steps;
  CommandRisk risk = CommandRisk::reviewOnly;
  double timeoutSeconds = 1200;
  bool operator==(const SQLGenerationCommandBundle&) const = default;

  std::string sqlApplyBundleID() const { return outputDirectoryName == "nano_scripts" ? "nano" : "mini"; }
  std::string sqlFieldTitle() const { return sqlApplyBundleID(); }

  std::optional<std::string> outputDirectory(const std::string& projectRoot) const;
  std::optional<std::string> outputDirectoryBesideSnapshot(const std::string& fkSnapshotPath) const;
  std::string schemaSnapshotPath(const std::string& projectRoot) const;
  std::vector<std::string> buildSchemaSnapshotCommand(const std::string& projectRoot,
                                                      const std::string& applicationName,
                                                      const std::string& environmentName,
                                                      const std::string& configPath) const;
  std::vector<std::string> buildSQLServerBundleCommand(const std::string& projectRoot, const std::string& configPath,
                                                       const std::string& fkSnapshotPath) const;
  std::vector<std::vector<std::string>> buildCommands(const std::string& projectRoot, const std::string& configPath,
                                                      const std::string& fkSnapshotPath) const;
};

}  // namespace velmora::mac
