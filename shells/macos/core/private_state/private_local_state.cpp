/*
 * Opens an owner-only directory by walking its path from the filesystem root, then works on single
 * files in it relative to the open descriptor. The lease methods build on each other: leafMetadata
 * checks a name, openRegularLeaf checks again on the opened file, and read, replace and remove
 * compare device and inode numbers to notice a name that has come to mean another file.
 * Replacement goes through a synced temporary file and a rename. Failures travel as values, with
 * system errors turned into text at the point where they occur.
 */
#include "private_state/private_local_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rt/file_lock.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using platform::UniqueFd;

std::string systemFailureMessage(std::string_view operation, int errorNumber) {
  return std::string(operation) + " failed: " + std::strerror(errorNumber) + " (errno " + std::to_string(errorNumber) +
         ").";
}

PrivateLocalStateError PrivateLocalStateError::system(std::string_view operation, int errorNumber) {
  return operationFailed(systemFailureMessage(operation, errorNumber));
}

std::string PrivateLocalStateError::description() const {
  switch (kind_) {
    case Kind::operationFailed:
      return "Private local state operation failed. " + message_;
    case Kind::unsafePath:
      return "Private local state is not a safe owner-only file.";
    case Kind::invalidData:
      break;
  }
  return "Private local state is invalid.";
}

namespace {

using Error = PrivateLocalStateError;

// The default argument is evaluated at each call, so use it directly after the failing system
// call, before anything else can change errno. Where an error code was saved or returned, pass it
// explicitly.
std::unexpected<Error> failed(std::string_view operation, int errorNumber = errno) {
  return std::unexpected(Error::system(operation, errorNumber));
}

std::unexpected<Error> unsafe() { return std::unexpected(Error::unsafePath()); }

// Each name goes to the *at calls as one step below an open directory, so a slash or ".." would
// lead out of it. An embedded NUL would cut the C string short: "a\0b" would act on "a".
bool isSafeComponent(std::string_view component) {
  return !component.empty() && component != "." && component != ".." && component.find('/') == std::string_view::npos &&
         component.find('\0') == std::string_view::npos;
}

// The components after "/": none empty (a single trailing "/" is no component), none "." or "..".
std::optional<std::vector<std::string>> rootComponents(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(1);
  // "/a/b/" gives a and b. "/a//b" fails on its empty component, and "/a//" still has a slash left
  // after this removal and is refused at the end of the loop.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> components;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!isSafeComponent(component)) return std::nullopt;
    components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // "//" at the end
  }
  // "/" has no components and is refused, so openRoot never tries to change the mode of the
  // filesystem root.
  if (components.empty()) return std::nullopt;
  return components;
}

PrivateLocalStateResult<void> syncRetrying(int descriptor, std::string_view operation) {
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) return failed(operation);
  }
  return {};
}

PrivateFileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The owner must be the effective user, and a second hard link is refused because the same content
// could then be reached and changed under another name.
bool isSafeLeaf(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace

PrivateLocalStateResult<std::optional<UniqueFd>> PrivateLocalStateDirectory::openRoot(bool createIfMissing) const {
  const auto components = rootComponents(rootPath_);
  if (!components) return unsafe();
  auto walked = private_state_detail::walkDirectories(*components, createIfMissing);
  if (!walked) {
    const auto& failure = walked.error();
    if (failure.unsafe) return unsafe();
    return failed(failure.step == private_state_detail::DirectoryWalkStep::openRoot     ? "open filesystem root"
                  : failure.step == private_state_detail::DirectoryWalkStep::create     ? "create private state directory"
                  : failure.step == private_state_detail::DirectoryWalkStep::syncParent ? "sync private state parent"
                  : failure.step == private_state_detail::DirectoryWalkStep::openCreated
                      ? "open created private state directory"
                      : "open private state directory",
                  failure.error);
  }
  if (!*walked) return std::optional<UniqueFd>();
  UniqueFd parent = std::move(**walked);
  struct stat st {};
  // The walk only proves that each component is a directory; owner and mode are required of the
  // last one alone. Checking the descriptor instead of the path ties the result to the directory
  // that is returned.
  if (::fstat(parent.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return unsafe();
  if (::fchmod(parent.get(), 0700) != 0) return unsafe();
  // The mode is read back because a file system may accept the change without applying it.
  if (::fstat(parent.get(), &st) != 0 || (st.st_mode & 0777) != 0700) return unsafe();
  return std::optional<UniqueFd>(std::move(parent));
}

// Each component is opened relative to the descriptor of the one before, so renaming a directory
// already passed cannot redirect the rest of the walk.
std::expected<std::optional<UniqueFd>, private_state_detail::DirectoryWalkFailure> private_state_detail::walkDirectories(
    const std::vector<std::string>& components, bool createIfMissing) {
  const auto stopped = [](DirectoryWalkStep step, int error = errno) {
    return std::unexpected(DirectoryWalkFailure{false, step, error});
  };
  const auto unsafeWay = [] { return std::unexpected(DirectoryWalkFailure{true, DirectoryWalkStep::open, 0}); };
  // With O_NOFOLLOW and O_DIRECTORY together, a symbolic link may fail as ELOOP or ENOTDIR
  // depending on the system, so both are treated as an unsafe way.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
  UniqueFd parent(::open("/", kFlags));
  if (!parent) return stopped(DirectoryWalkStep::openRoot);
  for (const std::string& component : components) {
    UniqueFd child(::openat(parent.get(), component.c_str(), kFlags));
    if (!child) {
      const int error = errno;
      if (error == ENOENT) {
        if (!createIfMissing) return std::optional<UniqueFd>();
        if (::mkdirat(parent.get(), component.c_str(), 0700) != 0) {
          // EEXIST means someone else created the name after the failed open. That is accepted,
          // and the open below decides whether it is a real directory.
          if (errno != EEXIST) return stopped(DirectoryWalkStep::create);
        } else {
          // Syncing the parent records the new entry before anything is built below it.
          while (::fsync(parent.get()) != 0) {
            if (errno != EINTR) return stopped(DirectoryWalkStep::syncParent);
          }
        }
        // mkdirat returns no descriptor, so the name is opened with the same flags, which also
        // refuses a link put there meanwhile.
        child.reset(::openat(parent.get(), component.c_str(), kFlags));
        if (!child) {
          if (errno == ELOOP || errno == ENOTDIR) return unsafeWay();
          return stopped(DirectoryWalkStep::openCreated);
        }
      } else if (error == ELOOP || error == ENOTDIR) {
        return unsafeWay();
      } else {
        return stopped(DirectoryWalkStep::open, error);
      }
    }
    parent = std::move(child);
  }
  return std::optional<UniqueFd>(std::move(parent));
}

int private_state_detail::lockWithin(int descriptor, std::chrono::milliseconds limit) {
  auto locked = rt::lock_exclusive_within(descriptor, limit, rt::Interrupt::none(), std::chrono::milliseconds(5));
  if (locked) return 0;
  // Reduces the lock error to an errno value: a timeout first, then the system code it carries,
  // else EIO, because 0 would read as a lock that was taken.
  const auto* payload = locked.error().as<VelmoraError::Io>();
  if (payload != nullptr && payload->error.kind == IoKind::timed_out) return ETIMEDOUT;
  if (payload != nullptr && payload->error.os_errno) return *payload->error.os_errno;
  return EIO;
}

PrivateLocalStateResult<void> private_state_detail::lockDirectory(int descriptor, std::chrono::milliseconds limit) {
  if (const int error = lockWithin(descriptor, limit); error != 0) return failed("lock private state directory", error);
  return {};
}

PrivateLocalStateResult<void> PrivateLocalStateDirectory::Lease::validateLeafName(std::string_view leaf) {
  if (!isSafeComponent(leaf)) return unsafe();
  return {};
}

PrivateLocalStateResult<std::optional<struct stat>> PrivateLocalStateDirectory::Lease::leafMetadata(
    std::string_view leaf) const {
  if (auto valid = validateLeafName(leaf); !valid) return std::unexpected(valid.error());
  const std::string name(leaf);
  struct stat st {};
  // Without following links, a symbolic link is described as itself and then fails the
  // regular-file check instead of passing on the strength of its target.
  if (::fstatat(descriptor_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    if (errno == ENOTDIR || errno == ELOOP) return unsafe();
    return failed("inspect private state");
  }
  if (!isSafeLeaf(st)) return unsafe();
  return std::optional<struct stat>(st);
}

PrivateLocalStateResult<std::optional<UniqueFd>> PrivateLocalStateDirectory::Lease::openRegularLeaf(
    std::string_view leaf) const {
  // Looking before opening keeps a device or FIFO from being opened at all in the ordinary case,
  // and settles the missing leaf as none.
  auto metadata = leafMetadata(leaf);
  if (!metadata) return std::unexpected(metadata.error());
  if (!*metadata) return std::optional<UniqueFd>();
  const std::string name(leaf);
  // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the look
  // above.
  UniqueFd file(::openat(descriptor_, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    // The leaf existed a moment ago, so even ENOENT means it changed underneath and is not
    // reported as none.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return unsafe();
    return failed("open private state");
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed("inspect open private state");
  // Repeats the check on the open file, since the name may have been given to a different file
  // after the first look.
  if (!isSafeLeaf(st)) return unsafe();
  if (::fchmod(file.get(), 0600) != 0) return failed("secure private state");
  if (::fstat(file.get(), &st) != 0 || (st.st_mode & 0777) != 0600) return unsafe();
  return std::optional<UniqueFd>(std::move(file));
}

PrivateLocalStateResult<std::optional<std::string>> PrivateLocalStateDirectory::Lease::read(
    std::string_view leaf, std::size_t maximumBytes) const {
  if (maximumBytes < 1) return std::unexpected(Error::invalidData());
  auto opened = openRegularLeaf(leaf);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>();
  const UniqueFd file = std::move(**opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed("inspect private state");
  const PrivateFileIdentity identity = identityOf(st);
  // Refuses an oversized leaf before memory is reserved for it; the loop below checks again
  // because the file can grow after this.
  if (static_cast<std::uint64_t>(st.st_size) > maximumBytes) return std::unexpected(Error::invalidData());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  // The chunk has at least one byte thanks to the check on maximumBytes; with an empty buffer,
  // read would return 0 and look like the end of the file.
  std::vector<char> chunk(std::min<std::size_t>(maximumBytes, 8192));
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed("read private state");
    }
    if (got == 0) break;
    // With a maximum of 10000, a first read of 8192 passes, and a second of 2000 would make 10192
    // and is refused before it is appended.
    if (bytes.size() + static_cast<std::size_t>(got) > maximumBytes) return std::unexpected(Error::invalidData());
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  auto after = leafMetadata(leaf);
  if (!after) return std::unexpected(after.error());
  // The descriptor is still open, so its inode number cannot be reused and an equal identity
  // really means the same file.
  if (!*after || identityOf(**after) != identity) return unsafe();
  return std::optional<std::string>(std::move(bytes));
}

PrivateLocalStateResult<std::pair<std::string, UniqueFd>> PrivateLocalStateDirectory::Lease::createTemporaryFile()
    const {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".private-state-" + makeUUID() + ".tmp";
    // O_EXCL guarantees a newly created file. A name already taken leads to another attempt with a
    // new UUID, while other errors end the loop at once.
    UniqueFd file(::openat(descriptor_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == EEXIST) continue;
      return failed("create temporary private state");
    }
    // A temporary leaf that fails a check is never left behind.
    const auto discard = [&](std::unexpected<Error> error) {
      // The error argument was built before this runs, so closing and unlinking cannot disturb the
      // errno it recorded.
      file.reset();
      ::unlinkat(descriptor_, name.c_str(), 0);
      return error;
    };
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return discard(failed("inspect temporary private state"));
    if (!isSafeLeaf(st)) return discard(unsafe());
    // The process umask may have removed bits from the mode given at creation; this sets exactly
    // 0600.
    if (::fchmod(file.get(), 0600) != 0) return discard(failed("secure temporary private state"));
    return std::pair<std::string, UniqueFd>(std::move(name), std::move(file));
  }
  return std::unexpected(Error::operationFailed("Could not reserve a temporary file."));
}

PrivateLocalStateResult<void> PrivateLocalStateDirectory::Lease::writeAll(std::string_view data, int descriptor) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(descriptor, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failed("write private state");
    }
    // A write of zero bytes counts as failure, since retrying it could loop forever.
    if (wrote == 0) return std::unexpected(Error::operationFailed("Writing private state made no progress."));
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Records which file the leaf names now, writes and syncs a temporary one, checks that both names
// still mean the same files, then renames and syncs the directory. The order matters: readers find
// either the old content or the complete new one. Failures before the rename remove the temporary
// file.
PrivateLocalStateResult<void> PrivateLocalStateDirectory::Lease::replace(std::string_view leaf, std::string_view data,
                                                                         std::size_t maximumBytes) const {
  if (data.empty() || data.size() > maximumBytes) return std::unexpected(Error::invalidData());
  if (auto valid = validateLeafName(leaf); !valid) return std::unexpected(valid.error());
  const std::string name(leaf);
  // Left empty when there was no leaf at the start, which the check before the rename then
  // requires to be still true.
  std::optional<PrivateFileIdentity> existing;
  // Held open until the end so that the old inode number cannot be given to a new file, which
  // would make the later comparison match wrongly.
  UniqueFd existingFile;
  {
    auto metadata = leafMetadata(leaf);
    if (!metadata) return std::unexpected(metadata.error());
    if (*metadata) {
      auto opened = openRegularLeaf(leaf);
      if (!opened) return std::unexpected(opened.error());
      // Gone between the two looks: another writer is at work.
      if (!*opened) return unsafe();
      existingFile = std::move(**opened);
      struct stat st {};
      if (::fstat(existingFile.get(), &st) != 0) return failed("inspect existing private state");
      existing = identityOf(st);
    }
  }
  auto temporary = createTemporaryFile();
  if (!temporary) return std::unexpected(temporary.error());
  auto& [temporaryName, temporaryFile] = *temporary;
  bool renamed = false;
  const auto cleanUp = [&] {
    temporaryFile.reset();
    if (!renamed) ::unlinkat(descriptor_, temporaryName.c_str(), 0);
  };
  const auto fail = [&](std::unexpected<Error> error) {
    cleanUp();
    return error;
  };
  if (auto written = writeAll(data, temporaryFile.get()); !written) return fail(std::unexpected(written.error()));
  // Syncing must precede the rename; otherwise a crash could leave the leaf's name on a file whose
  // content was never written out.
  if (auto synced = syncRetrying(temporaryFile.get(), "sync private state"); !synced)
    return fail(std::unexpected(synced.error()));
  struct stat st {};
  if (::fstat(temporaryFile.get(), &st) != 0) return fail(failed("inspect temporary private state"));
  const PrivateFileIdentity written = identityOf(st);
  auto temporaryNow = leafMetadata(temporaryName);
  if (!temporaryNow) return fail(std::unexpected(temporaryNow.error()));
  // The rename works by name, so the temporary name must still lead to the file just written.
  if (!*temporaryNow || identityOf(**temporaryNow) != written) return fail(unsafe());
  auto target = leafMetadata(leaf);
  if (!target) return fail(std::unexpected(target.error()));
  // An existing leaf must still be there with the same identity, and an absent one must still be
  // absent; otherwise another writer's file would be overwritten.
  if (existing ? (!*target || identityOf(**target) != *existing) : target->has_value()) return fail(unsafe());
  if (::renameat(descriptor_, temporaryName.c_str(), descriptor_, name.c_str()) != 0)
    return fail(failed("replace private state"));
  // From here the temporary name is gone, so cleanUp only closes the descriptor and must not
  // unlink.
  renamed = true;
  cleanUp();
  auto placed = leafMetadata(leaf);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed || identityOf(**placed) != written) return unsafe();
  // The rename changes the directory, not the file, so the directory needs its own sync.
  return syncRetrying(descriptor_, "sync private state directory");
}

PrivateLocalStateResult<void> PrivateLocalStateDirectory::Lease::remove(std::string_view leaf) const {
  auto opened = openRegularLeaf(leaf);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  const UniqueFd file = std::move(**opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed("inspect private state for removal");
  const PrivateFileIdentity identity = identityOf(st);
  auto metadata = leafMetadata(leaf);
  if (!metadata) return std::unexpected(metadata.error());
  // Unlinking goes by name, so the name must still lead to the file that was opened and checked;
  // holding it open keeps its inode number from being reused.
  if (!*metadata || identityOf(**metadata) != identity) return unsafe();
  const std::string name(leaf);
  if (::unlinkat(descriptor_, name.c_str(), 0) != 0) {
    // Missing at the start is success, but vanishing between the check and this call means someone
    // else is changing the directory.
    if (errno == ENOENT) return unsafe();
    return failed("remove private state");
  }
  return syncRetrying(descriptor_, "sync private state directory");
}

}  // namespace velmora::mac
