/*
 * Sorts the isolated profile folders left in a temporary folder into those to remove and those to
 * take over. `reapAbandoned` goes on only with valid names backed by a validated marker, then
 * probes the process: a gone one leads to `removeOwned`, a matching live one makes a candidate.
 * Candidates are meant for `adoptLive`, which checks folder and process again, as either may have
 * ended since, before it fills the caller's map. Both passes compare launch dates because the
 * system reuses process ids.
 */
#include "codex_routing/codex_isolated_profile_directories.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "codex_routing/codex_application_policy.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "codex_routing/codex_paths.hpp"
#include "platform/logger.hpp"
#include "platform/owned_tree_removal.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::mac {

namespace {

using Marker = CodexIsolatedProfileOwnershipMarker;

std::string standardized(const std::string& path) { return CodexPaths::standardized(path); }

// Without a slash, npos + 1 wraps to 0 and the whole text is returned.
std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

bool isCodexApplicationLaunchedAt(const CodexRunningApplicationLookup& lookup, std::int32_t processID,
                                  CodexDate launchDate) {
  // Calling an empty std::function throws, so a missing lookup counts as no application found.
  const auto application = lookup ? lookup(processID) : std::nullopt;
  return application && application->bundleIdentifier == CodexApplicationLaunchPolicy::bundleIdentifier &&
         !application->isTerminated && application->launchDate && *application->launchDate == launchDate;
}

int CodexIsolatedProfileDirectories::signalProbe(std::int32_t processID) {
  errno = 0;
  // Signal 0 delivers nothing and only tests the target. EPERM means that the process exists but
  // may not be signalled, so it must not be read as gone.
  return ::kill(processID, 0) == 0 ? 0 : errno;
}

bool CodexIsolatedProfileDirectories::removeOwned(const std::string& directory, const std::string& temporaryDirectory) {
  const auto path = standardized(directory);
  if (!Marker::isOwnedDirectoryURL(path, temporaryDirectory)) return false;
  // The removal gets the parent and the name separately, the same two parts that the ownership
  // check has just compared.
  return removeOwnedTree(standardized(temporaryDirectory), lastComponent(path)).removed;
}

CodexIsolatedProfileDirectories::ReapResult CodexIsolatedProfileDirectories::reapAbandoned(
    const std::string& temporaryDirectory, std::int64_t maximumEntries, const CodexRunningApplicationLookup& lookup,
    const ProcessProbe& probe) {
  ReapResult result;
  const auto root = standardized(temporaryDirectory);
  platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.valid()) return result;
  std::map<std::int32_t, std::vector<CodexIsolatedProfileAdoptionCandidate>> claims;
  // A negative limit becomes 0 here; converted directly to size_t, -1 would be the largest
  // possible count.
  for (const auto& name : directoryEntryNames(rootFd.get(), static_cast<std::size_t>(std::max<std::int64_t>(maximumEntries, 0)))) {
    if (!Marker::isValidDirectoryName(name)) continue;
    struct stat status {};
    // Looked up relative to the open root, so the entry belongs to the folder that was listed. A
    // link is examined itself and fails the directory test.
    if (::fstatat(rootFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
    const auto directory = root + "/" + name;
    const auto marker = Marker::read(directory);
    const auto ownership = marker ? marker->validatedOwnership(name) : std::nullopt;
    if (!ownership) continue;
    // Only ESRCH leads to removal; any other probe result keeps the folder.
    if (probe(ownership->processID) == ESRCH) {
      if (removeOwned(directory, root)) ++result.removedCount;
      continue;
    }
    // A live process that fails this test, for example after its id was reused, leaves its folder
    // neither removed nor claimed.
    if (isCodexApplicationLaunchedAt(lookup, ownership->processID, ownership->processLaunchDate))
      claims[ownership->processID].push_back({ownership->processID, ownership->processLaunchDate, directory});
  }
  if (result.removedCount > 0)
    Logger("CodexWindowRouter")
        .info("Removed " + std::to_string(result.removedCount) + " abandoned isolated Codex profile directories");
  // Two folders claiming process 500 cancel each other out, since nothing here tells which one it
  // uses.
  for (auto& [process, found] : claims)
    if (found.size() == 1) result.candidates.push_back(std::move(found.front()));
  return result;
}

void CodexIsolatedProfileDirectories::adoptLive(std::map<std::int32_t, std::string>& adopted,
                                                const std::vector<CodexIsolatedProfileAdoptionCandidate>& candidates,
                                                const CodexRunningApplicationLookup& lookup) {
  for (const auto& candidate : candidates) {
    // An entry already in the map wins, even when the candidate names another folder.
    if (adopted.contains(candidate.processID)) continue;
    struct stat status {};
    if (::lstat(candidate.directory.c_str(), &status) != 0) continue;
    if (!isCodexApplicationLaunchedAt(lookup, candidate.processID, candidate.processLaunchDate)) continue;
    adopted.emplace(candidate.processID, candidate.directory);
  }
}

}  // namespace velmora::mac
