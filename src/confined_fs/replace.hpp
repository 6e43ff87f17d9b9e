#pragma once
// Compare-and-replace: the engine's single way to create, rewrite or delete one file of a
// project, of an IDE configuration or of its private state.
//
// The caller states what the file holds now (`expected`: exact bytes, or absence) and what it
// must hold afterwards (`replacement`: exact bytes, or absence). The update is made only while
// that belief still holds, through descriptors that never follow a symbolic link; it never
// loses bytes of a competing writer: every directory change is bracketed by identity
// re-checks, a failed step is rolled back, and bytes that cannot be put back go to a hidden
// recovery entry next to the target (".{name}.velmora-{pid}-{nanos}-{counter}"), which stays.
// A crash at any moment leaves the target holding the whole old or the whole new bytes.
//
// `root` is a normalised absolute directory, `target` a path strictly below it; with
// `is_private` the file must have mode 0600 and created directories get 0700 (else 0755).
// Missing parent directories are created only for a creation. Failures: a Message error
// "{label} `{target}`: {reason}" (reasons of several steps joined by "; "), or an Io error.
// Synchronous; takes no lock; blocks in kernel calls, including fsync.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "confined_fs/identity.hpp"
#include "error/result.hpp"

namespace velmora::confined_fs {

Result<void> compare_replace(const std::filesystem::path& root, const std::filesystem::path& target,
                             std::optional<std::string_view> expected, std::optional<std::string_view> replacement,
                             std::uint64_t max_bytes, bool is_private, std::string_view label);

// The caller's last-moment check, run synchronously inside the commit, before any name moves.
using ReplaceHook = std::function<Result<void>()>;

// compare_replace bound to an identity:
// - `expected_identity`: the current file must still be that device and inode;
// - `hook`: runs once per update that reaches the commit (never on a no-op or after a failed
//   comparison); its error is returned unchanged and nothing is moved;
// - `committed_identity`: when given, the parent must be owned by the effective user with mode
//   0700, and on success the slot receives the identity of the committed (or unchanged) file.
//   It is left untouched on failure. Asking for it on a non-private update, or for a removal,
//   is refused before anything changes.
// With all three absent this is exactly compare_replace.
Result<void> compare_replace_with_identity_and_cleanup_hook(
    const std::filesystem::path& root, const std::filesystem::path& target, std::optional<std::string_view> expected,
    std::optional<FileIdentity> expected_identity, std::optional<std::string_view> replacement, std::uint64_t max_bytes,
    bool is_private, std::string_view label, const ReplaceHook& hook, std::optional<FileIdentity>* committed_identity);

// The bytes and identity a caller read with a private snapshot read.
struct ExpectedPrivateFile {
  std::string_view bytes;
  FileIdentity identity;
};

// A private update (or creation, when `expected` is absent) that returns the committed file's
// identity, which authorises the next update.
Result<FileIdentity> compare_replace_private_with_identity_hooks(const std::filesystem::path& root,
                                                                 const std::filesystem::path& target,
                                                                 std::optional<ExpectedPrivateFile> expected,
                                                                 std::string_view replacement, std::uint64_t max_bytes,
                                                                 std::string_view label);

}  // namespace velmora::confined_fs
