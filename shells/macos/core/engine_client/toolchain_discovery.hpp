#pragma once
// The engine's toolchain inventory ("discover-toolchains"): installed IDEs and Java runtimes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct ToolchainDiscoverySafety {
  bool readOnly = true;
  bool localOnly = true;
  bool boundedKnownLocations = true;
  bool processInventoryRead = false;
  bool arbitraryRootWalk = false;
  bool operator==(const ToolchainDiscoverySafety&) const = default;
};

struct ToolchainDiscoveryCacheStatus {
  bool cacheHit = false;
  bool cacheWritten = false;
  std::optional<std::string> cachePath;
  std::optional<std::uint64_t> expiresAtUnixMs;
  std::uint64_t nextRefreshNotBeforeUnixMs = 0;
  bool operator==(const ToolchainDiscoveryCacheStatus&) const = default;
};

struct ToolchainIDEInstallation {
  std::string id;
  std::string name;
  std::string appPath;
  std::optional<std::string> executablePath;
  std::string source;
  bool verified = false;
  std::uint64_t lastVerifiedUnixMs = 0;
  std::optional<std::string> bundledRuntimeID;
  std::optional<std::string> version;
  std::optional<std::string> buildNumber;
  std::optional<std::string> productCode;
  std::optional<std::string> architecture;
  bool operator==(const ToolchainIDEInstallation&) const = default;
};

struct ToolchainRuntimeCandidate {
  std::string id;
  std::string name;
  std::string kind;
  std::string homePath;
  std::string javaExecutable;
  std::optional<std::string> version;
  std::optional<std::string> architecture;
  std::string source;
  bool verified = false;
  std::uint64_t lastVerifiedUnixMs = 0;
  std::optional<std::string> portableInstallID;
  std::optional<std::string> channel;
  bool operator==(const ToolchainRuntimeCandidate&) const = default;
};

struct ToolchainDiscoverySnapshot {
  std::string schemaVersion;
  std::uint64_t observedAtUnixMs = 0;
  std::string mode;
  std::string platform;
  std::string searchScope;
  ToolchainDiscoverySafety safety;
  ToolchainDiscoveryCacheStatus cacheStatus;
  std::vector<ToolchainIDEInstallation> ideInstallations;
  std::vector<ToolchainRuntimeCandidate> runtimeCandidates;
  std::vector<std::string> scanWarnings;
  bool operator==(const ToolchainDiscoverySnapshot&) const = default;

  static Decoded<ToolchainDiscoverySnapshot> decode(const json::Value& value);
};

}  // namespace velmora::mac
