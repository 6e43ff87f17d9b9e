#pragma once
// Two small policies of the Codex window router.
//
// `CodexIsolatedProfileOwnershipMarker`: the ownership record of an isolated Codex profile, a
// private user-data folder "velmora-codex-window-<UPPER-CASE UUID>" directly in the user's temporary
// folder, holding ".velmora-owner-v1.json" (at most 1024 bytes) that names the owning Codex process
// by process id and launch time. Ownership is proved by exact process identity, never by the id
// alone. `read` is the bounded read of a marker file; the router decides what to remove or adopt.
//
// `CodexFocusVerificationSchedule`: when, after focusing or opening a Codex window, the router
// re-checks that the expected window came to the front (offsets from one start instant), and at
// which polls the Codex log files are listed again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

struct CodexIsolatedProfileOwnershipMarker {
  static constexpr std::int64_t currentSchemaVersion = 1;
  static constexpr const char* directoryNamePrefix = "velmora-codex-window-";
  static constexpr const char* fileName = ".velmora-owner-v1.json";
  static constexpr std::int64_t maximumEncodedByteCount = 1024;

  struct ValidatedOwnership {
    std::int32_t processID = 0;
    CodexDate processLaunchDate;
    bool operator==(const ValidatedOwnership&) const = default;
  };

  std::int64_t schemaVersion = currentSchemaVersion;
  std::int64_t processID = 0;
  double processLaunchTimestamp = 0;  // seconds since 1970
  std::string directoryName;

  CodexIsolatedProfileOwnershipMarker() = default;
  CodexIsolatedProfileOwnershipMarker(std::int64_t processID, CodexDate processLaunchDate, std::string directoryName);

  // Ownership only for a current-version marker that names exactly this (valid) directory, a
  // process id of 1 to 2147483647 and a finite launch time after 1970.
  std::optional<ValidatedOwnership> validatedOwnership(std::string_view forDirectoryName) const;
  // The prefix followed by exactly the canonical upper-case text of a UUID.
  static bool isValidDirectoryName(std::string_view name);
  // Whether a path names one of the router's own isolated folders: its standardized parent is the
  // standardized temporary folder, and its name is valid.
  static bool isOwnedDirectoryURL(std::string_view url, std::string_view temporaryDirectory);

  // The JSON object with the four keys in the order "schemaVersion", "processID",
  // "processLaunchTimestamp", "directoryName".
  std::string encoded() const;
  // All four keys required with their types; other keys ignored. None when it does not decode.
  static std::optional<CodexIsolatedProfileOwnershipMarker> decoded(std::string_view json);
  // The marker file of a profile folder: a regular file (not a link) of 1 to 1024 bytes that reads
  // back with exactly that many bytes, decoded. None for anything else.
  static std::optional<CodexIsolatedProfileOwnershipMarker> read(const std::string& profileDirectory);

  bool operator==(const CodexIsolatedProfileOwnershipMarker&) const = default;
};

namespace CodexFocusVerificationSchedule {
// The offsets (seconds) 0.08, 0.25, 0.6, 1.0, 1.35, 1.65, 2.05 that are not beyond `upTo`; none
// for a bound that is not a finite number above 0.
std::vector<double> pollOffsets(double upTo);
// The first poll works with the log files already found; every later poll lists them again.
bool shouldRefreshLogCandidates(std::int64_t atPollIndex);
}  // namespace CodexFocusVerificationSchedule

}  // namespace velmora::mac
