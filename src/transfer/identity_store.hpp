#pragma once
// The device identity store: the public half in "device.toml" of the state directory (a 0600
// single-link file of the user, at most 65,536 bytes, no secret in it), the secrets in one item
// of the keychain stand-in (service "com.velmora.device-identity.v2", account the item's secret
// reference: 64 lower-case hex characters drawn anew for every save).
//
// A save writes the new item first, then replaces "device.toml" through a flushed temporary
// sibling (".device.toml.tmp-" and 24 random characters) proved against the file it replaces, then
// deletes the items it superseded; so the file always names a complete item. Items a crash left
// unnamed are found again: every save lists its new reference in ".device-identity.pending" of the
// state directory before it adds the item and drops it once the file names it, and the next save
// deletes the listed items no file names. A legacy "device.toml" (secrets in the clear, no schema
// version) is moved into this layout the first time it is loaded.
//
// Before every keychain read, write, update or delete the secret-access check runs
// (secret_access.hpp; only for the app's own state directory). The `_unlocked` operations take the
// state directory and the identity lock (".device-identity.lock") the caller holds, and work
// relative to the lock's directory, revalidating the path before and after. Failures are message
// errors ("device identity is corrupt", "device private identity is unavailable", … below), the
// missing-file error for "device.toml", TOML encode and Io errors.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "transfer/identity.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

inline constexpr std::string_view kDeviceIdentityService = "com.velmora.device-identity.v2";
inline constexpr std::string_view kDeviceIdentityFileName = "device.toml";
inline constexpr std::size_t kMaxDeviceIdentityBytes = 65'536;
inline constexpr std::size_t kMaxSupersededReferences = 64;

// Takes and drops the identity lock; no identity is the missing-file error for
// `state_dir`/device.toml.
Result<DeviceIdentityFile> load_device_identity(const std::filesystem::path& state_dir);

// Absent when there is no "device.toml". A legacy file is migrated (saved in the current layout)
// and the identity returned carries the migration's secret reference.
Result<std::optional<DeviceIdentityFile>> load_device_identity_if_present_unlocked(const std::filesystem::path& state_dir,
                                                                                   const TransferStateLock& lock);

// Saves `identity` under a new secret reference, which it returns; the identity's own reference,
// when it has one, is superseded and its item deleted.
Result<std::string> save_device_identity_unlocked(const std::filesystem::path& state_dir, const TransferStateLock& lock,
                                                  const DeviceIdentityFile& identity);

// The text of "device.toml", read within the bound and proved unchanged while read.
Result<std::optional<std::string>> load_device_identity_raw_if_present_unlocked(const std::filesystem::path& state_dir,
                                                                                const TransferStateLock& lock);

// "device.toml" below the directory, opened read-only without following a link and narrowed to
// 0600; absent when the name does not exist.
Result<std::optional<platform::UniqueFd>> open_device_identity_file(int directory);

// Regular file, of the effective user, one link.
Status validate_device_identity_metadata(const struct stat& status);

DeviceIdentitySecrets device_identity_secrets(const DeviceIdentityFile& identity);

enum class SecretPublication { published, unpublished, unknown };
// Published: "device.toml" is a current file naming exactly `reference`; unpublished: no file, a
// legacy one, or one naming another reference; unknown: unreadable or neither form. Never fails.
SecretPublication device_secret_publication_status(const std::filesystem::path& state_dir,
                                                   const TransferStateLock& lock, std::string_view reference);

// True when the item is gone (deleted, or there was none); false otherwise. Never fails.
bool platform_delete_device_secret(const std::filesystem::path& state_dir, std::string_view reference);

// At most 64 entries, each a valid reference other than `current`, none repeated; else "device
// private identity is unavailable".
Status validate_superseded_device_secret_references(const std::vector<std::string>& references,
                                                    std::string_view current);

bool is_valid_secret_reference(std::string_view reference) noexcept;

}  // namespace velmora::transfer
