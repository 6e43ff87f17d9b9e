/*
 * Keeps a JSON record of one restore beside the database and uses it on a later run to sort out
 * the files that restore left. Writing and reading share the field tables, and a record counts
 * only after its schema and file names have been checked. The cleanup then walks the leftover
 * entries, compares each with the record by device and inode, and removes it, moves it back or
 * adds it to a list of problems. The record goes last, and only when that list is empty, so a
 * cleanup stopped halfway can be run again from the same facts. Renames and unlinks work relative
 * to the pinned directory descriptor and are followed by a directory sync.
 */
#include "database_restore/h2_restore_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "database_restore/file_identity.hpp"
#include "database_restore/h2_exchange.hpp"
#include "database_restore/h2_target.hpp"
#include "json/fields.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/fs.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::database_restore {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema = "h2_restore_record.v1";
constexpr std::size_t kRecordBound = 64 * 1024;

// The version sits outside the record proper, so H2RestoreRecord carries no format detail; the
// reader compares it with kSchema and treats any other value as malformed.
struct StoredRecord {
  std::string schema_version;
  H2RestoreRecord record;
};

constexpr auto kRecordFields = json::strict(json::record<H2RestoreRecord>(
    "struct H2RestoreRecord", json::required("target_name", &H2RestoreRecord::target_name),
    json::required("stage_name", &H2RestoreRecord::stage_name),
    json::required("proof_name", &H2RestoreRecord::proof_name),
    json::required("old_device", &H2RestoreRecord::old_device),
    json::required("old_inode", &H2RestoreRecord::old_inode), json::required("old_size", &H2RestoreRecord::old_size),
    json::required("old_sha256", &H2RestoreRecord::old_sha256),
    json::required("source_path", &H2RestoreRecord::source_path),
    json::required("source_size", &H2RestoreRecord::source_size),
    json::required("source_sha256", &H2RestoreRecord::source_sha256),
    json::required("completed", &H2RestoreRecord::completed)));

constexpr auto kStoredFields = json::strict(json::record<StoredRecord>(
    "struct StoredH2RestoreRecord", json::required("schema_version", &StoredRecord::schema_version),
    json::required("record", &StoredRecord::record, kRecordFields)));

VelmoraError record_error(std::string text) { return VelmoraError::message(std::move(text)); }

std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

// An absent entry is an empty optional and any other failure is an error, so callers can't mistake
// an entry they failed to examine for one that is gone. Links are not followed: a symbolic link
// reports itself and so fails the S_ISREG checks made on the result.
Result<std::optional<struct stat>> entry_status(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return IoError::last();
  }
  return std::optional<struct stat>(st);
}

// An entry that is already gone counts as removed, which lets an interrupted cleanup be repeated.
// The directory is synced in that case too, since an earlier unlink may not have reached the disk.
Status unlink_entry(const PinnedH2Parent& parent, const std::string& name) {
  if (::unlinkat(parent.directory(), name.c_str(), 0) != 0 && errno != ENOENT) return IoError::last();
  return parent.sync();
}

// The SHA-256 of a regular file of the pinned directory, proven unchanged while it was read.
Result<std::string> entry_digest(const PinnedH2Parent& parent, const std::string& name) {
  const fs::path path = parent.path() / name;
  const auto identity = TRY(file_identity(path));
  return hash_regular_file_stably(path, identity, false, 0);
}

// Whether the entry is the database the recorded restore replaced.
bool holds_replaced(const struct stat& st, const H2RestoreRecord& record) {
  // The device number is cut to 32 bits and sign-extended before the comparison, so old_device
  // matches only if it was widened the same way: 2049 stays 2049, but 0x80000001 becomes
  // 0xFFFFFFFF80000001. Changing the casts on one side alone would make the replaced database look
  // like a disposable copy.
  const auto device = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)));
  return device == record.old_device && static_cast<std::uint64_t>(st.st_ino) == record.old_inode;
}

