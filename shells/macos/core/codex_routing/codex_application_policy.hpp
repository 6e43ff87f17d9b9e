#pragma once
// The questions the Codex window router asks before it opens or launches anything: which installed
// copy of the Codex desktop app to launch, whether a running Codex process may be reused (or a new
// one launched, or the situation refused), and whether a process a launch returned is provably that
// launch's fresh process and from when its log records count. Pure functions; any thread. The
// router builds the candidates (installations that open as bundles with an executable; running
// applications with the bundle identifier, each named by process id and launch date).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

struct CodexApplicationCandidate {
  std::string url;  // the application bundle's path
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundleVersion;  // "CFBundleVersion"
  std::optional<CodexDate> modifiedAt;       // the bundle's content modification date
  bool operator==(const CodexApplicationCandidate&) const = default;
};

struct CodexRunningApplicationCandidate {
  std::int32_t processID = 0;
  std::optional<CodexDate> launchDate;
  // Runs on an adopted legacy isolated profile (codex_isolated_profile.hpp).
  bool isLegacyIsolated = false;
  bool operator==(const CodexRunningApplicationCandidate&) const = default;
};

struct CodexApplicationReuseDecision {
  enum class Kind {
    reuse,   // route into `processID`, launched at `launchDate`
    refuse,  // processes exist (`existingProcessIDs`, ascending, unique) but none can be routed safely
    launch,  // no Codex process runs: a launch is allowed
  };
  Kind kind = Kind::launch;
  std::int32_t processID = 0;
  CodexDate launchDate;
  std::vector<std::int32_t> existingProcessIDs;
  static CodexApplicationReuseDecision reuse(std::int32_t processID, CodexDate launchDate) {
    return {Kind::reuse, processID, launchDate, {}};
  }
  static CodexApplicationReuseDecision refuse(std::vector<std::int32_t> existingProcessIDs) {
    return {Kind::refuse, 0, {}, std::move(existingProcessIDs)};
  }
  static CodexApplicationReuseDecision launch() { return {}; }
  bool operator==(const CodexApplicationReuseDecision&) const = default;
};

namespace CodexApplicationLaunchPolicy {
inline constexpr const char* bundleIdentifier = "com.openai.codex";
inline constexpr const char* canonicalApplicationPath = "/Applications/ChatGPT.app";
inline constexpr const char* legacyApplicationPath = "/Applications/Codex.app";

// The installation to launch, its path standardized: the canonical location, then the canonical
// name, the higher "CFBundleVersion", the later content date, the smaller path. None when no
// candidate carries the bundle identifier.
std::optional<std::string> preferredApplicationURL(const std::vector<CodexApplicationCandidate>& among);
// The arguments of a launch on an isolated profile: "--user-data-dir=<path>", then
// "--open-project" and the root when one is given, last the route URL.
std::vector<std::string> startupArguments(const std::string& routeURL, const std::string& isolatedUserDataPath,
                                          const std::optional<std::string>& normalizedProjectRoot);
// The launch date cut down to whole milliseconds (towards the past): the earliest timestamp from
// which log records may belong to that process.
CodexDate minimumOwnerSyncTimestamp(CodexDate forProcessLaunchDate);
// A process id still names the captured instance only when its current launch date is exactly the
// captured one.
bool processLaunchDateMatches(CodexDate captured, std::optional<CodexDate> current);
// The returned application is the requested bundle (both standardized, links resolved) and was
// launched no earlier than the request.
bool isProvenFreshRequestedApplication(const std::string& requestedApplicationURL,
                                       const std::optional<std::string>& returnedApplicationURL,
                                       CodexDate processLaunchDate, CodexDate launchRequestedAt);
// Ordering of two "CFBundleVersion" texts (blank or absent orders first; digits compare as numbers,
// letters without case): negative, 0 or positive.
int compareVersions(const std::optional<std::string>& left, const std::optional<std::string>& right);
}  // namespace CodexApplicationLaunchPolicy

namespace CodexApplicationReusePolicy {
// Refuse when an id is below 1, repeats, or a regular process has no launch date; reuse the
// earliest-launched regular process (then the smaller id), or a single dated legacy isolated one;
// launch when none runs.
CodexApplicationReuseDecision decision(const std::vector<CodexRunningApplicationCandidate>& candidates);
}

}  // namespace velmora::mac
