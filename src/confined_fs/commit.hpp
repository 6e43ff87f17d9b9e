#pragma once
// The commit step of a compare-and-replace: the one moment in which names of the target's
// parent change. It performs exactly one of a creation (temporary name to target name,
// refusing to overwrite), a replacement (atomic exchange of the two names) or a removal
// (target name to a quarantine name, counters 64 to 127). Every move is bracketed by identity
// re-checks, the old bytes are read back and compared with `expected` once more, a failed
// check after the move undoes it exactly, and only a verified move deletes the old file. When
// a rollback is impossible the names stay as they are and bytes that would be lost go to a
// recovery entry. Module-internal; synchronous; blocks in kernel calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "confined_fs/entry_read.hpp"
#include "confined_fs/target.hpp"
#include "confined_fs/temporary.hpp"

namespace velmora::confined_fs {

struct CommitRequest {
  const std::filesystem::path& root;
  const std::filesystem::path& path;
  std::string_view label;
  const ConfinedTarget& target;
  const ConfinedEntry* current = nullptr;        // absent for a creation
  const PreparedTemporary* temporary = nullptr;  // absent for a removal
  std::optional<std::string_view> expected;
  std::uint64_t max_bytes = 0;
  bool is_private = false;
  // The caller's last-moment check: runs first; its failure moves nothing.
  const std::function<Result<void>()>* hook = nullptr;
  // Requires an owner-only parent right after the parent re-check before the move.
  bool check_private_parent = false;
};

Result<void> commit_step(const CommitRequest& request);

}  // namespace velmora::confined_fs
