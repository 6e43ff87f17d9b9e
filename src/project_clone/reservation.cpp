/*
 * Reserves the numbered sibling folder for a clone, proves later that it is still the same folder,
 * and removes it or the leftovers of dead clones. Creating the directory is the atomic claim; a
 * locked marker file and the recorded device and inode numbers then tie the folder to its
 * CloneTargetOwnership. Work goes through held directory descriptors where possible, so renaming a
 * path cannot redirect it to another folder. Cleanup of a clone's own target and of abandoned ones
 * takes the same route: verify_clone_target_ownership first, then remove_reserved_clone_target.
 */
#include "project_clone/reservation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "clone_target_ownership/markers.hpp"
#include "paths/display.hpp"
#include "platform/dir_stream.hpp"
#include "platform/random.hpp"
#include "project_clone/secure_root.hpp"
#include "text/text.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// O_NOFOLLOW and O_DIRECTORY make the open fail when the final name is a symlink or not a
// directory, and O_CLOEXEC keeps the descriptor out of programs this process starts.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Builds the Message kind of error, which is_already_reserved looks for when it decides whether to
// try the next number.
VelmoraError reservation_text(std::string text) { return VelmoraError::message(std::move(text)); }
std::string reservation_shown(const fs::path& path) { return paths::display(path); }

// Resolved to canonical form so that it compares equal to a canonical source path. Without a
// usable home directory the result is empty and the caller leaves out its home test.
std::optional<fs::path> canonical_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::canonical(home, error);
  if (error) return std::nullopt;
  return resolved;
}

// The final name of a path, with a trailing separator ignored.
fs::path final_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  return name;
}

// Tries one number only. It creates the folder, then the marker inside it, locks, writes and
// flushes the marker, and finally runs the ordinary ownership proof on the result. The two out
// parameters are assigned only on success, so a failed attempt leaves them as they were.
Status reserve_clone_target(const fs::path& source, std::uint32_t number, ProjectClonePlan& plan_out,
                            CloneTargetOwnership& ownership_out) {
  const auto [parent, name] = TRY(clone_source_parent_and_name(source));
  const fs::path target = parent / (name + "_" + std::to_string(number));
  const auto hex = platform::random_hex(32);
  if (!hex) {
    return reservation_text(fmt::format("project clone could not generate a secure target ownership identity: {}",
                           hex.error().text()));
  }
  // Name and content carry the same random hex, so a later clone can work out the expected content
  // from the file name alone.
  const std::string marker_name = ".velmora-clone-owner-" + *hex + ".marker";
  const std::string marker_content = "velmora-clone-owner-v1:" + *hex + "\n";
  const fs::path target_parent = target.parent_path();
  if (target_parent.empty()) return reservation_text("project clone target has no parent directory");
  const std::string target_name = target.filename().native();
  if (target_name.empty()) return reservation_text("project clone target has no directory name");

  auto first = TRY(open_clone_directory_path_nofollow(target_parent));
  const FileIdentity parent_identity = TRY(descriptor_identity(first.second.get()));
  {
    // Walks the same path a second time and compares device and inode, so a parent swapped between
    // the two walks is noticed before anything is created. The block closes the second descriptor
    // at once.
    auto second = TRY(open_clone_directory_path_nofollow(target_parent));
    if (TRY(descriptor_identity(second.second.get())) != parent_identity) {
      return reservation_text("project clone target parent changed before reservation");
    }
  }
  UniqueFd parent_fd = std::move(first.second);
  // This call is the reservation: mkdirat fails with EEXIST if the name exists as anything at all,
  // so two clones racing for one number cannot both succeed.
  if (::mkdirat(parent_fd.get(), target_name.c_str(), 0700) != 0) {
    return clone_target_reservation_error(target, IoError::last());
  }
  // AT_REMOVEDIR removes only an empty directory, so this undo cannot delete files that someone
  // else put there.
  const auto remove_folder = [&] { (void)::unlinkat(parent_fd.get(), target_name.c_str(), AT_REMOVEDIR); };
  const int opened = ::openat(parent_fd.get(), target_name.c_str(), kDirectoryOpenFlags);
  if (opened < 0) {
    // Taken before remove_folder, whose own system call may overwrite errno.
    const IoError error = IoError::last();
    remove_folder();
    return reservation_text(fmt::format("project clone target could not be opened after reservation: {}", error.text()));
  }
  UniqueFd target_fd(opened);
  // The mode given to mkdirat is reduced by the umask, for example to 0500 under a umask of 0200;
  // this sets exactly 0700.
  if (::fchmod(target_fd.get(), 0700) != 0) {
    const IoError error = IoError::last();
    remove_folder();
    return error;
  }
  auto target_identity = descriptor_identity(target_fd.get());
  if (!target_identity) {
    remove_folder();
    return target_identity.error();
  }
  // The marker has to go first, because the folder can be removed only once it is empty.
  const auto marker_failed = [&](const IoError& error) {
    (void)::unlinkat(target_fd.get(), marker_name.c_str(), 0);
    remove_folder();
    return reservation_text(fmt::format("project clone target ownership marker could not be persisted: {}", error.text()));
  };
  // O_EXCL insists on creating the file, so an existing file or link of that name is never written
  // through.
  const int marker = ::openat(target_fd.get(), marker_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
  if (marker < 0) return marker_failed(IoError::last());
  UniqueFd marker_fd(marker);
  // Held until this process ends: the next clone tells a running clone from a dead one by it.
  if (::flock(marker_fd.get(), LOCK_EX | LOCK_NB) != 0) return marker_failed(IoError::last());
  {
    // marker_failed takes an IoError, so an error of another kind is wrapped with its text kept.
    if (auto written = write_descriptor_fully(marker_fd.get(), marker_content); !written) {
      const auto* io = written.error().as<VelmoraError::Io>();
      return marker_failed(io ? io->error : IoError::custom(IoKind::other, written.error().text()));
    }
    // Forces the marker's content to disk before the reservation is handed out, so a crash during
    // the copy is less likely to leave a marker whose content no longer matches its name.
    if (::fsync(marker_fd.get()) != 0) return marker_failed(IoError::last());
  }
  // Positional initialization: the values must follow the field order of CloneTargetOwnership. The
  // descriptors move into the record, so the lock lasts as long as the record keeps the marker
  // open.
  CloneTargetOwnership ownership{target / marker_name,    marker_content,         target_name,
                                 marker_name,             parent_identity.device, parent_identity.inode,
                                 target_identity->device, target_identity->inode, std::move(parent_fd),
                                 std::move(target_fd),    std::move(marker_fd)};
  ProjectClonePlan plan{source, target, number};
  TRY(verify_clone_target_ownership(plan, ownership));
  plan_out = std::move(plan);
  ownership_out = std::move(ownership);
  return ok();
}

// Recognizes a taken number by comparing the whole text, so the wording must stay identical to
// that in clone_target_reservation_error. If they differed, the search would stop at the first
// occupied number instead of moving on.
bool is_already_reserved(const VelmoraError& error, const fs::path& target) {
  const auto* message = error.as<VelmoraError::Message>();
  return message && message->text == fmt::format("project clone target is already reserved: `{}`", reservation_shown(target));
}

}  // namespace

