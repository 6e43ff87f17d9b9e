/*
 * Packs a project tree, with an optional database artifact and clone metadata, into a ZIP held in
 * memory or written to a private file. The tree is walked twice: plan_archive records names,
 * statuses and totals, then ArchiveRun::write_project walks again and copies files that still
 * match the plan, so a change in between fails the run. Sizes of the artifact and metadata enter
 * the plan's totals first, and settle_plan_totals must split them off before the second walk.
 * Entries are written as project, artifact, metadata, and the counters must then equal the plan.
 * The finished archive is read back and validated before it is returned.
 */
#include "account_clone/archive_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "account_clone/archive_budget.hpp"
#include "account_clone/archive_file.hpp"
#include "account_clone/archive_source.hpp"
#include "account_clone/private_files.hpp"
#include "account_clone/target_reservation.hpp"
#include "account_clone/zip_writer.hpp"
#include "app_owned_log/per_launch_path.hpp"
#include "digest/sha256_hasher.hpp"
#include "paths/display.hpp"

namespace velmora::transfer {

using platform::UniqueFd;
namespace fs = std::filesystem;

namespace {

using Phase = AccountCloneProgressPhase;

// Sets how much is copied between two cancellation checks, and also serves as the fixed margin in
// the free space estimate.
constexpr std::size_t kCopyBuffer = 1'048'576;
constexpr std::string_view kArchiving = "Archiving project files";
constexpr std::string_view kArchived = "Archived project files";
constexpr std::array<std::string_view, 5> kExcludedTrees = {
    "modules/configuration/.gradle", "modules/configuration/generated", "modules/configuration/generated_classes",
    "modules/configuration/plugins/Gosu/gclasses", "modules/configuration/plugins/Gosu/idea-gclasses"};
// Dropped when it is a symlink, which planning would otherwise refuse; a regular file at this path
// is archived.
constexpr std::string_view kExcludedLink = "modules/configuration/tmp/pc.mv.db";

ArchiveEntryType type_of(const struct stat& status) {
  switch (status.st_mode & S_IFMT) {
    case S_IFDIR:
      return ArchiveEntryType::directory;
    case S_IFREG:
      return ArchiveEntryType::file;
    case S_IFLNK:
      return ArchiveEntryType::symlink;
    // Sockets, FIFOs and devices end up here, and planning refuses them.
    default:
      return ArchiveEntryType::other;
  }
}

// Whether `path` is `prefix` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& prefix) {
  // Whole components are compared, so "modules/configuration/generated_x" is not within
  // "modules/configuration/generated", though the text begins the same.
  auto p = path.begin();
  for (const fs::path& part : prefix) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

VelmoraError walk_error(const fs::path& path, int error_number) {
  return VelmoraError::message("IO error for operation on " + paths::display(path) + ": " +
                               IoError::from_errno(error_number).text());
}

// Both walks skip these logs before looking at the plan, so a log that appears, grows or vanishes
// between them does not fail the archive. Directories and links with such names are treated like
// other entries.
bool is_per_launch_log(const fs::path& relative, const struct stat& status) {
  return S_ISREG(status.st_mode) && app_owned_log::is_app_owned_per_launch_log(relative);
}

// A depth-first walk below the bound root through its descriptors: names in byte order, a
// directory before its contents, links reported and never followed, excluded entries dropped and
// excluded directories not entered. The root itself is not reported.
template <class Visit>
Status walk_tree(const SecureArchiveSourceRoot& root, const fs::path& relative, Visit& visit) {
  const UniqueFd directory = TRY(root.open_relative_directory(relative));
  // The names are collected and the stream closed before any recursion, so a deep tree holds one
  // descriptor per level rather than two.
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given, while `directory` is still needed for the
    // fstatat calls below; hence the duplicate.
    UniqueFd listing(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return walk_error(root.root() / relative, errno);
    // Until this succeeds `listing` owns the descriptor; afterwards closedir closes it, so it must
    // be released to avoid a second close.
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return walk_error(root.root() / relative, errno);
    (void)listing.release();
    // The descriptor may share its offset with one that was listed before.
    ::rewinddir(stream);
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        // Saved first because closedir may overwrite errno.
        const int error_number = errno;
        ::closedir(stream);
        if (error_number != 0) return walk_error(root.root() / relative, error_number);
        break;
      }
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  // readdir gives no fixed order; sorting makes both walks and the archive follow the same
  // sequence for the same tree.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path child = relative / name;
    struct stat status {};
    if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return walk_error(root.root() / child, errno);
    }
    const ArchiveEntryType type = type_of(status);
    // Excluded entries never reach the visitor, so they are neither counted nor refused for their
    // type.
    if (is_excluded_project_archive_entry(child, type)) continue;
    TRY(visit(child, status));
    // The recursion opens the child again from the root without following links, so a directory
    // swapped for a link since fstatat is refused.
    if (type == ArchiveEntryType::directory) TRY(walk_tree(root, child, visit));
  }
  return ok();
}

