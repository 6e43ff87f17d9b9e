#pragma once
// The records the cleanup script generators share: the request a subcommand's options fill (the
// live snapshot collector reads its connection fields from it), the transaction mode of a script,
// the age window of a retention cleanup and the report every generator returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::database::generator {

enum class CleanupSqlTransactionMode : std::uint8_t { atomic = 0, streaming = 1 };

// A count of days or of months; six months unless the command line says otherwise.
struct RetentionWindow {
  enum class Unit : std::uint8_t { days, months };
  Unit unit = Unit::months;
  std::uint32_t count = 6;
  bool operator==(const RetentionWindow&) const = default;
};

struct CleanupSqlGeneratorRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> fk_snapshot;
  std::optional<std::filesystem::path> snapshot_output;
  std::string root_entity = "PolicyPeriod";
  std::optional<std::string> root_timestamp_column;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;  // only ever from the engine's environment
  bool trusted_connection = false;
  RetentionWindow retention;
  std::optional<std::uint32_t> delete_batch_size;
  std::optional<std::uint32_t> root_batch_size;
  CleanupSqlTransactionMode transaction_mode = CleanupSqlTransactionMode::atomic;
  std::optional<std::uint64_t> effdated_heavy_threshold;
  std::optional<std::uint64_t> descendant_heavy_threshold;
  bool effdated_disable_root_nonclustered_indexes = false;
  bool full_policy_family_cleanup = false;
  bool full_policy_family_keep_latest_per_business_unit = false;
  bool skip_orphan_effdated_cleanup = false;
  bool cleanup_orphan_retireables = false;
  bool shrink_database_at_end = false;
  bool cleanup_unused_accounts = false;
  bool cleanup_unused_organizations = false;
  bool cleanup_unused_users = false;
};

struct CleanupSqlGeneratorReport {
  std::filesystem::path output_path;  // as the project artifact writer returned it
  std::string root_table;             // "{schema}.{table}"
  std::string snapshot_source;
  std::string rules_source;  // rules_source_text, or "built-in defaults"
  std::vector<std::string> warnings;
};

// The path as the platform displays it (bytes that are not UTF-8 become U+FFFD).
std::string rules_source_text(std::filesystem::path path);

}  // namespace velmora::database::generator
