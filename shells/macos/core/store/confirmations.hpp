#pragma once
// The records the store publishes for the main window to ask or tell the user: the outcome of a
// server action (shown as a plain alert, or as the failure-details sheet when it carries details),
// and the five confirmations of guarded work. Each is identified by its `id`. With the two texts
// that summarise a database restore and an SQL run before the user approves them.

#include <optional>
#include <string>
#include <string_view>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/sql_generation_bundles.hpp"
#include "server_ops/database_restore.hpp"
#include "server_ops/sql_apply_plan.hpp"

namespace velmora::mac {

struct ServerActionSafetyAlert {
  std::string id;  // a UUID
  std::string title;
  std::string message;
  std::optional<CommandFailureDetails> details;
  bool showsServerStartMemoryToggle = false;
  bool operator==(const ServerActionSafetyAlert&) const = default;
  // A fresh id, no details, no memory switch.
  static ServerActionSafetyAlert plain(std::string title, std::string message);
};

// The refusal of a Build, Start or Restart that wants the Build Accelerator without an exact
// Application and IDE app (the alert's message), and where the Projects page has them.
namespace BuildAcceleratorSelectionRefusal {
inline constexpr std::string_view message =
    "Build Accelerator requires the exact selected IntelliJ Application and IntelliJ IDEA app. Refresh Projects, "
    "select both values, and try again.";
inline constexpr std::string_view whereToChoose =
    "The Application is chosen on the Projects page, in the project's Configuration under Application. The IDE app "
    "is the Studio that the project's start script names in IDEA_HOME; the projects refresh by themselves. To Build "
    "and Start without the accelerator, turn the project's Build Accelerator off under Performance.";
}  // namespace BuildAcceleratorSelectionRefusal

struct ProjectDeleteConfirmation {
  std::string id;
  IdeDiscoveryEntry ide;
  std::string ideID;
  std::string projectName;
  std::string projectRoot;
  std::string applicationName;
  std::string configPath;
  bool dryRun = false;
  bool operator==(const ProjectDeleteConfirmation&) const = default;
};

struct ProjectCloneConfirmation {
  std::string id;
  IdeDiscoveryEntry ide;
  std::string projectRoot;
  bool dryRun = false;
  std::uint64_t warningThresholdGib = 0;
  std::string estimatedCloneSize;
  std::string estimatedFreeAfterClone;
  bool operator==(const ProjectCloneConfirmation&) const = default;
  std::string message() const;
};

struct DatabaseRestoreConfirmation {
  std::string id;
  DatabaseRestoreRowKey rowKey;
  std::string projectName;
  DatabaseRestoreRequest request;
  DatabaseRestoreReport report;
  bool operator==(const DatabaseRestoreConfirmation&) const = default;
};

struct SQLApplyConfirmation {
  std::string id;
  SQLGenerationCommandBundle bundle;
  IdeDiscoveryEntry ide;
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  SQLApplyPlan plan;
  bool operator==(const SQLApplyConfirmation&) const = default;
};

struct PasskeySetupPrompt {
  std::string id;
  std::string title;
  std::string userDisplayName;
  bool operator==(const PasskeySetupPrompt&) const = default;
};

// The lines of the restore question, joined by line feeds (8 lines, then one per warning after an
// empty line).
std::string databaseRestoreConfirmationMessage(const DatabaseRestoreConfirmation& confirmation);
// The SQL run question: 13 lines for a plan with H2 files, 11 for an SQL Server plan.
std::string sqlApplyConfirmationMessage(const SQLApplyConfirmation& confirmation);
// "Run " followed by the number of scripts and " SQL Scripts".
std::string sqlApplyConfirmationButtonTitle(const SQLApplyConfirmation& confirmation);

}  // namespace velmora::mac
