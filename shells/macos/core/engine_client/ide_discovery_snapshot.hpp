/*
 * Models the result of a project discovery run as values that are decoded once and then only read.
 * An IdeDiscoverySnapshot holds the facts about the run and its entries; each IdeDiscoveryEntry
 * wraps one Fields value together with name lists derived from it. The entry's methods are all
 * const: they answer from that shared data, and the with... methods return a new entry. Both types
 * come from JSON through their static decode functions, while sorted takes a list of entries and
 * returns a new list.
 */
#pragma once
// One discovered project (`IdeDiscoveryEntry`, the app's main per-project record) and one
// discovery report (`IdeDiscoverySnapshot`), with the choices every other concern shares: which
// Application, environment, database capability and Fast Server Mode state apply, when two
// entries show the same state, and the canonical order of a project list.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_records.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

enum class IdeDiscoveryCoverage { complete, truncated };
std::optional<IdeDiscoveryCoverage> ideDiscoveryCoverageFromText(std::string_view text);

// The defaulted comparison takes in all three counters, and it is used in turn when two snapshots
// are compared.
struct IdeDiscoverySummary {
  std::int64_t directoriesSeen = 0;
  std::int64_t candidatesSeen = 0;
  std::int64_t matched = 0;
  bool operator==(const IdeDiscoverySummary&) const = default;
};

class IdeDiscoveryEntry {
 public:
  // The plain, changeable form of an entry: fill it in, then hand it to the constructor. The maps
  // are ordered by key, so two values compare equal whatever order their pairs were inserted in.
  struct Fields {
    std::string id;
    std::string displayName;
    std::string productName;
    std::optional<std::string> productVersion;
    std::string applicationName;
    std::vector<std::string> availableApplications;
    std::vector<std::string> availableEnvironments;
    std::map<std::string, std::string> applicationEnvironments;
    std::map<std::string, IdeDiscoveryDatabaseCapability> databaseCapabilities;
    // A port fits its 16 bits, at most 65535; an Application without a known port is simply
    // missing from the map.
    std::map<std::string, std::uint16_t> applicationServerPorts;
    // Three states: absent, off and on. Testing the optional itself asks only whether a value is
    // there, not whether the mode is on.
    std::optional<bool> powerSaveMode;
    std::optional<IdeDiscoveryFastServerMode> fastServerMode;
    std::map<std::string, IdeDiscoveryFastServerMode> applicationFastServerModes;
    std::optional<MinimalUIThemeState> minimalUITheme;
    std::optional<IdeDiscoveryProductModelVerificationSkip> productModelVerificationSkip;
    std::optional<IdeDiscoveryAPDMetadata> apd;
    std::optional<IdeDiscoveryDiskUsage> diskUsage;
    std::optional<std::string> companyID;
    std::optional<std::string> companyName;
    std::optional<std::string> logoPath;
    std::string projectRoot;
    IdeDiscoveryConfidence confidence = IdeDiscoveryConfidence::low;
    std::vector<IdeDiscoveryEvidence> evidence;
    std::optional<IdeDiscoveryRuntimeMetadata> runtimeMetadata;
    std::optional<IdeServerLaunchProfileRecommendation> serverLaunchProfileRecommendation;
    std::uint64_t lastSeenUnixMs = 0;
    // Compares every member, lastSeenUnixMs and evidence included, so the same project seen at two
    // different times gives unequal Fields. A new member joins the comparison by itself, but its
    // type must have an equality operator.
    bool operator==(const Fields&) const = default;
  };

  // The member-wise constructor: the 26 decoded fields; the three name lists are derived.
  explicit IdeDiscoveryEntry(Fields fields);
  static Decoded<IdeDiscoveryEntry> decode(const json::Value& value);

  // This and the other reference accessors point into the shared block. A reference stays valid
  // only while some entry holding that block lives, so don't keep one taken from a temporary
  // entry.
  const Fields& fields() const { return shared_->fields; }
  const std::string& id() const { return shared_->fields.id; }
  const std::string& displayName() const { return shared_->fields.displayName; }
  const std::string& productName() const { return shared_->fields.productName; }
  const std::string& applicationName() const { return shared_->fields.applicationName; }
  const std::string& projectRoot() const { return shared_->fields.projectRoot; }
  IdeDiscoveryConfidence confidence() const { return shared_->fields.confidence; }
  std::uint64_t lastSeenUnixMs() const { return shared_->fields.lastSeenUnixMs; }