fs::path project_marker_path(const fs::path& root) { return root / "modules" / "configuration" / "product.properties"; }

// Splits "/work/Claims" into "/work" and "Claims". The root is refused because its parent path is
// the root itself, and a blank or non-UTF-8 name is refused because target names are built from
// it.
Result<std::pair<fs::path, std::string>> clone_source_parent_and_name(const fs::path& source) {
  const fs::path parent = source.parent_path();
  if (parent.empty() || parent == source) {
    return reservation_text(fmt::format("project clone source `{}` does not have a parent directory", reservation_shown(source)));
  }
  const std::string name = final_name(source).native();
  if (!text::is_valid_utf8(name) || text::trim(name).empty()) {
    return reservation_text(fmt::format("project clone source `{}` does not have a usable directory name", reservation_shown(source)));
  }
  return std::pair{parent, name};
}

Result<fs::path> validate_project_clone_source(const fs::path& path) {
  struct stat status {};
  // lstat looks at the given path itself. It must come before canonical, which would resolve a
  // symlink and hide it from the test below.
  if (::lstat(path.c_str(), &status) != 0) {
    return reservation_text(fmt::format("project clone source `{}` is invalid: {}", reservation_shown(path), IoError::last().text()));
  }
  if (S_ISLNK(status.st_mode)) return reservation_text(fmt::format("project clone source `{}` must not be a symlink", reservation_shown(path)));
  if (!S_ISDIR(status.st_mode)) return reservation_text(fmt::format("project clone source `{}` must be a directory", reservation_shown(path)));
  std::error_code error;
  const fs::path source = fs::canonical(path, error);
  if (error) return VelmoraError(IoError::from_errno(error.value()));
  const auto home = canonical_home();
  // The file system root and the user's home directory are refused even if they contain the
  // project marker file.
  if (source.parent_path() == source || source == fs::path("/") || (home && *home == source)) {
    return reservation_text(fmt::format("project clone source `{}` is too broad", reservation_shown(source)));
  }
  // A folder reported as marked may be the half-written target of another clone, so it is not
  // accepted as a source.
  if (TRY(clone_target_ownership::has_active_clone_target_ownership_marker_at_or_above(source))) {
    return reservation_text(fmt::format("project clone source `{}` contains an active clone ownership marker", reservation_shown(source)));
  }
  const fs::path marker = project_marker_path(source);
  struct stat marker_status {};
  // lstat again, so a symlink in place of product.properties fails the regular-file test instead
  // of being followed.
  if (::lstat(marker.c_str(), &marker_status) != 0) {
    return reservation_text(
        fmt::format("project clone source `{}` is missing modules/configuration/product.properties", reservation_shown(source)));
  }
  if (!S_ISREG(marker_status.st_mode)) {
    return reservation_text(fmt::format("project clone marker `{}` must be a regular file", reservation_shown(marker)));
  }
  return source;
}

