#pragma once
// The app's owner-only directories for small private state files and for exclusion between its
// processes. Every operation walks the directory's path again from "/", one component at a time,
// never following a symbolic link, creates missing components (0700) when asked, requires the
// final directory to be the user's and forces it to 0700, and holds an exclusive flock on it while
// the caller's body runs. Inside, a Lease reads, atomically replaces or removes single leaves of
// the directory: regular files of the user with one link, forced to 0600. Anything else is an
// unsafe path, and nothing is changed.
//
// Waiting: the flock is waited for at most 30 s (another process of the app that hangs must not
// freeze this one), then fails as "lock private state directory" with ETIMEDOUT. Nothing else
// waits. The lock belongs to the opened descriptor: nesting withExclusiveAccess on one directory
// waits for itself, so callers never nest (the account authority lock adds re-entrancy on top).
// Any thread.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/unique_fd.hpp"

namespace velmora::mac {

class PrivateLocalStateError {
 public:
  enum class Kind { operationFailed, unsafePath, invalidData };

  static PrivateLocalStateError operationFailed(std::string message) { return {Kind::operationFailed, std::move(message)}; }
  static PrivateLocalStateError unsafePath() { return {Kind::unsafePath, {}}; }
  static PrivateLocalStateError invalidData() { return {Kind::invalidData, {}}; }
  // "<operation> failed: <strerror> (errno <n>)."
  static PrivateLocalStateError system(std::string_view operation, int errorNumber);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string description() const;
  bool operator==(const PrivateLocalStateError&) const = default;

 private:
  PrivateLocalStateError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The text of a failed system call in private-state code: operation, " failed: ", the strerror
// text, " (errno ", the errno, ")."
std::string systemFailureMessage(std::string_view operation, int errorNumber);

template <class T>
using PrivateLocalStateResult = std::expected<T, PrivateLocalStateError>;

// (device, inode): proves a name still refers to the file that was opened.
struct PrivateFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const PrivateFileIdentity&) const = default;
};

class PrivateLocalStateDirectory {
 public:
  static constexpr std::chrono::seconds lockWaitLimit{30};

  class Lease;

  // `rootPath`: an absolute path; checked when the directory is opened. `lockWait` bounds the
  // wait for the flock.
  explicit PrivateLocalStateDirectory(std::string rootPath, std::chrono::milliseconds lockWait = lockWaitLimit)
      : rootPath_(std::move(rootPath)), lockWait_(lockWait) {}
  const std::string& rootPath() const { return rootPath_; }

  // Opens and verifies the directory (creating missing components when asked); none when it is
  // missing and not to be created. The caller closes the descriptor.
  PrivateLocalStateResult<std::optional<platform::UniqueFd>> openRoot(bool createIfMissing) const;

  // Opens, locks and runs `body(lease)`, which returns std::expected<T, E> (T not void); E must be
  // constructible from PrivateLocalStateError. None without running the body when the
  // directory is missing and `createIfMissing` is false. The lock ends when the body returns.
  template <class Body>
  auto withExclusiveAccess(bool createIfMissing, Body&& body) const
      -> std::expected<std::optional<typename std::invoke_result_t<Body, Lease&>::value_type>,
                       typename std::invoke_result_t<Body, Lease&>::error_type>;

 private:
  std::string rootPath_;
  std::chrono::milliseconds lockWait_;
};

class PrivateLocalStateDirectory::Lease {
 public:
  // Does not own the descriptor; lives only as long as one body call.
  explicit Lease(int descriptor) : descriptor_(descriptor) {}
  int descriptor() const { return descriptor_; }

  // The leaf's bytes, or none when there is no leaf. `maximumBytes` below 1, or a leaf larger
  // than it (also one that grows while read), is invalid data; a leaf replaced during the read is
  // an unsafe path.
  PrivateLocalStateResult<std::optional<std::string>> read(std::string_view leaf, std::size_t maximumBytes) const;
  // Makes the leaf hold exactly `data` (1 to `maximumBytes` bytes) through a flushed temporary
  // leaf renamed over it, after proving no other writer got in between; the directory is flushed
  // after. A failure after the rename is reported although the new content is in place.
  PrivateLocalStateResult<void> replace(std::string_view leaf, std::string_view data, std::size_t maximumBytes) const;
  // Removes the leaf; a missing leaf is no error.
  PrivateLocalStateResult<void> remove(std::string_view leaf) const;

  // The building blocks, for the module's other stores.
  static PrivateLocalStateResult<void> validateLeafName(std::string_view leaf);
  // A regular file of the user with one link (mode not examined), or none when missing.
  PrivateLocalStateResult<std::optional<struct stat>> leafMetadata(std::string_view leaf) const;
  // A read-only descriptor of a safe leaf, forced to 0600; none when missing.
  PrivateLocalStateResult<std::optional<platform::UniqueFd>> openRegularLeaf(std::string_view leaf) const;
  // A fresh ".private-state-<UUID>.tmp" leaf opened for writing (16 attempts).
  PrivateLocalStateResult<std::pair<std::string, platform::UniqueFd>> createTemporaryFile() const;
  static PrivateLocalStateResult<void> writeAll(std::string_view data, int descriptor);

 private:
  int descriptor_;
};

namespace private_state_detail {
// Takes the flock within `limit`: 0, or the errno of the failure (ETIMEDOUT past the limit).
int lockWithin(int descriptor, std::chrono::milliseconds limit);
// Takes the flock within `limit`; the error is the directory's own ("lock private state
// directory", ETIMEDOUT past the limit).
PrivateLocalStateResult<void> lockDirectory(int descriptor, std::chrono::milliseconds limit);

// Where a walk of owner-only directories stopped: `unsafe` for a link or a non-directory on the way,
// else the step that failed with its errno.
enum class DirectoryWalkStep { openRoot, create, syncParent, openCreated, open };
struct DirectoryWalkFailure {
  bool unsafe = false;
  DirectoryWalkStep step = DirectoryWalkStep::open;
  int error = 0;
};
// Opens `components` from "/" one at a time without following links, creating a missing one 0700
// (its parent synced after) when asked; none when one is missing and not to be created.
std::expected<std::optional<platform::UniqueFd>, DirectoryWalkFailure> walkDirectories(
    const std::vector<std::string>& components, bool createIfMissing);
}  // namespace private_state_detail

template <class Body>
auto PrivateLocalStateDirectory::withExclusiveAccess(bool createIfMissing, Body&& body) const
    -> std::expected<std::optional<typename std::invoke_result_t<Body, Lease&>::value_type>,
                     typename std::invoke_result_t<Body, Lease&>::error_type> {
  using Returned = std::invoke_result_t<Body, Lease&>;
  using Value = typename Returned::value_type;
  using Error = typename Returned::error_type;
  static_assert(!std::is_void_v<Value>, "the body returns a value (std::monostate for none)");
  using Out = std::expected<std::optional<Value>, Error>;
  auto opened = openRoot(createIfMissing);
  if (!opened) return Out(std::unexpect, Error(opened.error()));
  if (!*opened) return Out(std::optional<Value>());
  const platform::UniqueFd descriptor = std::move(**opened);
  if (auto locked = private_state_detail::lockDirectory(descriptor.get(), lockWait_); !locked) {
    return Out(std::unexpect, Error(locked.error()));
  }
  Lease lease(descriptor.get());
  auto result = body(lease);
  if (!result) return Out(std::unexpect, std::move(result).error());
  return Out(std::optional<Value>(std::move(*result)));
}

}  // namespace velmora::mac
