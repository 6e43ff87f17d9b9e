#pragma once
// The isolated Codex profile folders ("velmora-codex-window-<UUID>", each with an ownership marker
// naming its Codex process) that earlier runs left in the router's temporary folder: at the
// router's start those whose process is gone are removed, and those whose process is provably the
// Codex process of the marker's launch are adopted, so the reuse decision can tell such processes
// apart and the folder goes when its process ends.
//
// The temporary folder is the app's private root (the one its cancel markers use), not a shared
// /tmp. Removal is confined: the folder must lie directly in that root with a valid name, and the
// walk opens every entry without following links, removes only entries owned by this user and
// never descends into another file system; what it may not remove stays.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

// A running application as the router sees it: its bundle identifier, whether it is terminating
// and its launch date (each absent when unknown).
struct CodexRunningApplicationRecord {
  std::optional<std::string> bundleIdentifier;
  bool isTerminated = false;
  std::optional<CodexDate> launchDate;
};
using CodexRunningApplicationLookup = std::function<std::optional<CodexRunningApplicationRecord>(std::int32_t)>;

// The process runs, is the Codex app (not terminating) and was launched exactly at `launchDate`.
bool isCodexApplicationLaunchedAt(const CodexRunningApplicationLookup& lookup, std::int32_t processID,
                                  CodexDate launchDate);

struct CodexIsolatedProfileAdoptionCandidate {
  std::int32_t processID = 0;
  CodexDate processLaunchDate;
  std::string directory;
  bool operator==(const CodexIsolatedProfileAdoptionCandidate&) const = default;
};

namespace CodexIsolatedProfileDirectories {
inline constexpr std::int64_t maximumEntryCount = 4096;

// Whether a process exists: 0, or the error number of signal 0 sent to it (ESRCH when it is gone).
using ProcessProbe = std::function<int(std::int32_t)>;
int signalProbe(std::int32_t processID);

struct ReapResult {
  std::int64_t removedCount = 0;
  // One a process that exactly one folder claims; in no particular order.
  std::vector<CodexIsolatedProfileAdoptionCandidate> candidates;
};
// Examines at most `maximumEntries` entries of the temporary folder, removes the valid folders whose
// process is gone (an info line counts them) and returns the adoption candidates. Off the main actor.
ReapResult reapAbandoned(const std::string& temporaryDirectory, std::int64_t maximumEntries,
                         const CodexRunningApplicationLookup& lookup, const ProcessProbe& probe = signalProbe);
// Records each candidate not yet adopted whose folder still exists and whose process is still the
// Codex process of its launch date.
void adoptLive(std::map<std::int32_t, std::string>& adopted,
               const std::vector<CodexIsolatedProfileAdoptionCandidate>& candidates,
               const CodexRunningApplicationLookup& lookup);
// Removes an owned folder (directly in the temporary folder, a valid name) with what it holds,
// confined as above; false when it is not owned or something stayed. Errors are not reported.
bool removeOwned(const std::string& directory, const std::string& temporaryDirectory);
}  // namespace CodexIsolatedProfileDirectories

}  // namespace velmora::mac
