#pragma once
// Restoring a project database from a backup through the engine's `restore-database`: the request
// with its two modes (a dry run that plans, then the execution with the plan's token), the report
// the engine prints, the progress lines of an execution, and the state of the project's restore row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server_ops/line_text_buffer.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class DatabaseRestoreBackend { h2, sqlServer };
std::string_view rawValue(DatabaseRestoreBackend backend);
std::string_view displayName(DatabaseRestoreBackend backend);

enum class DatabaseRestoreReportPhase { planned, completed };

struct DatabaseRestoreReport {
  inline static const std::string currentSchemaVersion = "database_restore.v1";
  std::string schemaVersion;
  DatabaseRestoreReportPhase phase = DatabaseRestoreReportPhase::planned;
  bool dryRun = false;
  bool completed = false;
  bool restored = false;
  bool rolledBack = false;
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  DatabaseRestoreBackend backend = DatabaseRestoreBackend::h2;
  std::string targetLabel;
  std::string backupPath;
  std::uint64_t sourceSizeBytes = 0;
  std::optional<std::string> confirmationToken;
  std::vector<std::string> warnings;
  bool operator==(const DatabaseRestoreReport&) const = default;

  static Decoded<DatabaseRestoreReport> decode(std::string_view text);
  // The token trimmed; none when nothing is left.
  std::optional<std::string> executionConfirmationToken() const;
  bool isConfirmationPlan() const;
  bool isSuccessfulExecution() const;
};

struct DatabaseRestoreRequest {
  struct DryRun {
    bool operator==(const DryRun&) const = default;
  };
  struct Execute {
    std::string confirmationToken;
    bool operator==(const Execute&) const = default;
  };
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  std::string backupPath;
  std::variant<DryRun, Execute> mode;
  bool operator==(const DatabaseRestoreRequest&) const = default;

  std::vector<std::string> arguments() const;
  // Root and backup by their canonical paths; Application and environment exactly.
  bool matchesSelectionIdentity(const DatabaseRestoreReport& report) const;
};

enum class DatabaseRestoreProgressPhase {
  validating,
  copying,
  restoring,
  verifying,
  committing,
  finalizing,
  completed
};

struct DatabaseRestoreProgressEvent {
  inline static const std::string currentSchemaVersion = "database_restore_progress.v1";
  std::string schemaVersion;
  DatabaseRestoreProgressPhase phase = DatabaseRestoreProgressPhase::validating;
  std::string message;
  std::int64_t percent = 0;
  std::optional<std::uint64_t> estimatedRemainingSeconds;
  bool operator==(const DatabaseRestoreProgressEvent&) const = default;

  static Decoded<DatabaseRestoreProgressEvent> decode(std::string_view text);
  std::int64_t boundedPercent() const;
  double fractionCompleted() const { return static_cast<double>(boundedPercent()) / 100.0; }
};

// One per execution: unmarked progress lines among the engine's other standard error text.
class DatabaseRestoreProgressStreamDecoder {
 public:
  std::vector<DatabaseRestoreProgressEvent> consume(std::string_view text);
  std::vector<DatabaseRestoreProgressEvent> consumeBytes(std::string_view bytes);

 private:
  std::vector<DatabaseRestoreProgressEvent> decodeLines(const std::vector<std::string>& lines) const;
  BoundedTextLines lines_;
};

struct DatabaseRestoreRowKey {
  std::string normalizedProjectRoot;
  explicit DatabaseRestoreRowKey(std::string_view projectRoot);
  bool operator==(const DatabaseRestoreRowKey&) const = default;
  auto operator<=>(const DatabaseRestoreRowKey&) const = default;
};

enum class DatabaseRestoreOperationPhase { preparing, restoring, succeeded, succeededWithWarnings, failed };
bool isActive(DatabaseRestoreOperationPhase phase);

struct DatabaseRestoreRowState {
  DatabaseRestoreOperationPhase phase = DatabaseRestoreOperationPhase::preparing;
  std::string message;
  std::optional<DatabaseRestoreProgressEvent> progress;
  bool operator==(const DatabaseRestoreRowState&) const = default;
  bool isActive() const { return velmora::mac::isActive(phase); }
};

}  // namespace velmora::mac