VelmoraError clone_target_reservation_error(const fs::path& target, const IoError& error) {
  if (error.kind == IoKind::already_exists) {
    return reservation_text(fmt::format("project clone target is already reserved: `{}`", reservation_shown(target)));
  }
  return reservation_text(fmt::format("project clone target `{}` could not be reserved: {}", reservation_shown(target), error.text()));
}

Result<std::pair<ProjectClonePlan, CloneTargetOwnership>> reserve_next_clone_target(const fs::path& source) {
  // Takes the lowest free number: with Claims_1 and Claims_3 present the result is Claims_2. Only
  // "already reserved" leads to the next number; another failure, such as a parent without write
  // permission, ends the search at once. The limit of 9999 matches the four digits sibling_number
  // accepts, so abandoned targets with high numbers are still recognized.
  for (std::uint32_t number = 1; number <= 9999; ++number) {
    ProjectClonePlan plan;
    CloneTargetOwnership ownership;
    auto reserved = reserve_clone_target(source, number, plan, ownership);
    if (reserved) return std::pair{std::move(plan), std::move(ownership)};
    // Rebuilds the target path exactly as reserve_clone_target does, since the path is part of the
    // text being compared.
    const auto [parent, name] = TRY(clone_source_parent_and_name(source));
    if (!is_already_reserved(reserved.error(), parent / (name + "_" + std::to_string(number)))) {
      return reserved.error();
    }
  }
  return reservation_text(fmt::format("project clone could not reserve a free sibling suffix for `{}`", reservation_shown(source)));
}