// The archive name and the status that the second walk must find again; for a file the status
// comes from its opened descriptor.
struct PlannedEntry {
  std::string name;
  struct stat status {};
};

// What the first walk found. Entries are keyed by the native relative path, by which the second
// walk looks them up.
struct Plan {
  std::unordered_map<std::string, PlannedEntry> entries;
  std::vector<std::pair<fs::path, struct stat>> directories;
  // Counts directories as well as files towards the entry limit, whereas total_count holds files
  // and special entries.
  std::uint64_t counter = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_count = 0;
  // The project files' share of the totals; both stay 0 until settle_plan_totals fills them.
  std::uint64_t file_bytes = 0;
  std::uint64_t file_count = 0;
};

// The entries that do not come from the tree: metadata, already serialized so its exact size is
// known, and the artifact's share of bytes and count.
struct Special {
  std::optional<std::string> metadata_json;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
};

Result<Special> special_entries(const CloneArchiveMetadata* metadata, std::optional<std::uint64_t> artifact_size,
                                bool file_variant) {
  Special special;
  if (metadata != nullptr) {
    special.metadata_json = TRY(to_json(*metadata));
    if (special.metadata_json->size() > kCloneMetadataLimit) {
      return VelmoraError::message("encrypted clone metadata is too large");
    }
    special.bytes = special.metadata_json->size();
    ++special.count;
  }
  // Tests presence, not size: an artifact of 0 bytes still counts as one entry.
  if (artifact_size) {
    if (special.bytes > std::numeric_limits<std::uint64_t>::max() - *artifact_size) {
      return VelmoraError::message("clone archive size is invalid");
    }
    special.bytes += *artifact_size;
    ++special.count;
  }
  // A file archive without an artifact skips this check; its metadata has passed its own limit
  // above and still counts in the totals that planning tests with the first file.
  if ((!file_variant || artifact_size) && special.bytes > kArchiveTotalLimit) {
    return VelmoraError::message("clone archive source exceeds the safety budget");
  }
  return special;
}

Result<Plan> plan_archive(const SecureArchiveSourceRoot& root, const Special& special,
                          const AccountCloneProgressReporter* reporter) {
  Plan plan;
  // Starting from the special entries makes the size limits cover the whole archive. With 100
  // bytes of metadata, a 1,000-byte artifact and one 50-byte file, the totals run from 1,100 bytes
  // and 2 entries to 1,150 and 3.
  plan.total_bytes = special.bytes;
  plan.total_count = special.count;
  auto visit = [&](const fs::path& relative, const struct stat& status) -> Status {
    if (reporter != nullptr) TRY(reporter->check_cancelled());
    if (is_per_launch_log(relative, status)) return ok();
    std::string name = TRY(validate_archive_source_entry(relative, plan.counter));
    const fs::path full = root.root() / relative;
    switch (type_of(status)) {
      case ArchiveEntryType::symlink:
        return VelmoraError::message("symlinks are not supported in secure transfer archives: " +
                                     paths::display(full));
      case ArchiveEntryType::file: {
        // Opened to prove that the file still matches the walk's status and to take the size from
        // the descriptor; no content is read in this pass.
        const SecureArchiveSourceFile file = TRY(root.open_regular_file(relative, status));
        TRY(add_archive_source_file_totals(plan.total_bytes, plan.total_count,
                                           static_cast<std::uint64_t>(file.metadata().st_size)));
        plan.entries.emplace(relative.native(), PlannedEntry{std::move(name), file.metadata()});
        return ok();
      }
      case ArchiveEntryType::directory:
        TRY(root.verify_directory(relative, status));
        plan.directories.emplace_back(relative, status);
        plan.entries.emplace(relative.native(), PlannedEntry{std::move(name), status});
        return ok();
      case ArchiveEntryType::other:
        break;
    }
    return VelmoraError::message("special filesystem entries are not supported in secure transfer archives: " +
                                 paths::display(full));
  };
  TRY(walk_tree(root, fs::path(), visit));
  // A directory checked early may have been replaced while later ones were walked, so they are
  // checked again at the end.
  for (const auto& [relative, status] : plan.directories) TRY(root.verify_directory(relative, status));
  TRY(root.verify_root());
  return plan;
}