// One stage the record names: removed when it is only a copy of the backup, put back when it is
// the replaced database. Returns what it holds when it can't be resolved, else nothing.
Result<std::optional<std::string>> resolve_stage(const PinnedH2Parent& parent, const H2RestoreRecord& record,
                                                 const std::function<Status()>& ensure_stopped) {
  const std::string& stage = record.stage_name;
  const auto st = TRY(entry_status(parent.directory(), stage));
  if (!st) return std::optional<std::string>();
  if (!S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) {
    return std::optional<std::string>("is no longer a regular file of this user");
  }
  if (!holds_replaced(*st, record)) {
    // A copy of the backup, whole or partial: the backup itself is where its bytes live.
    TRY(unlink_entry(parent, stage));
    return std::optional<std::string>();
  }
  // The result is not unwrapped with TRY: a file that can't be hashed is treated like a changed
  // one, so it is reported and left alone. Matching device and inode alone would not show that the
  // contents are still those recorded.
  const auto digest = entry_digest(parent, stage);
  if (!digest || static_cast<std::uint64_t>(st->st_size) != record.old_size || *digest != record.old_sha256) {
    return std::optional<std::string>("holds the database an interrupted restore replaced, changed since");
  }
  if (record.completed) {
    // The restore reported success and only the replaced database's removal was left.
    TRY(unlink_entry(parent, stage));
    return std::optional<std::string>();
  }
  // The only copy of the database the interrupted restore meant to replace: put it back.
  TRY(ensure_stopped());
  const auto current = TRY(entry_status(parent.directory(), record.target_name));
  // With no entry under the database's name there is nothing to exchange with, so the stage is
  // renamed instead. The exclusive mode is there for a file that appears under that name after the
  // check.
  if (!current) {
    TRY(platform::rename_in_directory(parent.directory(), stage, record.target_name, platform::RenameMode::exclusive));
    TRY(parent.sync());
    return std::optional<std::string>();
  }
  if (!S_ISREG(current->st_mode)) {
    return std::optional<std::string>(fmt::format(
        "holds the database an interrupted restore replaced, and `{}` is no regular file to exchange it with",
        shown(parent.path() / record.target_name)));
  }
  TRY(parent.exchange(stage, record.target_name));
  // The exchange is made durable before the other file is considered for removal, so the old
  // database is back under its own name on disk first.
  TRY(parent.sync());
  // The stage name now holds what the interrupted restore had put in place.
  const auto put = TRY(entry_status(parent.directory(), stage));
  if (!put) return std::optional<std::string>();
  const auto copy = entry_digest(parent, stage);
  // Removed only if it is still byte for byte the backup, by size and digest, and has no second
  // name. A database that was written to after the exchange fails this test and is kept, and the
  // text below makes the cleanup report failure even though the old database is back.
  if (S_ISREG(put->st_mode) && put->st_nlink == 1 && copy && static_cast<std::uint64_t>(put->st_size) == record.source_size &&
      *copy == record.source_sha256) {
    TRY(unlink_entry(parent, stage));
    return std::optional<std::string>();
  }
  return std::optional<std::string>(
      fmt::format("holds what an interrupted restore had put in place of the database (changed since it was copied "
                  "from `{}`); the replaced database is back in place",
                  record.source_path));
}

}  // namespace

std::string h2_restore_record_name(std::string_view artifact_prefix) {
  return std::string(artifact_prefix) + "record";
}

Status write_h2_restore_record(const PinnedH2Parent& parent, std::string_view artifact_prefix,
                               const H2RestoreRecord& record) {
  const StoredRecord stored{std::string(kSchema), record};
  const std::string bytes = TRY(json::dump_exact(kStoredFields.write(stored), false));
  // The second argument starts the temporary file's name with the record's own name and a dot,
  // which is the pattern the leftover cleanup looks for when it removes unfinished records.
  return record_files::write_atomically(parent.path() / h2_restore_record_name(artifact_prefix),
                                        h2_restore_record_name(artifact_prefix) + ".", bytes);
}

Status remove_h2_restore_record(const PinnedH2Parent& parent, std::string_view artifact_prefix) {
  return unlink_entry(parent, h2_restore_record_name(artifact_prefix));
}

