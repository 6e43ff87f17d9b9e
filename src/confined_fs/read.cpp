/*
 * Reads a confined file in a fixed order: pin the parent, read the entry, then check that the name
 * and the parent path still lead to what was read. Both snapshot functions follow this path, and
 * the private one adds checks of the parent's mode before and after the read. The two functions
 * that return plain bytes call a snapshot function and drop the identity, so they carry the same
 * guarantees.
 */
#include "confined_fs/read.hpp"

#include "confined_fs/entry_read.hpp"
#include "confined_fs/target.hpp"
#include "confined_fs/temporary.hpp"

namespace velmora::confined_fs {

namespace {

constexpr std::string_view kAfterRead = "after the read";
constexpr std::string_view kWhileRead = "while the target was read";

}  // namespace

Result<std::optional<ConfinedSnapshot>> read_optional_snapshot_with_policy(const std::filesystem::path& root,
                                                                           const std::filesystem::path& target,
                                                                           ConfinedReadPolicy policy,
                                                                           std::string_view label) {
  // An empty result means that a directory on the way to the target is missing, which counts as an
  // absent file. The caller cannot tell this from a missing name in an existing parent.
  auto pinned = TRY(open_confined_target(root, target, false, false, label));
  if (!pinned) return std::optional<ConfinedSnapshot>();
  auto entry = TRY(read_entry(*pinned, pinned->name, policy.max_bytes, policy.is_private, target, label));
  if (entry) {
    // The descriptor keeps pointing at the old file if another one is renamed over the name during
    // the read, so only a fresh look at the name can reveal the swap. The absent case needs the
    // opposite check, or a file created meanwhile would be reported as missing.
    TRY(ensure_name_identity(*pinned, pinned->name, entry->file.get(), policy.is_private, target, label, kAfterRead));
  } else {
    TRY(ensure_name_absent(*pinned, pinned->name, target, label, kAfterRead));
  }
  TRY(verify_parent_identity(root, target, *pinned, kWhileRead, label));
  if (!entry) return std::optional<ConfinedSnapshot>();
  // The identity comes from the open descriptor rather than from the name, so it belongs to the
  // very file that supplied the bytes.
  const struct stat st = TRY(fstat_fd(entry->file.get()));
  return std::optional<ConfinedSnapshot>(
      ConfinedSnapshot{std::move(entry->bytes),
                       FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}});
}

Result<std::optional<std::string>> read_optional_with_policy(const std::filesystem::path& root,
                                                             const std::filesystem::path& target,
                                                             ConfinedReadPolicy policy, std::string_view label) {
  auto snapshot = TRY(read_optional_snapshot_with_policy(root, target, policy, label));
  if (!snapshot) return std::optional<std::string>();
  return std::optional<std::string>(std::move(snapshot->bytes));
}

Result<std::optional<ConfinedSnapshot>> read_optional_private_trusted_parent_snapshot(
    const std::filesystem::path& root, const std::filesystem::path& target, std::uint64_t max_bytes,
    std::string_view label) {
  auto pinned = TRY(open_confined_target(root, target, false, false, label));
  if (!pinned) return std::optional<ConfinedSnapshot>();
  // This lookup comes before the file is opened, so an existing file is not read from a parent
  // that fails the privacy check. If the name is free now but a file appears before read_entry
  // runs, the later parent check still covers it.
  const auto present = TRY(raw_identity_at(*pinned, pinned->name, target, label));
  if (present) TRY(require_private_parent(*pinned, target, label));
  auto entry = TRY(read_entry(*pinned, pinned->name, max_bytes, true, target, label));
  if (entry) {
    TRY(ensure_name_identity(*pinned, pinned->name, entry->file.get(), true, target, label, kAfterRead));
  } else {
    TRY(ensure_name_absent(*pinned, pinned->name, target, label, kAfterRead));
  }
  TRY(verify_parent_identity(root, target, *pinned, kWhileRead, label));
  // Absent throughout: absent, whatever the parent's mode.
  if (!entry) return std::optional<ConfinedSnapshot>();
  // The first check may have been skipped, and the parent's mode can change during the read, so it
  // is required again before the bytes are handed out.
  TRY(require_private_parent(*pinned, target, label));
  const struct stat st = TRY(fstat_fd(entry->file.get()));
  // Repeats the 0600 and ownership checks on the final fstat, so the metadata that supplies the
  // returned identity has passed them too.
  TRY(validate_file_metadata(st, true, target, label));
  return std::optional<ConfinedSnapshot>(
      ConfinedSnapshot{std::move(entry->bytes),
                       FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}});
}

Result<std::optional<std::string>> read_optional_private_trusted_parent(const std::filesystem::path& root,
                                                                        const std::filesystem::path& target,
                                                                        std::uint64_t max_bytes,
                                                                        std::string_view label) {
  auto snapshot = TRY(read_optional_private_trusted_parent_snapshot(root, target, max_bytes, label));
  if (!snapshot) return std::optional<std::string>();
  return std::optional<std::string>(std::move(snapshot->bytes));
}

}  // namespace velmora::confined_fs