namespace {

constexpr std::string_view kLocalMarkerPrefix = ".velmora-clone-owner-";
constexpr std::string_view kLocalMarkerSuffix = ".marker";

// The clone number when `name` is "{source}_{n}" with n from 1 to 9999 written without leading zeros.
std::optional<std::uint32_t> sibling_number(std::string_view name, std::string_view source) {
  // The length test comes first, so indexing the separator stays in bounds. For the source
  // "Claims", "Claims_12" passes with the digits "12" and yields 1 * 10 + 2 = 12, while "Claims_",
  // "Claims_012" and "Claims_10000" are rejected.
  if (!name.starts_with(source) || name.size() <= source.size() + 1 || name[source.size()] != '_') return std::nullopt;
  const std::string_view digits = name.substr(source.size() + 1);
  if (digits.size() > 4 || digits.front() == '0') return std::nullopt;
  std::uint32_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

Result<std::vector<std::string>> directory_names(int directory) {
  // Opening "." gives a separate read position. A plain dup would share the offset with the
  // caller's descriptor, and a second listing could then start at the end.
  const int duplicate = ::openat(directory, ".", kDirectoryOpenFlags);
  if (duplicate < 0) return IoError::last();
  platform::DirStream dir(::fdopendir(duplicate));
  if (!dir) {
    // After a failed fdopendir the descriptor still belongs to this function, so it is closed by
    // hand; after success the stream owns it.
    const IoError error = IoError::last();
    ::close(duplicate);
    return error;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      return names;
    }
    names.emplace_back(entry->d_name);
  }
}

// Tells a skipped sibling from a removed one. None of the three values produces a warning; only an
// error does.
enum class Abandoned { not_a_clone, running, removed };

// One sibling: left alone unless it holds exactly one local marker that nobody holds and that
// proves itself, then removed as its clone would have removed it.
Result<Abandoned> remove_if_abandoned(const fs::path& source, int parent_fd, const FileIdentity& parent_identity,
                                      const std::string& name, std::uint32_t number) {
  const int opened = ::openat(parent_fd, name.c_str(), kDirectoryOpenFlags);
  if (opened < 0) return Abandoned::not_a_clone;  // not a real directory
  UniqueFd target_fd(opened);
  std::vector<std::string> markers;
  for (auto& entry : TRY(directory_names(target_fd.get()))) {
    // The prefix is tested separately because the hex is cut out further down by the lengths of
    // prefix and suffix.
    if (entry.starts_with(kLocalMarkerPrefix) && clone_target_ownership::is_clone_target_ownership_marker_name(entry)) {
      markers.push_back(std::move(entry));
    }
  }
  if (markers.empty()) return Abandoned::not_a_clone;
  // The errors returned here become the bracketed reason in the caller's warning, which is why
  // they start with "it" or "its".
  if (markers.size() != 1) {
    return reservation_text("it holds more than one clone ownership marker");
  }
  const std::string& marker_name = markers.front();
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO.
  const int marker = ::openat(target_fd.get(), marker_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (marker < 0) return reservation_text(fmt::format("its ownership marker can't be opened: {}", IoError::last().text()));
  UniqueFd marker_fd(marker);
  // The kernel drops a flock when its holder's process ends, so getting the lock means the clone
  // is gone. The lock is then kept through the removal, because the descriptor moves into the
  // ownership record below.
  if (::flock(marker_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Abandoned::running;
    return IoError::last();
  }
  // 32 random bytes give 64 hex digits, so the name has 21 + 64 + 7 = 92 characters and this cuts
  // out the middle 64.
  const std::string hex(std::string_view(marker_name).substr(
      kLocalMarkerPrefix.size(), marker_name.size() - kLocalMarkerPrefix.size() - kLocalMarkerSuffix.size()));
  const auto target_identity = TRY(descriptor_identity(target_fd.get()));
  const fs::path target = source.parent_path() / name;
  // Rebuilds the record the dead clone held, with identities read now. The parent descriptor is
  // duplicated because the record owns what it holds, while the caller goes on using its own for
  // the remaining siblings.
  CloneTargetOwnership ownership{target / marker_name,
                                 "velmora-clone-owner-v1:" + hex + "\n",
                                 name,
                                 marker_name,
                                 parent_identity.device,
                                 parent_identity.inode,
                                 target_identity.device,
                                 target_identity.inode,
                                 UniqueFd(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0)),
                                 std::move(target_fd),
                                 std::move(marker_fd)};
  if (!ownership.parent_directory) return IoError::last();
  const ProjectClonePlan plan{source, target, number};
  TRY(remove_reserved_clone_target(plan, ownership));
  return Abandoned::removed;
}

}  // namespace

// A sibling that cannot be checked or removed becomes a warning and the scan goes on. The call as
// a whole fails only if the source's parent cannot be determined, opened or listed.
Result<std::vector<std::string>> remove_abandoned_clone_targets(const fs::path& source) {
  const auto [parent, name] = TRY(clone_source_parent_and_name(source));
  auto opened = TRY(open_clone_directory_path_nofollow(parent));
  const UniqueFd parent_fd = std::move(opened.second);
  const FileIdentity parent_identity = TRY(descriptor_identity(parent_fd.get()));
  std::vector<std::string> warnings;
  // The list is complete before the first removal, so deleting siblings cannot disturb a directory
  // read in progress.
  for (const auto& entry : TRY(directory_names(parent_fd.get()))) {
    const auto number = sibling_number(entry, name);
    if (!number) continue;
    const auto outcome = remove_if_abandoned(source, parent_fd.get(), parent_identity, entry, *number);
    if (!outcome) {
      const std::string shown = reservation_shown(parent / entry);
      warnings.push_back(fmt::format(
          "An unfinished clone target `{}` was left by a clone that ended before its commit and could not be removed "
          "({}); remove it by hand once no clone is running: rm -rf '{}'",
          shown, outcome.error().text(), shown));
    }
  }
  return warnings;
}

// Checks two links of the chain: the parent's path still leads to the recorded parent, and the
// name inside the held parent still leads to the recorded target. The descriptor returned is a
// fresh one, separate from ownership.target_directory.
Result<UniqueFd> open_current_owned_clone_target(const fs::path& target, const CloneTargetOwnership& ownership) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return VelmoraError::message(std::string(kCloneTargetChanged));
  auto reopened = open_clone_directory_path_nofollow(parent);
  if (!reopened) return reservation_text("project clone ownership parent is unavailable");
  // Device and inode are compared together, since an inode number is unique only within its file
  // system.
  if (TRY(descriptor_identity(reopened->second.get())) !=
      FileIdentity{ownership.parent_device, ownership.parent_inode}) {
    return reservation_text("project clone ownership parent changed");
  }
  const int opened = ::openat(ownership.parent_directory.get(), ownership.target_name.c_str(), kDirectoryOpenFlags);
  if (opened < 0) return reservation_text("project clone cleanup refused because the reserved target was renamed or removed");
  UniqueFd target_fd(opened);
  if (TRY(descriptor_identity(target_fd.get())) != FileIdentity{ownership.target_device, ownership.target_inode}) {
    return reservation_text("project clone ownership refused a replaced target");
  }
  return target_fd;
}

