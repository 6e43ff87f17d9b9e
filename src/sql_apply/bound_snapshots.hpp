#pragma once
// What finally runs is byte for byte what was approved: sqlcmd found and verified, private
// read-only copies of sqlcmd and of the H2 JAR in the plan directory (0500 and 0400, one link,
// re-read against the approved bytes and held open), the H2 Java executable bound by identity and
// content, the approved script snapshots read back, and the checks made just before a child starts
// (in the parent, and in the child between fork and exec).
//
// Linux has no user immutable flag for an unprivileged user: the copies are pinned by their exact
// mode, owner, single link, content re-read and the descriptor held for the run, and the child is
// started from that descriptor (/proc/self/fd/N), so the verified inode runs even if a name is
// swapped afterwards. There is no quarantine attribute either.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "sql_apply/bundle_scripts.hpp"
#include "sql_apply/plan_records.hpp"
#include "sql_apply/private_state.hpp"

namespace velmora::sql_apply {

struct VerifiedSqlcmdExecutable {
  std::string canonical_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::string bytes;
  SqlApplyPlanExecutor plan_record() const;
};

struct BoundSqlcmdExecutable {
  std::string source_canonical_path;
  std::string snapshot_path;
  UnixFileStabilityIdentity identity;
  platform::UniqueFd fd;  // read-only, at offset 0
};

struct BoundH2JarSnapshot {
  std::string snapshot_path;
  UnixFileStabilityIdentity identity;
  platform::UniqueFd fd;
};

struct BoundH2JavaExecutable {
  std::string canonical_path;
  UnixFileStabilityIdentity identity;
  platform::UniqueFd fd;
};

// The explicit path, else ZEDORIZID_SQLCMD_PATH, else SQLCMD, else "sqlcmd" through PATH.
Result<VerifiedSqlcmdExecutable> resolve_verified_sqlcmd_executable(const std::optional<std::filesystem::path>& path);
// No quarantine attribute exists on Linux: always passes.
Status reject_quarantined_sqlcmd(int fd);

Result<BoundSqlcmdExecutable> create_bound_sqlcmd_snapshot(const OpenedSqlApplyPlanDirectory& directory,
                                                           VerifiedSqlcmdExecutable executable);
Result<BoundH2JarSnapshot> create_bound_h2_jar_snapshot(const OpenedSqlApplyPlanDirectory& directory,
                                                        const SqlApplyPlanH2File& jar, std::string_view bytes);
Result<BoundH2JavaExecutable> open_bound_h2_java(const SqlApplyPlanH2File& java);

Result<std::vector<PreparedSqlApplyScript>> read_verified_snapshot_scripts(const OpenedSqlApplyPlanDirectory& directory,
                                                                            const PersistedSqlApplyPlan& plan);

Status verify_macos_sqlcmd_snapshot_path(const std::string& path, const UnixFileStabilityIdentity& expected);
Status verify_macos_h2_jar_snapshot_path(const std::string& path, const UnixFileStabilityIdentity& expected);

// Between fork and exec: no allocation, an errno (ESTALE for a mismatch) or 0.
int verify_child_descriptor_identity(int fd, const UnixFileStabilityIdentity& expected) noexcept;
int verify_child_macos_sqlcmd_path(const char* path, const UnixFileStabilityIdentity& expected) noexcept;
int verify_child_bound_regular_path(const char* path, const UnixFileStabilityIdentity& expected,
                                    bool immutable_required) noexcept;
int clear_child_descriptor_cloexec(int fd) noexcept;

// The Linux stand-in for the immutable flag: no write bit at all on a copy only we own.
bool pinned_read_only(const UnixFileStabilityIdentity& identity) noexcept;

}  // namespace velmora::sql_apply
