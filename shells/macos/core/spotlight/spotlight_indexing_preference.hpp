#pragma once
// The shared vocabulary of the Spotlight feature: the three indexing modes and how they are
// stored, the project folders the app excluded itself, the one rule that makes project roots
// comparable, the administrator command that switches indexing of the Data volume, the parser of
// `mdutil -s`, and the four executor interfaces with their errors. The executors answer through
// callbacks, once, from any thread.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

enum class SpotlightIndexingMode { normal, projectsOnly, systemWideDisabled };
std::string_view rawValue(SpotlightIndexingMode mode);
// Exactly one of the three raw values.
std::optional<SpotlightIndexingMode> spotlightIndexingModeFromRawValue(std::string_view text);

enum class SpotlightIndexingSystemState { enabled, disabled, mixed, unknown };

struct SpotlightIndexingCommand {
  std::string executablePath;
  std::vector<std::string> arguments;
  bool expectedDisabled = false;
  bool operator==(const SpotlightIndexingCommand&) const = default;
};

enum class SpotlightIndexingExecutionError { authorizationCancelled, timedOut, verificationFailed, failed };
enum class SpotlightProjectExclusionError { unavailable, invalidProjectRoot, verificationFailed };

// Any failure of a Spotlight operation: one of the two enumerations, or another error (a
// cancellation among them) with its description.
struct SpotlightError {
  struct Other {
    std::string description;
    bool isCancellation = false;
    bool operator==(const Other&) const = default;
  };
  std::variant<SpotlightIndexingExecutionError, SpotlightProjectExclusionError, Other> value;
  bool operator==(const SpotlightError&) const = default;
};

template <class T>
using SpotlightResult = std::expected<T, SpotlightError>;
template <class T>
using SpotlightReply = std::function<void(SpotlightResult<T>)>;
using SpotlightPaths = std::set<std::string>;

class SpotlightIndexingCommandExecuting {
 public:
  virtual ~SpotlightIndexingCommandExecuting() = default;
  // Runs the command and answers success only once the system shows `expectedDisabled`.
  virtual void execute(const SpotlightIndexingCommand& command, SpotlightReply<void> reply) = 0;
};

class SpotlightIndexingStatusQuerying {
 public:
  virtual ~SpotlightIndexingStatusQuerying() = default;
  virtual void currentState(SpotlightReply<SpotlightIndexingSystemState> reply) = 0;
};

class SpotlightProjectExclusionExecuting {
 public:
  virtual ~SpotlightProjectExclusionExecuting() = default;
  virtual void excludedPaths(SpotlightReply<SpotlightPaths> reply) = 0;
  virtual void setExcluded(bool excluded, const std::string& path, SpotlightReply<void> reply) = 0;
};

class SpotlightSystemVolumePrivacyExecuting {
 public:
  virtual ~SpotlightSystemVolumePrivacyExecuting() = default;
  virtual void excludedSystemVolumePaths(SpotlightReply<SpotlightPaths> reply) = 0;
  virtual void setSystemVolumeExcluded(bool excluded, const std::string& path, SpotlightReply<void> reply) = 0;
};

// Stands in where per-folder exclusions cannot be used: both operations fail with `unavailable`.
class UnavailableSpotlightProjectExclusionExecutor final : public SpotlightProjectExclusionExecuting {
 public:
  void excludedPaths(SpotlightReply<SpotlightPaths> reply) override;
  void setExcluded(bool excluded, const std::string& path, SpotlightReply<void> reply) override;
};

namespace SpotlightIndexingPreference {
inline const std::string modeKey = "spotlightIndexingMode.v2";
inline const std::string defaultKey = "spotlightIndexingDisabled";
inline constexpr bool defaultValue = false;
inline const std::string managedProjectRootsKey = "spotlightManagedProjectExclusionRoots.v1";
inline constexpr SpotlightIndexingMode defaultMode = SpotlightIndexingMode::projectsOnly;
inline const std::string dataVolumePath = "/System/Volumes/Data";
inline const std::string prebootVolumePath = "/System/Volumes/Preboot";
inline const std::vector<std::string> systemModePrivacyPaths{dataVolumePath, prebootVolumePath};
inline const std::vector<std::string> volumePaths{dataVolumePath};
inline const std::string mdutilExecutablePath = "/usr/bin/mdutil";
inline const std::string osascriptExecutablePath = "/usr/bin/osascript";

// The older disabled flag: a Boolean, or a text of "true", "1", "yes" or "on"; false otherwise.
bool load(const UserDefaults& defaults, const std::string& key);
void persist(bool value, UserDefaults& defaults, const std::string& key);
// A stored mode read leniently (case, blanks, and "_" or "-" between the words).
std::optional<SpotlightIndexingMode> mode(std::string_view stored);
SpotlightIndexingMode loadMode(const UserDefaults& defaults, const std::string& modeKey, const std::string& legacyKey);
void persistMode(SpotlightIndexingMode mode, UserDefaults& defaults, const std::string& modeKey,
                 const std::string& legacyKey);
// Absolute, standardized, links resolved where the folder exists, no trailing "/"; never "/" or a
// system volume root. None for anything else.
std::optional<std::string> normalizedProjectRoot(std::string_view root);
SpotlightPaths loadManagedProjectRoots(const UserDefaults& defaults, const std::string& key);
void persistManagedProjectRoots(const SpotlightPaths& roots, UserDefaults& defaults, const std::string& key);
// The osascript command that runs mdutil with administrator privileges (data only here).
SpotlightIndexingCommand administratorCommand(bool settingDisabled);
// The state of the indexed volumes from `mdutil -s` output.
SpotlightIndexingSystemState systemState(std::string_view output);
bool statusOutput(std::string_view output, bool confirmsDisabled);
}  // namespace SpotlightIndexingPreference

}  // namespace velmora::mac
