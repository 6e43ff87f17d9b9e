#pragma once
// The nested records of a discovered project: the Fast Server Mode state of an Application and
// its improvements, the Product Model verification skip, APD metadata, database capabilities,
// the IDE, JDK and open-command metadata, the launch-profile recommendation and the evidence.
// All are decoded from a discovery entry and never encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_disk_usage.hpp"
#include "json/value.hpp"
#include "server_settings/server_launch_profile.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct IdeDiscoveryFastServerModeComponent {
  std::string id = "unknown";
  std::string title;
  std::string effect;
  std::string scope = "project";
  std::string status = "unknown";
  bool active = false;
  bool managed = false;
  std::optional<std::string> warning;
  std::vector<std::string> relativePaths;
  bool operator==(const IdeDiscoveryFastServerModeComponent&) const = default;

  std::string inactiveWarningMessage() const;
  bool matchesWarningMessage(std::string_view message) const;
  static Decoded<IdeDiscoveryFastServerModeComponent> decode(const json::Value& value);
};

struct IdeDiscoveryFastServerMode {
  bool effectiveEnabled = false;
  bool supported = false;
  std::string status = "unknown";
  std::string capabilityStatus = "unknown";
  std::string boostStatus = "unknown";
  std::string skipValidationStatus = "unknown";
  bool boostPropertyEnabled = false;
  bool skipValidationPropertyEnabled = false;
  bool boostEffectiveEnabled = false;
  bool skipValidationEffectiveEnabled = false;
  std::optional<std::string> jarPath;
  std::optional<std::string> backupPath;
  std::string message;
  bool fullyOptimized = false;
  bool projectRecipeEnabled = false;
  std::vector<IdeDiscoveryFastServerModeComponent> components;
  std::vector<std::string> warnings;
  bool operator==(const IdeDiscoveryFastServerMode&) const = default;

  bool supportsConfiguration() const;
  bool needsAutomaticProjectRecipeReconciliation() const;
  bool applicationPropertiesEnabled() const { return boostPropertyEnabled && skipValidationPropertyEnabled; }
  bool hasRequestedConfiguration() const { return boostPropertyEnabled || skipValidationPropertyEnabled; }
  std::optional<std::string> applicationPropertiesWarningSummary() const;
  std::string effectSummary() const;
  std::vector<std::string> warningMessages() const;
  std::optional<std::string> warningSummary() const;
  bool hasOptimizationWarning() const { return !warningMessages().empty(); }
  static Decoded<IdeDiscoveryFastServerMode> decode(const json::Value& value);
};

struct IdeDiscoveryProductModelVerificationSkip {
  bool enabled = false;
  bool dryRun = false;
  std::optional<std::string> jarPath;
  std::optional<std::string> backupPath;
  std::string status;
  std::vector<std::string> changedEntries;
  std::string message;
  bool operator==(const IdeDiscoveryProductModelVerificationSkip&) const = default;
  static Decoded<IdeDiscoveryProductModelVerificationSkip> decode(const json::Value& value);
};

struct IdeDiscoveryAPDMetadata {
  bool isAPD = false;
  bool isPolicyCenter = false;
  bool manualAccessKeyURLRequired = false;
  bool accessKeyURLConfigured = false;
  bool browserExecutionAllowed = false;
  bool networkExecutionAllowed = false;
  std::string entryPoint;
  std::string tokenPopupID;
  std::string tokenTextareaSelector;
  bool operator==(const IdeDiscoveryAPDMetadata&) const = default;
  static Decoded<IdeDiscoveryAPDMetadata> decode(const json::Value& value);
};

enum class IdeDiscoveryDatabaseBackend { sqlServer, h2File, unsupported };

struct IdeDiscoveryDatabaseCapability {
  IdeDiscoveryDatabaseBackend backend = IdeDiscoveryDatabaseBackend::unsupported;
  bool cleanupSQLSupported = false;
  bool restoreSupported = false;
  bool operator==(const IdeDiscoveryDatabaseCapability&) const = default;
  static Decoded<IdeDiscoveryDatabaseCapability> decode(const json::Value& value);
};

struct IdeRuntimeMetadata {
  std::optional<std::string> displayName, appPath, executablePath, bundleIdentifier, version, buildNumber, source;
  bool operator==(const IdeRuntimeMetadata&) const = default;
  static Decoded<IdeRuntimeMetadata> decode(const json::Value& value);
};

struct IdeJDKRuntimeMetadata {
  std::optional<std::string> name, homePath, javaExecutablePath, version, source;
  bool operator==(const IdeJDKRuntimeMetadata&) const = default;
  static Decoded<IdeJDKRuntimeMetadata> decode(const json::Value& value);
};

struct IdeOpenCommandMetadata {
  std::optional<std::string> executable;
  std::vector<std::string> arguments;
  std::optional<std::string> workingDirectory;
  bool operator==(const IdeOpenCommandMetadata&) const = default;
  static Decoded<IdeOpenCommandMetadata> decode(const json::Value& value);
};

struct IdeDiscoveryRuntimeMetadata {
  std::optional<IdeRuntimeMetadata> ide;
  std::optional<IdeJDKRuntimeMetadata> jdk;
  std::optional<IdeOpenCommandMetadata> openCommand;
  std::vector<std::string> warnings;
  bool operator==(const IdeDiscoveryRuntimeMetadata&) const = default;
  static Decoded<IdeDiscoveryRuntimeMetadata> decode(const json::Value& value);
};

struct IdeServerLaunchProfileRecommendation {
  ServerLaunchProfile profile = ServerLaunchProfile::Case::normal;
  std::string recommendedHeap;
  std::optional<std::string> appliedHeap;
  bool allRecommendedValuesApplied = false;
  std::vector<std::string> missingValues;
  bool operator==(const IdeServerLaunchProfileRecommendation&) const = default;
  static Decoded<IdeServerLaunchProfileRecommendation> decode(const json::Value& value);
};

struct IdeDiscoveryEvidence {
  std::string marker;
  std::string source;
  bool operator==(const IdeDiscoveryEvidence&) const = default;
  static Decoded<IdeDiscoveryEvidence> decode(const json::Value& value);
};

enum class IdeDiscoveryConfidence { high, medium, low };
Decoded<IdeDiscoveryConfidence> decodeIdeDiscoveryConfidence(const json::Value& value);
Decoded<IdeDiscoveryDatabaseBackend> decodeIdeDiscoveryDatabaseBackend(const json::Value& value);

}  // namespace velmora::mac