  const std::vector<std::string>& applicationOptions() const { return shared_->applicationOptions; }
  const std::vector<std::string>& selectableApplications() const { return shared_->selectableApplications; }
  // The overload without a parameter returns the stored list by reference. Passing std::nullopt
  // picks the other overload, which builds and returns a vector by value.
  const std::vector<std::string>& environmentOptions() const { return shared_->environmentOptions; }
  std::optional<IdeRuntimeMetadata> ideMetadata() const;
  std::optional<IdeJDKRuntimeMetadata> jdkMetadata() const;
  std::optional<IdeOpenCommandMetadata> openCommand() const;
  std::optional<std::string> selectedIDEAppPath() const;
  // Seconds as a floating-point number: 1500 ms gives 1.5. An entry whose time was left at its
  // default gives 0.0.
  double lastSeenAt() const { return static_cast<double>(shared_->fields.lastSeenUnixMs) / 1000.0; }
  bool isPolicyCenter() const;
  bool hasServerApplication() const;
  bool hasSelectedApplicationRunConfiguration() const;

  std::string preferredApplicationName(const std::optional<std::string>& override = std::nullopt) const;
  std::string openIDEApplicationName(std::string_view selectedApplicationName) const;
  std::vector<std::string> environmentOptions(const std::optional<std::string>& forApplicationName) const;
  std::optional<std::string> applicationEnvironment(const std::optional<std::string>& applicationName) const;
  std::optional<std::string> confirmedEnvironmentName(const std::optional<std::string>& override,
                                                      const std::optional<std::string>& applicationName) const;
  std::string preferredEnvironmentName(const std::optional<std::string>& override,
                                       const std::optional<std::string>& applicationName) const;
  std::optional<IdeDiscoveryDatabaseCapability> databaseCapability(const std::optional<std::string>& environment) const;
  std::optional<IdeDiscoveryFastServerMode> fastServerMode(const std::optional<std::string>& applicationName) const;

  bool hasSameVisibleState(const IdeDiscoveryEntry& other) const;
  // Declared by hand because a defaulted comparison would compare the shared_ptr addresses, and
  // two entries decoded separately from the same JSON would then be unequal.
  bool operator==(const IdeDiscoveryEntry& other) const;

  // The block behind an entry is const and may be shared with copies, so a changed name needs a
  // new entry; holders of the old one keep seeing the old name.
  IdeDiscoveryEntry withApplicationName(std::string_view name) const;
  IdeDiscoveryEntry withProductIdentity(std::string name, std::optional<std::string> version) const;
  IdeDiscoveryEntry withDisplayName(std::string_view name) const;
  IdeDiscoveryEntry withCompanyName(const std::optional<std::string>& name) const;

 private:
  const IdeDiscoveryFastServerMode* fastServerModeOf(std::string_view applicationName) const;
  // An entry never changes once made, so copies share its fields and derived lists.
  struct Shared {
    Fields fields;
    std::vector<std::string> applicationOptions;
    std::vector<std::string> selectableApplications;
    std::vector<std::string> environmentOptions;
  };
  // Copying an entry copies only this pointer. A moved-from entry is left with a null pointer, so
  // its accessors must not be called until it is assigned again.
  std::shared_ptr<const Shared> shared_;
};

struct IdeDiscoverySnapshot {
  std::string schemaVersion;
  std::uint64_t observedAtUnixMs = 0;
  std::optional<std::uint64_t> diskUsageObservedAtUnixMs;
  std::string mode;
  // Starts as truncated, so a snapshot that was never filled in does not claim to have seen
  // everything.
  IdeDiscoveryCoverage coverage = IdeDiscoveryCoverage::truncated;
  bool cacheRecoveryRequired = false;
  std::string platform;
  std::string searchRoot;
  IdeDiscoverySummary summary;
  std::vector<IdeDiscoveryEntry> entries;
  std::vector<std::string> confirmedAbsentExplicitProjectRoots;
  std::vector<std::string> scanWarnings;
  // Includes observedAtUnixMs, so two reports that list the same projects but were taken at
  // different times are unequal.
  bool operator==(const IdeDiscoverySnapshot&) const = default;

  static Decoded<IdeDiscoverySnapshot> decode(const json::Value& value);
  static Decoded<IdeDiscoverySnapshot> decode(std::string_view text);
};

namespace IdeDiscoveryCanonicalOrdering {
// Confidence first, then the display name folded with "en_US_POSIX", the display name, the
// resolved project root, the stored root and the input position; texts compare by their bytes.
std::vector<IdeDiscoveryEntry> sorted(const std::vector<IdeDiscoveryEntry>& entries);
}  // namespace IdeDiscoveryCanonicalOrdering

}  // namespace velmora::mac