Status settle_plan_totals(Plan& plan, const Special& special) {
  // Guards the unsigned subtractions below from wrapping. In the example of 1,150 bytes and 3
  // entries, they leave 50 bytes and 1 file.
  if (plan.total_bytes < special.bytes || plan.total_count < special.count) {
    return VelmoraError::message("clone archive source totals are invalid");
  }
  plan.file_bytes = plan.total_bytes - special.bytes;
  plan.file_count = plan.total_count - special.count;
  return ok();
}

// The second walk and the special entries, into `zip`.
struct ArchiveRun {
  // The run borrows these objects, so the root, plan and writer must outlive it. A null reporter
  // turns progress and cancellation off.
  const SecureArchiveSourceRoot& root;
  const Plan& plan;
  ZipWriter& zip;
  AccountCloneProgressReporter* reporter;
  // Shared by the file copies and overwritten by each read, so a chunk must be handed to the
  // writer before the next read.
  std::string buffer = std::string(kCopyBuffer, '\0');
  // Count uncompressed bytes and finished entries across the whole run; check_completed compares
  // them with the plan.
  std::uint64_t completed_bytes = 0;
  std::uint64_t completed_entries = 0;

  Status cancelled() const { return reporter != nullptr ? reporter->check_cancelled() : ok(); }

  Status progress(std::string_view message) {
    if (reporter == nullptr) return ok();
    return reporter->emit(Phase::archiving, message, completed_bytes, plan.total_bytes, completed_entries,
                          plan.total_count);
  }

  Status copy_file(const fs::path& relative, const PlannedEntry& planned) {
    // Opens against the planned status rather than the second walk's, so an edit between the two
    // walks is refused here.
    const SecureArchiveSourceFile file = TRY(root.open_regular_file(relative, planned.status));
    TRY(zip.start_file(planned.name));
    const auto size = static_cast<std::uint64_t>(file.metadata().st_size);
    std::uint64_t read = 0;
    for (;;) {
      TRY(cancelled());
      const std::size_t got = TRY(read_full(file.fd(), buffer));
      if (got == 0) break;
      if (read > std::numeric_limits<std::uint64_t>::max() - got ||
          completed_bytes > std::numeric_limits<std::uint64_t>::max() - got) {
        return VelmoraError::message("clone archive size is invalid");
      }
      read += got;
      completed_bytes += got;
      // Stops at the first excess chunk, so a file that keeps growing cannot hold the loop. One
      // that shrank ends early and fails in verify_completed_file_read, where the count must equal
      // the planned size.
      if (read > size || completed_bytes > plan.total_bytes) {
        return unsafe_archive_source(root.root() / relative, "an archive file grew while it was being read");
      }
      TRY(zip.write(std::string_view(buffer.data(), got)));
      TRY(progress(kArchiving));
    }
    TRY(root.verify_completed_file_read(file, read));
    completed_entries = saturating_add(completed_entries, 1);
    return ok();
  }

