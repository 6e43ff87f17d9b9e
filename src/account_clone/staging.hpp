#pragma once
// Each clone run's private staging directory: "account-clone-files/{prepare|apply}-" and 24
// random letters and digits inside the transfer state directory, 0700, owned by the run through
// an exclusive lock on its ".operation.lock" for the handle's whole life, and holding only the
// seven names below. Every step goes through held descriptors without following links and proves
// the recorded identities again. A handle released without a successful cleanup recovers a half-
// made target and removes what it safely can; a failed recovery keeps the control files for the
// next run's sweep. A prepare run instead marks its ciphertext ready and retains the directory for
// upload; the sweep keeps such a directory while its marker is at most a day old.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_clone/target_reservation.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::project_database_transfer {
class ProjectDatabaseTransferProvider;
}

namespace velmora::transfer {

inline constexpr std::string_view kStagingRootName = "account-clone-files";
inline constexpr std::string_view kStagingLock = ".operation.lock";
inline constexpr std::string_view kStagingArchive = "clone.zip";
inline constexpr std::string_view kStagingCiphertext = "clone.age";
inline constexpr std::string_view kStagingDatabaseArtifact = "database-artifact.bin";
inline constexpr std::string_view kStagingReadyMarker = ".ciphertext-ready";
inline constexpr std::string_view kStagingTargetJournal = ".target-recovery.json";
inline constexpr std::string_view kStagingDatabaseJournal = ".database-container-artifact-recovery.json";
inline constexpr std::string_view kReadyMarkerTag = "velmora:ciphertext-ready:v1:";
inline constexpr std::uint64_t kReadyMarkerMaxAge = 86'400;

class PrivateCloneStagingDirectory {
 public:
  PrivateCloneStagingDirectory(PrivateCloneStagingDirectory&& other) noexcept;
  PrivateCloneStagingDirectory& operator=(PrivateCloneStagingDirectory&&) = delete;
  PrivateCloneStagingDirectory(const PrivateCloneStagingDirectory&) = delete;
  PrivateCloneStagingDirectory& operator=(const PrivateCloneStagingDirectory&) = delete;
  ~PrivateCloneStagingDirectory();

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& root_path() const noexcept { return root_path_; }
  const std::string& name() const noexcept { return name_; }
  int directory() const noexcept { return directory_.get(); }
  int root() const noexcept { return root_.get(); }
  bool remove_on_drop() const noexcept { return remove_on_drop_; }

  Status verify() const;
  Status write_target_recovery_journal(const AccountCloneTargetOwnership& ownership) const;
  // Recovers a recorded target and database export, then removes every entry and the directory.
  // A recovery failure is returned with the control files kept.
  Status cleanup(project_database_transfer::ProjectDatabaseTransferProvider& provider);
  Status write_ciphertext_ready_marker(const std::filesystem::path& ciphertext) const;
  Status retain_ciphertext_for_upload();
  // Keeps the directory without asking (a sweep keeping a ready ciphertext).
  void keep() noexcept { remove_on_drop_ = false; }

 private:
  friend struct StagingAccess;
  PrivateCloneStagingDirectory() = default;
  void drop() noexcept;

  std::filesystem::path root_path_;
  std::filesystem::path path_;
  std::string name_;
  FileIdentity root_identity_;
  FileIdentity directory_identity_;
  FileIdentity lock_identity_;
  platform::UniqueFd lock_;
  platform::UniqueFd root_;
  platform::UniqueFd directory_;
  bool remove_on_drop_ = false;
};

bool is_private_clone_staging_name(std::string_view name);

// "apply" or "prepare"; the new directory already locked.
Result<PrivateCloneStagingDirectory> create_private_clone_staging_dir(const std::filesystem::path& state_dir,
                                                                      std::string_view operation);
// Nothing when the root is absent and `create` is false. A wider root of ours is narrowed to 0700.
Result<std::optional<std::pair<std::filesystem::path, platform::UniqueFd>>> open_private_clone_staging_root(
    const std::filesystem::path& state_dir, bool create);

Status validate_private_clone_staging_directory_metadata(const struct stat& status, std::string_view label);
Status validate_private_clone_staging_file_metadata(const struct stat& status, std::string_view label);
Result<std::optional<platform::UniqueFd>> open_private_clone_staging_file(int directory, std::string_view name,
                                                                          std::string_view label);
Result<std::optional<std::string>> read_private_clone_staging_file(int directory, std::string_view name,
                                                                   std::size_t max_bytes, std::string_view label);
// At most 16 names, in listing order.
Result<std::vector<std::string>> private_clone_staging_entry_names(int directory);
Status remove_private_clone_staging_contents(const PrivateCloneStagingDirectory& staging, bool keep_control_files);

// The marker bytes when `marker_expected`; fails on anything but the ciphertext, the lock and
// (exactly when expected) the marker.
Result<std::optional<std::string>> validate_private_clone_ciphertext_contents(
    const PrivateCloneStagingDirectory& staging, bool marker_expected);
Result<bool> private_clone_ciphertext_is_ready(const PrivateCloneStagingDirectory& staging);
bool ciphertext_ready_marker_is_fresh(std::string_view bytes, std::uint64_t now);
std::string ciphertext_ready_marker(std::uint64_t now);

// Nothing while another run holds the lock, or while a directory without a lock file is younger
// than a minute (its creator may be between the two steps).
Result<std::optional<PrivateCloneStagingDirectory>> open_stale_private_clone_staging(
    const std::filesystem::path& root_path, int root, std::string_view name);
// Keeps each unlocked staging directory with a fresh ready ciphertext and cleans every other one;
// stops at the first failure.
Status sweep_private_clone_staging_platform(const std::filesystem::path& state_dir,
                                            project_database_transfer::ProjectDatabaseTransferProvider& provider);

}  // namespace velmora::transfer
