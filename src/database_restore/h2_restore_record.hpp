#pragma once
// The H2 restore's own record beside the database, and what the next restore resolves from it.
//
// Before a restore creates its stage it writes "<artifact prefix>record" (durably, replaced in
// one step) naming the stage, the proof link, the database it replaces (device, inode, size,
// digest) and the backup (size, digest). A run killed at any step therefore leaves files the
// next run can tell apart: a stage that is not the replaced database is only a copy of the
// backup, whole or partial, and is removed; a stage that is the replaced database, unchanged, is
// put back under the database's name (or, when the run had reported completion, removed as
// that run meant to); the proof link is removed. What it cannot prove is named with what it
// holds, and nothing of it is touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::database_restore {

class PinnedH2Parent;

struct H2RestoreRecord {
  std::string target_name;  // the database's file name
  std::string stage_name;
  std::string proof_name;  // the link the open proof reads the stage through
  std::uint64_t old_device = 0;
  std::uint64_t old_inode = 0;
  std::uint64_t old_size = 0;
  std::string old_sha256;
  std::string source_path;  // for messages
  std::uint64_t source_size = 0;
  std::string source_sha256;
  bool completed = false;  // the run reported success; only the replaced database's removal was left
  bool operator==(const H2RestoreRecord&) const = default;
};

// "<prefix>record".
std::string h2_restore_record_name(std::string_view artifact_prefix);

// Replaces the record in the pinned directory in one step and flushes it and the directory.
Status write_h2_restore_record(const PinnedH2Parent& parent, std::string_view artifact_prefix,
                               const H2RestoreRecord& record);

// Removes the record when present and flushes the directory.
Status remove_h2_restore_record(const PinnedH2Parent& parent, std::string_view artifact_prefix);

// The record; nothing when there is none. An unreadable or malformed record is a Message error.
Result<std::optional<H2RestoreRecord>> read_h2_restore_record(const PinnedH2Parent& parent,
                                                              std::string_view artifact_prefix);

// Resolves what interrupted restores left beside the database file `target_path`, as described
// above; `ensure_stopped` is asked before a stage is put back. Succeeds when nothing with the
// artifact prefix remains; otherwise fails with "H2 restore could not resolve what an earlier
// restore left beside `{target}`: `{file}` {what it holds}[; ...]; move those files out of `{dir}`
// or remove them, then restore again". Io errors pass through.
Status resolve_h2_restore_leftovers(const std::filesystem::path& target_path,
                                    const std::function<Status()>& ensure_stopped);

}  // namespace velmora::database_restore