  Status write_project() {
    // Remembers paths seen in this walk, both to refuse a repeat and to notice planned entries
    // that never came up.
    std::unordered_set<std::string> visited;
    std::vector<std::pair<fs::path, struct stat>> visited_directories;
    std::uint64_t written_bytes = 0;
    std::uint64_t written_count = 0;
    auto visit = [&](const fs::path& relative, const struct stat& status) -> Status {
      TRY(cancelled());
      if (is_per_launch_log(relative, status)) return ok();
      const fs::path full = root.root() / relative;
      const auto found = plan.entries.find(relative.native());
      if (found == plan.entries.end()) {
        return unsafe_archive_source(full, "an unplanned entry appeared during archive creation");
      }
      if (!visited.insert(relative.native()).second) {
        return unsafe_archive_source(full, "an entry was visited more than once during archive creation");
      }
      const PlannedEntry& planned = found->second;
      if (S_ISDIR(status.st_mode)) {
        if (!S_ISDIR(planned.status.st_mode)) {
          return unsafe_archive_source(full, "an entry changed type after archive planning");
        }
        // Uses the planned status, so a directory replaced since planning is refused even though
        // it is still a directory.
        TRY(root.verify_directory(relative, planned.status));
        visited_directories.emplace_back(relative, planned.status);
        return zip.add_directory(planned.name);
      }
      if (!S_ISREG(status.st_mode) || !S_ISREG(planned.status.st_mode)) {
        return unsafe_archive_source(full, "an entry changed type after archive planning");
      }
      // Adds up the planned sizes from zero, without the special entries, so the sums can be held
      // against the plan's file share.
      TRY(add_archive_source_file_totals(written_bytes, written_count,
                                         static_cast<std::uint64_t>(planned.status.st_size)));
      if (written_bytes > plan.file_bytes || written_count > plan.file_count) {
        return unsafe_archive_source(full, "the project changed after archive planning");
      }
      return copy_file(relative, planned);
    };
    TRY(walk_tree(root, fs::path(), visit));
    // Each visited path was found in the plan and is unique, so equal counts mean equal sets; a
    // smaller count means that something planned has gone.
    if (visited.size() != plan.entries.size()) {
      return VelmoraError::message("clone archive source entries changed after archive planning");
    }
    for (const auto& [relative, status] : visited_directories) TRY(root.verify_directory(relative, status));
    TRY(root.verify_root());
    if (written_bytes != plan.file_bytes || written_count != plan.file_count) {
      return VelmoraError::message("clone archive source changed after archive planning");
    }
    return ok();
  }

  Status write_artifact_bytes(std::string_view artifact) {
    TRY(zip.start_file(kDatabaseArtifactEntry));
    // Splits the artifact by the buffer size: 2,621,440 bytes go out as two chunks of 1,048,576
    // and one of 524,288. An empty artifact skips the loop but still leaves an entry and counts as
    // one.
    for (std::size_t offset = 0; offset < artifact.size(); offset += kCopyBuffer) {
      TRY(cancelled());
      const std::string_view chunk = artifact.substr(offset, kCopyBuffer);
      TRY(zip.write(chunk));
      completed_bytes = saturating_add(completed_bytes, chunk.size());
      TRY(progress(kArchiving));
    }
    completed_entries = saturating_add(completed_entries, 1);
    return progress(kArchiving);
  }

