/*
 * Pins a clone archive to the exact file that was opened and unpacks it below a directory held by
 * descriptor. For an archive on disk the caller opens it, validates it to get totals, then
 * extracts with those totals; the file's identity is checked before and after both passes. An
 * archive in memory goes through extract_zip_archive, which copies it to a sealed memory file and
 * does the validation itself. Both ways end in ExtractionRun, which creates files through
 * SecureExtractionRoot and compares what it wrote with the totals. Nothing here removes files
 * already written when a step fails.
 */
#include "account_clone/archive_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "account_clone/archive_source.hpp"
#include "account_clone/private_files.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

// Also sets how often a long file is interrupted for cancellation, ownership checks and progress:
// at least once per MiB.
constexpr std::size_t kExtractBuffer = 1'048'576;

// The change time is compared as well because a program can set the modification time back after a
// write, while the write still moves the change time. Access time is left out, so reading does not
// count as a change.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

VelmoraError changed_after_validation() { return VelmoraError::message("clone archive changed after validation"); }

// A duplicated descriptor shares its file offset with the original, so this rewinds both, and two
// duplicates of one archive move each other's position. Use them one after the other.
Result<UniqueFd> rewound_duplicate(int fd) {
  UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return IoError::last();
  if (::lseek(duplicate.get(), 0, SEEK_SET) != 0) return IoError::last();
  return duplicate;
}

VelmoraError destination_changed() { return VelmoraError::message("clone archive destination changed during extraction"); }

// The plain names of an entry's safe path; "." and ".." here mean the destination changed.
Result<std::vector<std::string>> plain_entry_names(const std::vector<std::string>& safe) {
  // The budget accepts "a/../b" because it stays inside the root. It is refused here, since
  // opening ".." would step back out of the directory just entered.
  for (const std::string& name : safe) {
    if (name == "." || name == ".." || name.empty()) return destination_changed();
  }
  return safe;
}

// One writing pass over an archive whose totals are already known. The reader and root are held by
// reference and must outlive the run; a null reporter or ownership turns off the matching checks.
// The two counters span all entries, so a run is good for one walk.
struct ExtractionRun {
  const project_import::ZipReader& reader;
  const SecureExtractionRoot& root;
  ArchiveTotals totals;
  AccountCloneProgressReporter* reporter;
  const AccountCloneTargetOwnership* ownership;
  std::string buffer = std::string(kExtractBuffer, '\0');
  std::uint64_t bytes_written = 0;
  std::uint64_t files_completed = 0;

  // Runs before each entry and each read, so a cancelled run or a target that is no longer owned
  // stops before the next chunk is written.
  Status checks() const {
    if (reporter != nullptr) TRY(reporter->check_cancelled());
    if (ownership != nullptr) TRY(verify_account_clone_target_ownership(*ownership));
    return ok();
  }

  Status progress(std::string_view message, std::uint64_t current, std::uint64_t total, std::uint64_t files,
                  std::uint64_t all_files) {
    if (reporter == nullptr) return ok();
    return reporter->emit(AccountCloneProgressPhase::extracting, message, current, total, files, all_files);
  }

  // Streams one file through the shared buffer, counting real bytes against the declared size. The
  // budget saw declared sizes alone, so this is where a stream that disagrees with its directory
  // entry is caught.
  Status copy_entry(std::size_t index, const project_import::ZipReaderEntry& entry, const std::vector<std::string>& names) {
    const UniqueFd file = TRY(root.create_file(names));
    auto stream = TRY(reader.stream(index));
    std::uint64_t entry_bytes = 0;
    for (;;) {
      TRY(checks());
      const std::size_t got = TRY(stream.read(buffer.data(), buffer.size()));
      if (got == 0) break;
      if (entry_bytes > std::numeric_limits<std::uint64_t>::max() - got ||
          bytes_written > std::numeric_limits<std::uint64_t>::max() - got) {
        return VelmoraError::message("clone archive size is invalid");
      }
      entry_bytes += got;
      bytes_written += got;
      // Tested before the write, so excess bytes do not reach the disk: if an entry declares 10
      // bytes and the first read yields 12, nothing of it is written.
      if (entry_bytes > entry.uncompressed_size || bytes_written > totals.project_bytes) {
        return VelmoraError::message("clone archive expanded beyond its validated size");
      }
      TRY(write_all(file.get(), std::string_view(buffer.data(), got)));
      TRY(progress("Extracting encrypted clone", bytes_written, totals.project_bytes, files_completed,
                   totals.project_entries));
    }
    // The loop above catches a stream that is too long; this catches one that ends early, such as
    // 8 bytes where 10 were declared.
    if (entry_bytes != entry.uncompressed_size) {
      return VelmoraError::message("clone archive entry size changed during extraction");
    }
    // Of the stored mode only the question "is any execute bit set" survives: 0700 becomes 0755,
    // 0600 or no mode becomes 0644, and set-user-ID bits are dropped. The file keeps its creation
    // mode of 0600 until its content is complete, and fchmod is not subject to the umask.
    const bool executable = entry.unix_mode && (*entry.unix_mode & 0111) != 0;
    if (::fchmod(file.get(), executable ? 0755 : 0644) != 0) return IoError::last();
    if (files_completed != std::numeric_limits<std::uint64_t>::max()) ++files_completed;
    return ok();
  }

