#include "codex_routing/codex_isolated_profile_directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "codex_routing/codex_application_policy.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "codex_routing/codex_paths.hpp"
#include "platform/logger.hpp"

namespace velmora::mac {

namespace {

using Marker = CodexIsolatedProfileOwnershipMarker;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::vector<std::string> entryNames(int directory, std::int64_t maximum) {
  std::vector<std::string> names;
  const int copy = ::dup(directory);
  if (copy < 0) return names;
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    ::close(copy);
    return names;
  }
  while (const auto* item = ::readdir(stream)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    if (static_cast<std::int64_t>(names.size()) >= maximum) break;
    names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

// Removes what the open folder holds that this user owns on the folder's own file system; true
// when nothing stayed.
bool removeContents(int directory, dev_t device) {
  bool everything = true;
  for (const auto& name : entryNames(directory, INT64_MAX)) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != ::geteuid() ||
        status.st_dev != device) {
      everything = false;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      Descriptor child(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      // The folder opened must be the one examined (not swapped for another meanwhile).
      if (!child.valid() || ::fstat(child.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
          opened.st_ino != status.st_ino || !removeContents(child.get(), device) ||
          ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0)
        everything = false;
    } else if (::unlinkat(directory, name.c_str(), 0) != 0) {
      everything = false;
    }
  }
  return everything;
}

std::string standardized(const std::string& path) { return CodexPaths::standardized(path); }

std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

bool isCodexApplicationLaunchedAt(const CodexRunningApplicationLookup& lookup, std::int32_t processID,
                                  CodexDate launchDate) {
  const auto application = lookup ? lookup(processID) : std::nullopt;
  return application && application->bundleIdentifier == CodexApplicationLaunchPolicy::bundleIdentifier &&
         !application->isTerminated && application->launchDate && *application->launchDate == launchDate;
}

int CodexIsolatedProfileDirectories::signalProbe(std::int32_t processID) {
  errno = 0;
  return ::kill(processID, 0) == 0 ? 0 : errno;
}

bool CodexIsolatedProfileDirectories::removeOwned(const std::string& directory, const std::string& temporaryDirectory) {
  const auto path = standardized(directory);
  if (!Marker::isOwnedDirectoryURL(path, temporaryDirectory)) return false;
  const auto root = standardized(temporaryDirectory);
  Descriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat rootStatus {};
  if (!rootFd.valid() || ::fstat(rootFd.get(), &rootStatus) != 0) return false;
  const auto name = lastComponent(path);
  struct stat status {};
  if (::fstatat(rootFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_dev != rootStatus.st_dev)
    return false;
  Descriptor folder(::openat(rootFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_ino != status.st_ino ||
      opened.st_dev != status.st_dev)
    return false;
  if (!removeContents(folder.get(), status.st_dev)) return false;
  return ::unlinkat(rootFd.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

CodexIsolatedProfileDirectories::ReapResult CodexIsolatedProfileDirectories::reapAbandoned(
    const std::string& temporaryDirectory, std::int64_t maximumEntries, const CodexRunningApplicationLookup& lookup,
    const ProcessProbe& probe) {
  ReapResult result;
  const auto root = standardized(temporaryDirectory);
  Descriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.valid()) return result;
  std::map<std::int32_t, std::vector<CodexIsolatedProfileAdoptionCandidate>> claims;
  for (const auto& name : entryNames(rootFd.get(), maximumEntries)) {
    if (!Marker::isValidDirectoryName(name)) continue;
    struct stat status {};
    if (::fstatat(rootFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
    const auto directory = root + "/" + name;
    const auto marker = Marker::read(directory);
    const auto ownership = marker ? marker->validatedOwnership(name) : std::nullopt;
    if (!ownership) continue;
    if (probe(ownership->processID) == ESRCH) {
      if (removeOwned(directory, root)) ++result.removedCount;
      continue;
    }
    if (isCodexApplicationLaunchedAt(lookup, ownership->processID, ownership->processLaunchDate))
      claims[ownership->processID].push_back({ownership->processID, ownership->processLaunchDate, directory});
  }
  if (result.removedCount > 0)
    Logger("CodexWindowRouter")
        .info("Removed " + std::to_string(result.removedCount) + " abandoned isolated Codex profile directories");
  for (auto& [process, found] : claims)
    if (found.size() == 1) result.candidates.push_back(std::move(found.front()));
  return result;
}

void CodexIsolatedProfileDirectories::adoptLive(std::map<std::int32_t, std::string>& adopted,
                                                const std::vector<CodexIsolatedProfileAdoptionCandidate>& candidates,
                                                const CodexRunningApplicationLookup& lookup) {
  for (const auto& candidate : candidates) {
    if (adopted.contains(candidate.processID)) continue;
    struct stat status {};
    if (::lstat(candidate.directory.c_str(), &status) != 0) continue;
    if (!isCodexApplicationLaunchedAt(lookup, candidate.processID, candidate.processLaunchDate)) continue;
    adopted.emplace(candidate.processID, candidate.directory);
  }
}

}  // namespace velmora::mac
