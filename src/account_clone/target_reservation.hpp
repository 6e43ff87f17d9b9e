#pragma once
// The folder an apply creates, reserved before anything is extracted: made empty and exclusively
// in the destination root, marked inside with a random owner token, both directories pinned by
// descriptor, device and inode. Every later step proves the ownership again; the apply ends by
// committing (the marker removed) or removing the target, and a crashed run's journal lets the next
// cleanup remove a target that still carries its marker. Also the destination path checks and the
// free-space preflight the clone flows share.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::transfer {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity_of(const struct stat& status);

class AccountCloneTargetOwnership {
 public:
  const std::filesystem::path& destination_root() const noexcept { return destination_root_; }
  const std::filesystem::path& target() const noexcept { return target_; }
  const std::string& marker_identity() const noexcept { return marker_identity_; }
  const std::string& target_name() const noexcept { return target_name_; }
  FileIdentity destination_identity() const noexcept { return destination_identity_; }
  FileIdentity target_identity() const noexcept { return target_identity_; }
  int target_directory() const noexcept { return target_directory_.get(); }
  int destination_directory() const noexcept { return destination_directory_.get(); }

 private:
  friend struct OwnershipAccess;
  std::filesystem::path destination_root_;
  std::filesystem::path target_;
  std::filesystem::path marker_path_;
  std::string marker_identity_;
  std::string marker_contents_;
  std::string target_name_;
  std::string marker_name_;
  FileIdentity destination_identity_;
  FileIdentity target_identity_;
  platform::UniqueFd destination_directory_;
  platform::UniqueFd target_directory_;
};

struct AccountCloneTargetRecoveryJournal {
  std::string schema_version{"velmora.account_clone_target_recovery.v1"};
  std::string destination_root;
  std::string target_name;
  std::string marker_identity;
  std::uint64_t destination_device = 0;
  std::uint64_t destination_inode = 0;
  std::uint64_t target_device = 0;
  std::uint64_t target_inode = 0;
};

std::string account_clone_target_marker_name(std::string_view token);

Result<AccountCloneTargetOwnership> reserve_account_clone_target(const std::filesystem::path& destination_root,
                                                                 const std::filesystem::path& target);
Status verify_account_clone_target_ownership(const AccountCloneTargetOwnership& ownership);
Result<platform::UniqueFd> open_current_unix_owned_target(const AccountCloneTargetOwnership& ownership);
Status commit_reserved_account_clone_target(const AccountCloneTargetOwnership& ownership);
Status remove_reserved_account_clone_target(const AccountCloneTargetOwnership& ownership);
Status remove_unix_directory_contents(int directory);

AccountCloneTargetRecoveryJournal account_clone_target_recovery_journal(const AccountCloneTargetOwnership& ownership);
Result<std::string> encode_account_clone_target_recovery_journal(const AccountCloneTargetRecoveryJournal& journal);
Result<AccountCloneTargetRecoveryJournal> decode_account_clone_target_recovery_journal(std::string_view bytes);
Status validate_account_clone_target_recovery_journal(const AccountCloneTargetRecoveryJournal& journal);
bool same_recovery_journal(const AccountCloneTargetRecoveryJournal& a, const AccountCloneTargetRecoveryJournal& b);
Status recover_account_clone_target_from_journal(std::string_view bytes);

Status ensure_destination_root_is_safe(const std::filesystem::path& path);
Result<std::filesystem::path> validate_existing_clone_destination_root(const std::filesystem::path& path);
// The caller's message when the file system of `path` has fewer than `required` bytes available
// to unprivileged users, or its statistics cannot be read.
Status ensure_local_clone_space(const std::filesystem::path& path, std::uint64_t required, std::string_view message);

}  // namespace velmora::transfer