  // Copies the exported artifact and hashes the same chunks that go into the archive, so the
  // digest check covers the archived bytes. A mismatch shows up only after they were written; the
  // error must therefore abandon the whole archive.
  Status write_artifact_file(const SecureCloneArchiveFile& file,
                             const project_database_transfer::DatabaseArtifactFileExport& artifact) {
    const VelmoraError changed = VelmoraError::message("database artifact changed while archiving");
    TRY(zip.start_file(kDatabaseArtifactEntry));
    const UniqueFd reader = TRY(file.reader());
    digest::Sha256Hasher hasher;
    std::uint64_t read = 0;
    for (;;) {
      TRY(cancelled());
      const std::size_t got = TRY(read_full(reader.get(), buffer));
      if (got == 0) break;
      if (read > std::numeric_limits<std::uint64_t>::max() - got) {
        return VelmoraError::message("database artifact size is invalid");
      }
      if (completed_bytes > std::numeric_limits<std::uint64_t>::max() - got) {
        return VelmoraError::message("clone archive size is invalid");
      }
      read += got;
      completed_bytes += got;
      // Ends the copy as soon as there is more data than the export announced, without waiting for
      // the digest.
      if (read > artifact.size_bytes || completed_bytes > plan.total_bytes) return changed;
      const std::string_view chunk(buffer.data(), got);
      hasher.update(chunk);
      TRY(zip.write(chunk));
      TRY(progress(kArchiving));
    }
    if (read != artifact.size_bytes || digest::to_hex(hasher.finish()) != artifact.sha256) return changed;
    // Matching bytes do not show that the file under the artifact's name stayed the same, so that
    // is checked once the reading is done.
    TRY(file.verify_unchanged());
    completed_entries = saturating_add(completed_entries, 1);
    return ok();
  }

  // Written in one piece and without a progress report, which is left to the caller.
  Status write_metadata(const std::string& json) {
    TRY(zip.start_file(kCloneMetadataEntry));
    TRY(zip.write(json));
    completed_entries = saturating_add(completed_entries, 1);
    completed_bytes = saturating_add(completed_bytes, json.size());
    return ok();
  }

  // Meaningful once the project, artifact and metadata have been written, since the plan's totals
  // include all three.
  Status check_completed() const {
    if (completed_bytes != plan.total_bytes || completed_entries != plan.total_count) {
      return VelmoraError::message("clone archive source changed while archiving");
    }
    return ok();
  }

  // Passes the plan's totals as both completed and total, so the last report of this phase shows
  // it as full.
  Status emit_final() {
    if (reporter == nullptr) return ok();
    return reporter->emit(Phase::archiving, kArchived, plan.total_bytes, plan.total_bytes, plan.total_count,
                          plan.total_count);
  }
};

Status emit_start(AccountCloneProgressReporter* reporter, const Plan& plan) {
  if (reporter == nullptr) return ok();
  return reporter->emit(Phase::archiving, kArchiving, 0, plan.total_bytes, 0, plan.total_count);
}

}  // namespace

bool is_excluded_project_archive_entry(const fs::path& relative, ArchiveEntryType type) {
  // The trees are left out whatever the entry's type, so a link placed at one of these paths is
  // dropped too.
  for (std::string_view tree : kExcludedTrees) {
    if (within(relative, fs::path(tree))) return true;
  }
  return type == ArchiveEntryType::symlink && relative == fs::path(kExcludedLink);
}

Result<std::string> zip_project_tree(const fs::path& project_root, std::optional<std::string_view> artifact,
                                     const CloneArchiveMetadata* metadata, AccountCloneProgressReporter* reporter) {
  const Special special = TRY(special_entries(
      metadata, artifact ? std::optional<std::uint64_t>(artifact->size()) : std::nullopt, false));
  const SecureArchiveSourceRoot root = TRY(SecureArchiveSourceRoot::open(project_root));
  Plan plan = TRY(plan_archive(root, special, reporter));
  TRY(emit_start(reporter, plan));
  // Has to run before write_project, which compares its sums with the file share set here.
  TRY(settle_plan_totals(plan, special));
  StringZipSink sink;
  {
    // The inner scope ends the writer's life before the finished bytes are moved out of the sink.
    ZipWriter zip(sink);
    ArchiveRun run{root, plan, zip, reporter};
    TRY(run.write_project());
    if (artifact) TRY(run.write_artifact_bytes(*artifact));
    if (special.metadata_json) {
      TRY(run.write_metadata(*special.metadata_json));
      TRY(run.progress(kArchiving));
    }
    TRY(run.cancelled());
    TRY(run.emit_final());
    TRY(run.check_completed());
    TRY(zip.finish());
  }
  std::string bytes = std::move(sink.bytes());
  // The ZIP reader works on a descriptor, so the bytes are put into a memory file to validate the
  // archive as a reader would see it.
  const UniqueFd file = TRY(memory_file(bytes));
  const project_import::ZipReader reader = TRY(open_clone_zip(file.get(), bytes.size()));
  // Metadata is demanded exactly when the caller supplied some.
  TRY(validate_zip_archive_entries(reader, reporter, metadata != nullptr));
  return bytes;
}

