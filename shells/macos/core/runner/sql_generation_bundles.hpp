#pragma once
// The two cleanup-script bundles ("mini" and "nano") and the engine command lines that generate
// them (the schema snapshot, the whole SQL Server bundle, the H2 bundle, or one run per script) and
// that plan, apply, follow and cancel their application.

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
  // An H2 database's whole bundle in one run, with the project JDK's Java.
  std::vector<std::string> buildH2BundleCommand(const std::string& projectRoot, const std::string& applicationName,
                                                const std::string& environmentName, const std::string& javaPath) const;
};

// The engine commands of SQL apply for one project root and bundle id ("mini" or "nano"): the plan
// of exactly what would run, the run of an approved plan with the runtime the plan pinned (H2: its
// Java and H2 JAR; SQL Server: its sqlcmd), and the job's status and cancellation.
namespace SQLApplyCommands {
// "--config" and the path lead when the path is not empty; an H2 plan names the Java to use.
std::vector<std::string> plan(const std::string& projectRoot, const std::string& applicationName,
                              const std::string& environmentName, const std::string& bundleID,
                              const std::string& configPath, const std::optional<std::string>& javaPath);
std::vector<std::string> applyH2(const std::string& projectRoot, const std::string& applicationName,
                                 const std::string& environmentName, const std::string& bundleID,
                                 const std::string& approvalDigest, const std::string& javaPath,
                                 const std::string& h2JarPath);
std::vector<std::string> applySQLServer(const std::string& projectRoot, const std::string& applicationName,
                                        const std::string& environmentName, const std::string& bundleID,
                                        const std::string& approvalDigest, const std::string& sqlcmdPath);
std::vector<std::string> status(const std::string& projectRoot, const std::string& bundleID);
std::vector<std::string> cancel(const std::string& projectRoot, const std::string& bundleID);
}  // namespace SQLApplyCommands

}  // namespace velmora::mac
