#pragma once
// Descriptor-bound tree operations: fingerprint, copy and remove a directory tree without ever
// following a symbolic link or trusting a name twice. Each re-checks after every step that a name
// still identifies the object that was opened and fails with a message naming the step instead of
// retrying (the removal alone retries a directory that gained entries). Synchronous; the caller
// supplies the labels and messages that name a tree. Plain file-operation failures are Io errors.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::idea_gclasses_sync::unix {

inline constexpr int kMaxTreeDepth = 256;

struct TreeDigest {
  digest::Sha256Digest digest{};
  std::uint64_t files = 0;
  std::uint64_t directories = 0;  // the root included
  std::uint64_t bytes = 0;
  bool operator==(const TreeDigest&) const = default;
};

// Device, inode, mode, link count, owner and group equal.
bool same_identity(const struct stat& a, const struct stat& b) noexcept;
// Identity plus size, modification and status-change times equal.
bool unchanged(const struct stat& a, const struct stat& b) noexcept;

// The tree's digest and counts.
Result<TreeDigest> digest_tree(int directory);
// Copies the tree below `source` into the empty directory `staging`; the digest of what was read,
// equal to the copy's when nothing changed meanwhile.
Result<TreeDigest> copy_tree(int source, int staging);
// Removes the directory `name` of `parent`, bound as `directory`, with everything below it.
Status remove_directory_entry(int parent, std::string_view name, int directory, int depth, std::string_view message);
Result<std::vector<std::string>> directory_entry_names(int directory, std::string_view label);

Result<std::optional<platform::UniqueFd>> open_named_directory(int parent, std::string_view name,
                                                               std::string_view label);
Status require_name_absent(int parent, std::string_view name, std::string_view message);
Status verify_named_directory(int parent, std::string_view name, int directory, std::string_view message);
Result<bool> named_directory_matches(int parent, std::string_view name, int directory);
Status verify_stat_matches_file(const struct stat& record, int fd, std::string_view message);
Status verify_named_stat_unchanged(int parent, std::string_view name, const struct stat& record, int fd,
                                   std::string_view message);
Result<bool> same_file_identity(int a, int b);
// The primary error, or "{primary}; {context}: {secondary}" when the secondary step failed.
VelmoraError combine_error(VelmoraError primary, const Status& secondary, std::string_view context);

// Opens `name` below `parent` as a directory, read-only, never following a final link.
int open_directory_at(int parent, const char* name) noexcept;

}  // namespace velmora::idea_gclasses_sync::unix