Result<FileDigest> zip_project_tree_to_file(const fs::path& project_root,
                                            const project_database_transfer::DatabaseArtifactFileExport* artifact,
                                            const CloneArchiveMetadata& metadata, const fs::path& destination,
                                            AccountCloneProgressReporter& reporter) {
  const Special special = TRY(special_entries(
      &metadata, artifact != nullptr ? std::optional<std::uint64_t>(artifact->size_bytes) : std::nullopt, true));
  const SecureArchiveSourceRoot root = TRY(SecureArchiveSourceRoot::open(project_root));
  Plan plan = TRY(plan_archive(root, special, &reporter));
  std::optional<SecureCloneArchiveFile> artifact_file;
  if (artifact != nullptr) {
    // Opened before the destination is created, so a missing artifact or a wrong size fails
    // without leaving a file behind.
    artifact_file = TRY(SecureCloneArchiveFile::open(artifact->path));
    if (artifact_file->size() != artifact->size_bytes) return VelmoraError::message("database artifact size mismatch");
  }
  // A bare file name has no parent path, and the space check below needs a directory to ask about.
  if (!destination.has_parent_path()) return VelmoraError::message("clone archive destination is invalid");
  // Allows 1 percent and one buffer for ZIP overhead: 100,000,000 planned bytes require
  // 102,048,576. The additions saturate, so a huge total cannot wrap to a small demand.
  const std::uint64_t required =
      saturating_add(saturating_add(plan.total_bytes, plan.total_bytes / 100), kCopyBuffer);
  TRY(ensure_local_clone_space(destination.parent_path(), required, "insufficient free space for clone archive"));
  TRY(emit_start(&reporter, plan));
  // A failure here returns at once and does not reach the removal at the end.
  UniqueFd file = TRY(create_private_read_write_file(destination));
  // Wrapped in a lambda so that an early return from any step leads to the cleanup below instead
  // of leaving the function.
  auto written = [&]() -> Result<FileDigest> {
    TRY(settle_plan_totals(plan, special));
    FileZipSink sink(file.get());
    {
      ZipWriter zip(sink);
      ArchiveRun run{root, plan, zip, &reporter};
      TRY(run.write_project());
      if (artifact != nullptr) TRY(run.write_artifact_file(*artifact_file, *artifact));
      TRY(run.cancelled());
      // The dereference holds because special_entries was given a non-null metadata pointer and
      // then always fills metadata_json.
      TRY(run.write_metadata(*special.metadata_json));
      TRY(run.check_completed());
      TRY(run.emit_final());
      TRY(zip.finish());
    }
    // The sink must pass on what it holds before the sync, and the sync comes before the archive's
    // status is recorded for later comparison.
    TRY(sink.flush());
    TRY(sync_file_and_directory(file.get(), destination));
    // Ownership of the descriptor moves into `archive`; neither `file` nor the sink built on it
    // may be used from here on.
    const SecureCloneArchiveFile archive = TRY(SecureCloneArchiveFile::from_open_file(destination, std::move(file)));
    {
      const UniqueFd reader_fd = TRY(archive.reader());
      const project_import::ZipReader reader = TRY(open_clone_zip(reader_fd.get(), archive.size()));
      TRY(validate_zip_archive_entries(reader, &reporter, true));
    }
    // Checked between validation and hashing, so the digest is taken of the archive that was
    // validated.
    TRY(archive.verify_unchanged());
    TRY(reporter.check_cancelled());
    return sha256_secure_clone_archive_file_with_cancellation(archive, reporter);
  }();
  // The result of the removal is ignored so that the caller receives the error that stopped the
  // archive.
  if (!written) (void)remove_file_if_exists(destination);
  return written;
}

}  // namespace velmora::transfer