  // The writing walk; with `skip_private`, ".velmora-clone/" entries stay out of the tree.
  Status write_all_entries(bool skip_private) {
    for (std::size_t index = 0; index < reader.size(); ++index) {
      TRY(checks());
      const auto entry = TRY(open_clone_zip_entry(reader, index));
      // Skipped before any path is created, so the private folder does not appear in the tree.
      // These entries do not touch the counters either.
      if (skip_private && entry.name.starts_with(kPrivateCloneFolder)) continue;
      const auto safe = archive_entry_safe_path(entry.name);
      if (!safe) return VelmoraError::message("archive entry " + entry.name + " is not safe to extract");
      const auto names = TRY(plain_entry_names(*safe));
      if (entry.is_directory) {
        TRY(root.create_directory(names));
      } else {
        TRY(copy_entry(index, entry, names));
      }
    }
    // Both sides count files and leave directories out. A skip_private that disagrees with how the
    // totals were counted also ends here, if the archive holds private files.
    if (bytes_written != totals.project_bytes || files_completed != totals.project_entries) {
      return VelmoraError::message("clone archive extraction totals do not match validation");
    }
    return ok();
  }
};

}  // namespace

// Looks at the path, opens the file, then proves both were the same file. The parent is resolved
// through its symlinks, but the last component is not followed.
Result<SecureCloneArchiveFile> SecureCloneArchiveFile::open(const std::filesystem::path& path) {
  // lstat describes a symlink itself and not its target, so the metadata check sees what the name
  // really is.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return IoError::last();
  TRY(validate_archive_source_file_metadata(named, path));
  const auto parent = paths::parent(path.native());
  if (!parent || parent->empty()) return unsafe_archive_source(path, "the clone archive has no parent directory");
  char resolved[PATH_MAX];
  if (::realpath(parent->c_str(), resolved) == nullptr) return IoError::last();
  UniqueFd directory = TRY(open_absolute_archive_source_directory(resolved));
  const auto name = paths::file_name(path.native());
  if (!name) return unsafe_archive_source(path, "the clone archive has an invalid file name");
  // O_NOFOLLOW refuses a symlink put in place since the lstat, and O_NONBLOCK keeps the open from
  // hanging if the name has become a FIFO.
  UniqueFd file(::openat(directory.get(), std::string(*name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return unsafe_archive_source(path, "the clone archive changed before it could be opened");
  const struct stat opened = TRY(fd_status(file.get()));
  TRY(validate_archive_source_file_metadata(opened, path));
  if (!same_archive_source_file_version(opened, named)) {
    return unsafe_archive_source(path, "the clone archive changed before it could be opened");
  }
  SecureCloneArchiveFile out;
  out.path_ = path;
  out.file_name_ = std::string(*name);
  // The descriptor's metadata becomes the baseline for every later verify_unchanged, so it must
  // come from the opened file.
  out.metadata_ = opened;
  out.file_ = std::move(file);
  out.directory_ = std::move(directory);
  return out;
}

// Takes over a descriptor that is already open. Its own metadata is the baseline, and nothing has
// yet tied it to the path.
Result<SecureCloneArchiveFile> SecureCloneArchiveFile::from_open_file(const std::filesystem::path& path, UniqueFd file) {
  const struct stat opened = TRY(fd_status(file.get()));
  TRY(validate_archive_source_file_metadata(opened, path));
  const auto parent = paths::parent(path.native());
  if (!parent || parent->empty()) return unsafe_archive_source(path, "the clone archive has no parent directory");
  char resolved[PATH_MAX];
  if (::realpath(parent->c_str(), resolved) == nullptr) return IoError::last();
  UniqueFd directory = TRY(open_absolute_archive_source_directory(resolved));
  const auto name = paths::file_name(path.native());
  if (!name) return unsafe_archive_source(path, "the clone archive has an invalid file name");
  SecureCloneArchiveFile out;
  out.path_ = path;
  out.file_name_ = std::string(*name);
  out.metadata_ = opened;
  out.file_ = std::move(file);
  out.directory_ = std::move(directory);
  // Reopens the name in its directory and compares, which proves that the path leads to the
  // descriptor passed in.
  TRY(out.verify_unchanged());
  return out;
}

// Asks two things: whether the held file still matches the baseline, and whether its name still
// leads to it. The name is looked up in the directory held open, so renaming a parent folder does
// not matter, while replacing the file does.
Status SecureCloneArchiveFile::verify_unchanged() const {
  const struct stat now = TRY(fd_status(file_.get()));
  // A link count of exactly 1 refuses both a file with a second hard link, which could be changed
  // through another name, and a deleted one, whose count is 0.
  if (!same_version(now, metadata_) || now.st_nlink != 1 || metadata_.st_nlink != 1) return changed_after_validation();
  const UniqueFd named(::openat(directory_.get(), file_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!named) return changed_after_validation();
  const struct stat again = TRY(fd_status(named.get()));
  if (!same_version(again, now) || again.st_nlink != 1) return changed_after_validation();
  return ok();
}

// Covers changes up to this moment. A caller must verify again after reading, as validation and
// extraction below do.
Result<UniqueFd> SecureCloneArchiveFile::reader() const {
  TRY(verify_unchanged());
  return rewound_duplicate(file_.get());
}

Result<UniqueFd> memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("velmora-clone-archive", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return IoError::last();
  TRY(write_all(fd.get(), bytes));
  // Sealed after the write, because the write seal would block it. From here the content and size
  // are fixed, so later passes over the descriptor read the same bytes. Adding seals works only on
  // a file created with MFD_ALLOW_SEALING.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return IoError::last();
  }
  return fd;
}

// Descends one component at a time, opening each relative to the one before, so a symlink at any
// level fails the open. Each name must be a single component. An empty list gives a duplicate of
// the root.
Result<UniqueFd> SecureExtractionRoot::open_or_create_directory(const std::vector<std::string>& names) const {
  UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return IoError::last();
  for (const std::string& name : names) {
    // c_str() would end at the NUL and create a shorter, different name.
    if (name.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
    // An existing directory is normal, since files share parents and a directory's entry may
    // follow its files. If something else has the name, the O_DIRECTORY open below fails.
    if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return IoError::last();
    current = std::move(next);
  }
  return current;
}

Status SecureExtractionRoot::create_directory(const std::vector<std::string>& names) const {
  TRY(open_or_create_directory(names));
  return ok();
}

// Creates missing parents too, so an archive need not list its directories, and entry order does
// not matter.
Result<UniqueFd> SecureExtractionRoot::create_file(const std::vector<std::string>& names) const {
  if (names.empty()) return destination_changed();
  const std::vector<std::string> parent(names.begin(), names.end() - 1);
  const UniqueFd directory = TRY(open_or_create_directory(parent));
  if (names.back().find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
  // O_EXCL makes an existing file or symlink an error, so extraction does not overwrite anything.
  UniqueFd file(::openat(directory.get(), names.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return IoError::last();
  return file;
}

Result<ArchiveTotals> validate_secure_clone_archive_file_with_progress(const SecureCloneArchiveFile& archive,
                                                                       bool metadata_required,
                                                                       const AccountCloneProgressReporter& reporter) {
  const UniqueFd fd = TRY(archive.reader());
  ArchiveTotals totals;
  {
    const project_import::ZipReader reader = TRY(open_clone_zip(fd.get(), archive.size()));
    totals = TRY(validate_zip_archive_entries(reader, &reporter, metadata_required));
  }
  // The totals are handed out only if the archive stayed the same during the walk.
  TRY(archive.verify_unchanged());
  return totals;
}

// The totals must come from validating this same archive. Private entries are skipped here
// regardless, so if it holds private files, validation must have run with metadata_required set or
// the final counts will differ.
Status extract_clone_project_archive_file_with_progress(const SecureCloneArchiveFile& archive,
                                                        const std::filesystem::path& target, const ArchiveTotals& totals,
                                                        AccountCloneProgressReporter& reporter,
                                                        const AccountCloneTargetOwnership& ownership) {
  if (target != ownership.target()) {
    return VelmoraError::message("clone extraction target does not match its ownership marker");
  }
  TRY(verify_account_clone_target_ownership(ownership));
  struct stat st {};
  // lstat makes a symlink in the target's place fail the directory test.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message("clone extraction target is not the reserved directory");
  }
  TRY(verify_account_clone_target_ownership(ownership));
  // Files are written through the directory descriptor the ownership holds, not by reopening the
  // path, so a later swap of the path cannot redirect them. The duplicate can be closed without
  // closing the ownership's own.
  UniqueFd root(::fcntl(ownership.target_directory(), F_DUPFD_CLOEXEC, 0));
  if (!root) return IoError::last();
  const SecureExtractionRoot extraction(std::move(root));
  const UniqueFd fd = TRY(archive.reader());
  {
    const project_import::ZipReader reader = TRY(open_clone_zip(fd.get(), archive.size()));
    TRY(reporter.emit(AccountCloneProgressPhase::extracting, "Extracting encrypted clone", 0, totals.project_bytes, 0,
                      totals.project_entries));
    ExtractionRun run{reader, extraction, totals, &reporter, &ownership};
    TRY(run.write_all_entries(true));
    TRY(reporter.check_cancelled());
    TRY(verify_account_clone_target_ownership(ownership));
    TRY(reporter.emit(AccountCloneProgressPhase::extracting, "Extracted encrypted clone", run.bytes_written,
                      run.bytes_written, run.files_completed, run.files_completed));
  }
  // By now the files are on disk, so an error here means that the caller must discard the tree.
  return archive.verify_unchanged();
}

// Works in two modes. With ownership the target is already reserved and its descriptor is reused;
// without it the destination must not exist yet and is created here.
Status extract_zip_archive(std::string_view archive, const std::filesystem::path& destination, bool metadata_required,
                           AccountCloneProgressReporter* reporter, const AccountCloneTargetOwnership* ownership) {
  const UniqueFd bytes = TRY(memory_file(archive));
  std::optional<ArchiveTotals> first;
  UniqueFd root;
  if (ownership != nullptr) {
    if (destination != ownership->target()) {
      return VelmoraError::message("clone extraction target does not match its ownership marker");
    }
    TRY(verify_account_clone_target_ownership(*ownership));
    root.reset(::fcntl(ownership->target_directory(), F_DUPFD_CLOEXEC, 0));
    if (!root) return IoError::last();
  } else {
    TRY(ensure_destination_root_is_safe(destination));
    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0) {
      return VelmoraError::message("destination already exists: " + paths::display(destination));
    }
    // Validated before the directory is created, so a refused archive leaves no empty folder
    // behind.
    first = TRY(validate_zip_archive_entries_with_progress(bytes.get(), archive.size(), metadata_required, reporter));
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    if (error) return IoError::from_errno(error.value());
    root.reset(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return IoError::last();
  }
  const project_import::ZipReader reader = TRY(open_clone_zip(bytes.get(), archive.size()));
  // A full budget walk that ends before the first write. With ownership it is the sole validation;
  // otherwise its totals must equal those of the first walk.
  ArchiveSafetyBudget budget;
  for (std::size_t index = 0; index < reader.size(); ++index) {
    if (reporter != nullptr) TRY(reporter->check_cancelled());
    if (ownership != nullptr) TRY(verify_account_clone_target_ownership(*ownership));
    const auto entry = TRY(open_clone_zip_entry(reader, index));
    auto safe = archive_entry_safe_path(entry.name);
    if (!safe) return VelmoraError::message("archive entry " + entry.name + " is not safe to extract");
    TRY(budget.inspect_entry({entry.name, std::move(*safe), entry.unix_mode, entry.uncompressed_size,
                              entry.compressed_size, entry.is_directory, metadata_required}));
  }
  const ArchiveTotals totals = TRY(budget.finish(metadata_required));
  if (first && *first != totals) return VelmoraError::message("clone archive changed after safety validation");
  const SecureExtractionRoot extraction(std::move(root));
  if (reporter != nullptr) {
    TRY(reporter->emit(AccountCloneProgressPhase::extracting, "Extracting encrypted clone", 0, totals.project_bytes, 0,
                       totals.project_entries));
  }
  ExtractionRun run{reader, extraction, totals, reporter, ownership};
  // The same flag decided whether the budget left private files out of the totals, so skipping by
  // it keeps both counts equal.
  TRY(run.write_all_entries(metadata_required));
  if (reporter != nullptr) {
    TRY(reporter->check_cancelled());
    TRY(reporter->emit(AccountCloneProgressPhase::extracting, "Extracted encrypted clone", run.bytes_written,
                       run.bytes_written, run.files_completed, run.files_completed));
  }
  if (ownership != nullptr) TRY(verify_account_clone_target_ownership(*ownership));
  return ok();
}

}  // namespace velmora::transfer