Result<std::optional<H2RestoreRecord>> read_h2_restore_record(const PinnedH2Parent& parent,
                                                              std::string_view artifact_prefix) {
  const fs::path path = parent.path() / h2_restore_record_name(artifact_prefix);
  const auto malformed = [&] { return record_error(fmt::format("H2 restore record `{}` is malformed", shown(path))); };
  const auto bytes =
      TRY(record_files::read_bounded(path, kRecordBound, fmt::format("H2 restore record `{}` is malformed", shown(path))));
  if (!bytes) return std::optional<H2RestoreRecord>();
  const auto value = json::parse(*bytes);
  if (!value) return malformed();
  auto stored = kStoredFields.read(*value);
  if (!stored || stored->schema_version != kSchema) return malformed();
  const auto& r = stored->record;
  // These names are later passed to unlink and rename calls relative to the directory. Requiring
  // the prefix and kind keeps a damaged record from pointing at an unrelated file, and barring a
  // slash keeps it inside the directory: a stage name ending in "stage-../x" is refused.
  const auto owned = [&](std::string_view name, std::string_view kind) {
    return name.starts_with(std::string(artifact_prefix) + std::string(kind)) && name.find('/') == std::string_view::npos;
  };
  if (!owned(r.stage_name, "stage-") || !owned(r.proof_name, "proof-") || r.target_name.empty() ||
      r.target_name.find('/') != std::string::npos) {
    return malformed();
  }
  return std::optional<H2RestoreRecord>(std::move(stored->record));
}

Status resolve_h2_restore_leftovers(const fs::path& target_path, const std::function<Status()>& ensure_stopped) {
  const auto names = TRY(h2_restore_artifacts(target_path));
  if (names.empty()) return ok();
  const std::string prefix = TRY(h2_restore_artifact_prefix(target_path));
  const fs::path directory = target_path.parent_path();
  const auto parent = TRY(PinnedH2Parent::open(directory));
  const std::string record_name = h2_restore_record_name(prefix);
  // A read failure is held back instead of returned, so the loop can still list the other
  // leftovers; without a record, stage and proof files are reported and not touched.
  const auto read = read_h2_restore_record(parent, prefix);
  std::optional<H2RestoreRecord> record = read ? *read : std::nullopt;
  // A record written for another database file says nothing about this one, so its stage and proof
  // names fall through to the undescribed case below.
  if (record && record->target_name != target_path.filename().native()) record.reset();

  std::vector<std::string> unresolved;
  const auto name_it = [&](const std::string& name, std::string_view what) {
    unresolved.push_back(fmt::format("`{}` {}", shown(directory / name), what));
  };
  for (const auto& name : names) {
    // Skipped here because the record must outlive the entries it describes; its removal is
    // decided after the loop.
    if (name == record_name) continue;
    if (name.starts_with(record_name + ".") && name.ends_with(".tmp")) {
      TRY(unlink_entry(parent, name));  // a record that was never put in place
      continue;
    }
    if (record && name == record->proof_name) {
      // A second name of the stage, made before anything was exchanged: never the replaced database.
      const auto st = TRY(entry_status(parent.directory(), name));
      // The inode check guards against deleting the old database should it turn up under the proof
      // name; that case, or an entry that isn't a regular file, is reported.
      if (st && S_ISREG(st->st_mode) && !holds_replaced(*st, *record)) {
        TRY(unlink_entry(parent, name));
      } else if (st) {
        name_it(name, "is not the copy an H2 restore proved");
      }
      continue;
    }
    if (record && name == record->stage_name) {
      // An error here leaves the function with the record still in place, so the next run can take
      // up the stage again.
      if (auto what = TRY(resolve_stage(parent, *record, ensure_stopped))) name_it(name, *what);
      continue;
    }
    const auto st = TRY(entry_status(parent.directory(), name));
    // An entry that vanished after the names were listed is passed over; one still present is
    // reported with its size and left for the user.
    if (st) name_it(name, fmt::format("({} bytes), which no H2 restore record describes", st->st_size));
  }
  if (!read) {
    name_it(record_name, "is not a readable H2 restore record");
  } else if (unresolved.empty()) {
    // Reached only when the record was readable or absent and no entry was reported; removing it
    // earlier would leave a remaining stage with nothing to identify it.
    TRY(remove_h2_restore_record(parent, prefix));
  }
  if (unresolved.empty()) return ok();
  std::string list;
  // Problems are gathered over the whole loop and joined with "; ", so one failure names every
  // file the user has to deal with.
  for (const auto& line : unresolved) list += (list.empty() ? "" : "; ") + line;
  return record_error(fmt::format(
      "H2 restore could not resolve what an earlier restore left beside `{}`: {}; move those files out of `{}` or "
      "remove them, then restore again",
      shown(target_path), list, shown(directory)));
}

}  // namespace velmora::database_restore