// Goes from cheap to costly: first the paths in the plan, then the identities on disk, then the
// marker's content. It changes nothing, so it can be repeated before each risky step.
Status verify_clone_target_ownership(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership) {
  const fs::path& source = plan.source_project_root;
  const fs::path& target = plan.target_project_root;
  if (source == target) return reservation_text("project clone ownership check refused the source project as target");
  const fs::path source_parent = source.parent_path();
  if (source_parent.empty() || source_parent == source) {
    return reservation_text(fmt::format("project clone source `{}` does not have a parent directory", reservation_shown(source)));
  }
  const fs::path target_parent = target.parent_path();
  if (target_parent.empty() || target_parent == target) {
    return reservation_text(fmt::format("project clone target `{}` does not have a parent directory", reservation_shown(target)));
  }
  if (source_parent.compare(target_parent) != 0) {
    return reservation_text(fmt::format("project clone ownership check refused non-sibling target `{}`", reservation_shown(target)));
  }
  const fs::path source_name = source.filename();
  if (source_name.empty()) {
    return reservation_text(fmt::format("project clone source `{}` does not have a directory name", reservation_shown(source)));
  }
  // The name must follow from the source and the number: Claims with clone number 3 allows
  // Claims_3 only, so a wrong plan cannot aim the removal at another sibling.
  if (paths::display(target.filename()) != paths::display(source_name) + "_" + std::to_string(plan.clone_number)) {
    return reservation_text(fmt::format("project clone ownership check refused unexpected target `{}`", reservation_shown(target)));
  }
  // Ties the two arguments together, so the plan of one clone cannot be paired with the ownership
  // of another.
  if (ownership.marker_path.parent_path() != target || target.filename().native() != ownership.target_name ||
      ownership.marker_path.filename().native() != ownership.marker_name) {
    return reservation_text("project clone ownership marker does not belong to the reserved target");
  }
  (void)TRY(open_current_owned_clone_target(target, ownership));
  // Opened relative to the held target descriptor, so the marker is read from the very folder the
  // clone created.
  const int opened = ::openat(ownership.target_directory.get(), ownership.marker_name.c_str(),
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return reservation_text("project clone ownership marker is missing or inaccessible");
  const UniqueFd marker(opened);
  struct stat status {};
  if (::fstat(marker.get(), &status) != 0) return VelmoraError::io_last();
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != ownership.marker_content.size()) {
    return reservation_text("project clone ownership marker does not match the reserved target");
  }
  // One read of one byte more than expected tells a grown marker too.
  std::string content(ownership.marker_content.size() + 1, '\0');
  ssize_t count;
  do {
    // pread leaves the file offset alone, and a call interrupted by a signal is repeated.
    count = ::pread(marker.get(), content.data(), content.size(), 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return VelmoraError::io_last();
  content.resize(static_cast<std::size_t>(count));
  if (content != ownership.marker_content) return reservation_text("project clone ownership marker does not match the reserved target");
  return ok();
}

// Runs the full proof, empties the folder, checks again and then removes the directory itself. The
// second check covers only the identities, because the marker has been deleted along with the
// contents.
Result<bool> remove_reserved_clone_target(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership) {
  TRY(verify_clone_target_ownership(plan, ownership));
  TRY(remove_clone_directory_contents_unix(ownership.target_directory.get()));
  (void)TRY(open_current_owned_clone_target(plan.target_project_root, ownership));
  // A directory can be removed only by name, hence the identity check directly before this call.
  // It fails if something was added after the folder was emptied.
  if (::unlinkat(ownership.parent_directory.get(), ownership.target_name.c_str(), AT_REMOVEDIR) != 0) {
    return VelmoraError::io_last();
  }
  // The expected result is ENOENT. A directory found under the name means one has appeared there
  // again, and that is reported instead of success.
  const int reopened = ::openat(ownership.parent_directory.get(), ownership.target_name.c_str(), kDirectoryOpenFlags);
  if (reopened >= 0) {
    ::close(reopened);
    return reservation_text("project clone cleanup did not fully remove the reserved target");
  }
  if (errno != ENOENT) return VelmoraError::io_last();
  return true;
}

}  // namespace velmora::project_clone
