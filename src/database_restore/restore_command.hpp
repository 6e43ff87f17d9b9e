#pragma once
// `restore-database`: a dry run plans the restore of one Application environment's database from
// a backup and returns the plan with its confirmation token; the real run takes the per-project
// restore lock, plans again, requires the same token and runs the SQL Server or H2 restore with
// progress lines. An H2 real run takes the plan's two digests while it stages (the backup's as it
// copies it, the database's beside the stage's proofs) and proves the token before anything is
// exchanged, so the backup is read once where the plan and the copy each read it. The SQL Server backend, the lock, the server guard and the H2 proof are
// replaceable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database_restore/file_identity.hpp"
#include "database_restore/h2_stage_proof.hpp"
#include "database_restore/h2_target.hpp"
#include "database_restore/progress.hpp"
#include "database_restore/server_stop_guard.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::database_restore {

struct DatabaseRestoreRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string env;
  std::filesystem::path backup_path;
  bool dry_run = false;
  std::optional<std::string> confirmation_token;
  bool progress_json = false;
};

struct SqlServerRestoreTarget {
  std::string database;
  std::string container_identity;
  std::string database_identity;
  std::uint16_t port = 1433;
  bool operator==(const SqlServerRestoreTarget&) const = default;
};
using RestoreTarget = std::variant<SqlServerRestoreTarget, H2RestoreTarget>;

struct RestorePlan {
  std::filesystem::path project_root;
  std::string application_name;
  std::string environment;
  RestoreSource source;
  std::string product_properties_sha256;
  FileIdentity product_properties_identity;
  std::string run_configuration_sha256;
  FileIdentity run_configuration_identity;
  std::string database_configuration_sha256;
  FileIdentity database_configuration_identity;
  std::string target_label;
  std::string confirmation_token;
  RestoreTarget target;
  std::string h2_user;  // the configured user an H2 target's proof opens the backup as; not in the token
};

struct DatabaseRestoreReport {
  std::string phase;
  bool dry_run = false;
  bool completed = false;
  bool restored = false;
  std::string project_root;
  std::string application_name;
  std::string environment;
  std::string backend;
  std::string target_label;
  std::string backup_path;
  std::uint64_t source_size_bytes = 0;
  std::optional<std::string> confirmation_token;
  std::vector<std::string> warnings;
};
void to_json(nlohmann::ordered_json& out, const DatabaseRestoreReport& report);

// An exclusive advisory lock on an open lock file; dropping it releases the lock.
struct HeldRestoreLock {
  platform::UniqueFd file;
};

class RestoreLockProvider {
 public:
  virtual ~RestoreLockProvider() = default;
  virtual Result<HeldRestoreLock> acquire(const DatabaseRestoreRequest& request) const = 0;
};

// "$HOME/.velmora/database-restore-locks/<key>.lock", never removed.
class FileRestoreLockProvider final : public RestoreLockProvider {
 public:
  Result<HeldRestoreLock> acquire(const DatabaseRestoreRequest& request) const override;
};

struct SqlServerTargetIdentities {
  std::string container_identity;
  std::string database_identity;
};
using RestoreProgressSink = std::function<void(DatabaseRestoreProgressPhase phase, std::uint32_t percent,
                                               std::string_view message)>;

class SqlServerRestoreBackend {
 public:
  virtual ~SqlServerRestoreBackend() = default;
  virtual Result<SqlServerTargetIdentities> inspect(std::uint16_t port, std::string_view database) const = 0;
  virtual Result<std::vector<std::string>> restore_with_progress(const std::filesystem::path& backup,
                                                                 const SqlServerRestoreTarget& target,
                                                                 std::string_view source_sha256,
                                                                 const std::function<Status()>& stop_recheck,
                                                                 const RestoreProgressSink& progress) const = 0;
};

bool is_loopback_sql_server_host(std::string_view host);
// 3 to 63 bytes: an ASCII letter, then ASCII letters, digits and "_".
bool is_valid_sql_server_database_name(std::string_view name) noexcept;
// The configured SQL Server database name of `environment` holds none of "]", "'", ";" or a control
// character, which no command that restores into it or applies SQL to it takes: else "target
// database name is invalid: the SQL Server database name of environment `{environment}` holds `]`,
// `'`, `;` or a control character; correct it in the project's database-config.xml".
Status require_safe_sql_server_database_name(std::string_view name, std::string_view environment);
// The restore's own rule on top: else "target database name is invalid: the SQL Server database
// name of environment `{environment}` must be 3 to 63 ASCII letters, digits or underscores starting
// with a letter; correct it in the project's database-config.xml".
Status require_valid_configured_sql_server_database_name(std::string_view name, std::string_view environment);
Status validate_sql_server_source(const std::filesystem::path& path);
Status ensure_private_restore_directory(const std::filesystem::path& path, bool strict);
// The lock file's name key: 64 lower-case hex digits over the canonical root.
std::string restore_lock_key(const std::filesystem::path& canonical_root);
std::string confirmation_token(const RestorePlan& plan);

// Called with the canonical root and the H2 database file before the file is checked, so what
// an interrupted restore left beside it can be resolved first.
using H2LeftoverResolver =
    std::function<Status(const std::filesystem::path& project_root, const std::filesystem::path& target_path)>;

// The backup and an H2 target are hashed side by side. With `defer_h2_digests` an H2 plan leaves
// both digests empty (and its token unset): the restore computes them while it copies and
// completes the plan then (`complete_h2_plan`).
Result<RestorePlan> build_restore_plan(const DatabaseRestoreRequest& request, const ServerStopGuard& guard,
                                       const SqlServerRestoreBackend& backend,
                                       const H2LeftoverResolver& resolve_leftovers = {}, bool defer_h2_digests = false);
// The H2 plan with its two digests filled in and its token computed.
RestorePlan complete_h2_plan(RestorePlan plan, const std::string& source_sha256, const std::string& target_sha256);
DatabaseRestoreReport report_from_plan(const RestorePlan& plan, bool executed, bool dry_run,
                                       std::vector<std::string> warnings);
// Both runs first resolve what an interrupted H2 restore left (h2_restore_record.hpp), holding
// the restore lock while they do (a dry run takes it only then), and prepare the H2 proof, so a
// project that can't prove a backup learns it from the dry run.
Result<DatabaseRestoreReport> run_with_dependencies_and_progress(const DatabaseRestoreRequest& request,
                                                                 const RestoreLockProvider& locks,
                                                                 const ServerStopGuard& guard,
                                                                 const SqlServerRestoreBackend& backend,
                                                                 H2StageProof& proof,
                                                                 DatabaseRestoreProgressReporter& reporter);

}  // namespace velmora::database_restore
