#pragma once
// The SQL apply state root and its private primitives: owner-only directories (0700) and files
// (0600, one link) reached without following links and re-identified around every use, and the
// store of pending plans, one directory per approval digest, created once, consumed once by an
// exclusive rename and removed only when it holds nothing but what the engine put there.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "sql_apply/bundle_scripts.hpp"
#include "sql_apply/plan_records.hpp"

namespace velmora::sql_apply {

inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::size_t kMaxPendingPlans = 128;
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kConsumedManifestName = "manifest.consumed.json";

// One status call's view of a file or directory. Linux has no user file flags here: `flags` is 0.
struct UnixFileStabilityIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t link_count = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanos = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t flags = 0;
  static UnixFileStabilityIdentity from(const struct stat& st) noexcept;
  bool operator==(const UnixFileStabilityIdentity&) const = default;
};

// Milliseconds since the epoch (0 for a clock before it).
std::uint64_t unix_time_millis();

Result<std::filesystem::path> sql_apply_state_root(const std::optional<std::filesystem::path>& override_path);
Status ensure_private_directory(const std::filesystem::path& path);
Result<std::filesystem::path> pending_plan_directory(const std::optional<std::filesystem::path>& override_path,
                                                     std::string_view digest);
Status sync_directory(const std::filesystem::path& path);
Status sync_descriptor(int fd);
Result<platform::UniqueFd> open_private_directory_path(const std::filesystem::path& path);
Status validate_private_directory_metadata(std::uint32_t mode, std::uint32_t owner);

struct OpenedSqlApplyPlanDirectory {
  std::string name;
  UnixFileStabilityIdentity identity;
  platform::UniqueFd parent;
  platform::UniqueFd directory;
  int fd() const noexcept { return directory.get(); }
};

Result<OpenedSqlApplyPlanDirectory> open_private_plan_directory(const std::filesystem::path& path);
Result<OpenedSqlApplyPlanDirectory> open_private_plan_directory_at(platform::UniqueFd parent, std::string_view name);
Result<OpenedSqlApplyPlanDirectory> create_opened_private_plan_directory(const std::filesystem::path& path);

// The current path of an open descriptor (readlink of /proc/self/fd/N).
Result<std::string> macos_descriptor_path(int fd);

Status write_private_file_at(int directory_fd, std::string_view name, std::string_view bytes);
Result<std::string> read_private_file_at(int directory_fd, std::string_view name, std::uint64_t max_bytes);
bool private_file_exists_at(int directory_fd, std::string_view name) noexcept;

Status write_pending_plan(const OpenedSqlApplyPlanDirectory& directory, const PersistedSqlApplyPlan& plan,
                          std::span<const PreparedSqlApplyScript> scripts);
Result<PersistedSqlApplyPlan> read_pending_plan(const OpenedSqlApplyPlanDirectory& directory);
Status consume_pending_plan(const OpenedSqlApplyPlanDirectory& directory);
Status prune_stale_sql_apply_plans(const std::optional<std::filesystem::path>& override_path);
Status remove_owned_plan_directory(const OpenedSqlApplyPlanDirectory& directory);

bool is_sqlcmd_snapshot_name(std::string_view name) noexcept;
bool is_h2_jar_snapshot_name(std::string_view name) noexcept;

// Removes the plan directory when destroyed (a failure is ignored), unless disarmed: a run that
// lost the consumption of its plan to another run must leave that run's directory alone.
class PendingPlanCleanup {
 public:
  explicit PendingPlanCleanup(OpenedSqlApplyPlanDirectory directory) : directory_(std::move(directory)) {}
  PendingPlanCleanup(const PendingPlanCleanup&) = delete;
  PendingPlanCleanup& operator=(const PendingPlanCleanup&) = delete;
  ~PendingPlanCleanup();
  const OpenedSqlApplyPlanDirectory& directory() const noexcept { return directory_; }
  void disarm() noexcept { armed_ = false; }

 private:
  OpenedSqlApplyPlanDirectory directory_;
  bool armed_ = true;
};

}  // namespace velmora::sql_apply
