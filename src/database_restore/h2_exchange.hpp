#pragma once
// Replacing a file-backed H2 database in place from a backup: a private stage beside the
// database, proven, swapped in by one atomic exchange of two directory entries, the result proven
// and only then the old database removed; a result that cannot be proven is swapped back. Every
// name is used relative to the parent directory pinned without following links, and re-proven
// against its open descriptor before each step that relies on it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database_restore/file_identity.hpp"
#include "database_restore/h2_stage_proof.hpp"
#include "database_restore/h2_target.hpp"
#include "database_restore/progress.hpp"
#include "database_restore/server_stop_guard.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::database_restore {

struct H2EntryIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  std::uint32_t full_mode = 0;
  std::uint32_t owner = 0;
  static H2EntryIdentity of(const struct stat& st);
  bool operator==(const H2EntryIdentity&) const = default;
};

struct H2StageFile {
  std::string name;
  std::filesystem::path path;
  platform::UniqueFd file;
};

class PinnedH2Parent {
 public:
  static Result<PinnedH2Parent> open(const std::filesystem::path& path);
  Status verify_current(std::string_view label) const;
  Result<std::optional<H2EntryIdentity>> entry_identity(std::string_view name) const;
  Result<H2StageFile> create_stage(std::string_view prefix) const;
  // The same, with `before_create` called with each name just before the attempt to create it.
  Result<H2StageFile> create_stage(std::string_view prefix,
                                   const std::function<Status(std::string_view name)>& before_create) const;
  Status reject_sidecars(std::string_view name, std::string_view storage_suffix) const;
  Result<platform::UniqueFd> open_expected_file(std::string_view name, const FileIdentity& identity) const;
  Status require_bound_file(std::string_view name, int fd, const FileIdentity& identity, std::string_view label) const;
  Status require_bound_private_file(std::string_view name, int fd, const FileIdentity& identity,
                                    std::string_view label) const;
  Status require_bound_digest(std::string_view name, int fd, const FileIdentity& identity, std::string_view sha256,
                              std::string_view label) const;
  // require_bound_digest while the file has exactly one more name, `second_name`, bound to the
  // same descriptor: the stage's digest proof beside the open proof that reads it through a link.
  Status require_bound_digest_beside(std::string_view name, std::string_view second_name, int fd,
                                     const FileIdentity& identity, std::string_view sha256,
                                     std::string_view label) const;
  Status remove_bound_file(std::string_view name, int fd, const FileIdentity& identity, std::string_view label) const;
  Status rollback_actual_exchange(std::string_view stage_name, std::string_view target_name,
                                  const H2EntryIdentity& stage_expectation,
                                  const H2EntryIdentity& target_expectation) const;
  Status sync() const;
  Status exchange(std::string_view a, std::string_view b) const;
  const std::filesystem::path& path() const { return path_; }
  int directory() const { return directory_.get(); }

 private:
  Status require_bound(std::string_view name, std::string_view second_name, int fd, const FileIdentity& identity,
                       std::string_view label) const;
  Status require_digest(std::string_view name, std::string_view second_name, int fd, const FileIdentity& identity,
                        std::string_view sha256, std::string_view label) const;
 public:
  // The digest of the bound file, read as require_bound_digest reads it.
  Result<std::string> bound_digest(std::string_view name, int fd, const FileIdentity& identity,
                                   std::string_view label) const;

 private:
  Result<std::string> digest_of(std::string_view name, std::string_view second_name, int fd,
                                const FileIdentity& identity, std::string_view label) const;
  std::filesystem::path path_;
  platform::UniqueFd directory_;
};

// What the restore needs of its plan.
struct H2RestoreInputs {
  std::filesystem::path project_root;
  std::string application_name;
  RestoreSource source;
  H2RestoreTarget target;
  // When set, the plan's two digests are not known yet (`source.sha256` and `target.sha256` are
  // empty): the copy into the stage hashes the backup as it goes and the database is hashed
  // through its pinned descriptor beside it, and this confirms the plan they complete before
  // anything else relies on them. Its refusal removes the stage.
  std::function<Status(const std::string& source_sha256, const std::string& target_sha256)> confirm_digests;
};

// Called at each named moment of the exchange ("after H2 restore record written", "immediately
// before H2 commit", "during H2 commit", "immediately after H2 exchange", "immediately before H2
// rollback", ...), so tests can disturb it.
using H2ExchangeHook = std::function<void(std::string_view moment)>;

// The restore as described above. The copy hashes on a task of its own beside the reads and
// writes and starts the stage's write-back as it goes; the two digest proofs of one moment (and,
// before the exchange, the stage's digest and its open proof) run side by side. Before the stage is created, the restore's record
// (h2_restore_record.hpp) is written; after the stage is proven, `proof` must find it opens as an
// H2 database (read through a hard link "<artifact prefix>proof-<stage's suffix><storage suffix>")
// before anything is exchanged, else the stage is removed and the proof's error returned. The
// record is removed once neither the stage nor the link remains; a success whose clean-up failed
// marks it completed.
Result<std::vector<std::string>> execute_h2_restore_with_exchange_hooks_and_progress(
    const H2RestoreInputs& inputs, const ServerStopGuard& guard, const H2StageProof& proof,
    DatabaseRestoreProgressReporter& reporter, const H2ExchangeHook& hook);

}  // namespace velmora::database_restore
