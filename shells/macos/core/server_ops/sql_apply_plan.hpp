#pragma once
// The engine's single-use plan for applying a generated SQL script bundle ("mini" or "nano"):
// version 3 for SQL Server through a pinned command-line tool, version 4 for a file-based H2
// database through a pinned Java runtime and H2 jar. The checks here decide whether a plan binds
// exactly the kind of target the app allows before it is offered for approval; they read the plan
// only (the engine checks the files again when it applies it).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/decoding.hpp"

namespace velmora::mac {

struct SQLApplyPlanTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string authentication;
  std::string tlsPolicy;
  bool remoteTarget = false;
  std::optional<std::string> localContainerIdentitySHA256;
  std::optional<std::string> localDatabaseIdentitySHA256;
  bool operator==(const SQLApplyPlanTarget&) const = default;
  bool hasValidTLSBinding() const;
};

struct SQLApplyPlanScript {
  std::string fileName;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  bool operator==(const SQLApplyPlanScript&) const = default;
};

struct SQLApplyPlanExecutor {
  std::string canonicalPath;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  std::uint64_t unixDeviceID = 0;
  std::uint64_t unixInode = 0;
  bool operator==(const SQLApplyPlanExecutor&) const = default;
};

struct SQLApplyPlanH2File {
  std::string canonicalPath;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  std::uint64_t modifiedNanos = 0;
  std::uint64_t unixDeviceID = 0;
  std::uint64_t unixInode = 0;
  std::uint32_t unixMode = 0;
  std::uint64_t unixLinkCount = 0;
  bool operator==(const SQLApplyPlanH2File&) const = default;
};

struct SQLApplyPlanH2 {
  SQLApplyPlanH2File database;
  SQLApplyPlanH2File java;
  SQLApplyPlanH2File jar;
  bool operator==(const SQLApplyPlanH2&) const = default;
};

struct SQLApplyPlan {
  std::uint32_t version = 0;
  std::string approvalDigest;
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  std::string bundle;
  SQLApplyPlanTarget target;
  SQLApplyPlanExecutor executor;
  std::optional<SQLApplyPlanH2> h2;
  std::vector<SQLApplyPlanScript> scripts;
  std::uint64_t createdAtUnixMs = 0;
  std::uint64_t expiresAtUnixMs = 0;
  bool operator==(const SQLApplyPlan&) const = default;

  static Decoded<SQLApplyPlan> decode(std::string_view text);
  // The same keys; an absent optional key is left out.
  std::string encode() const;

  bool hasValidMSSQLV3Binding() const;
  bool hasValidH2V4Binding() const;
};

}  // namespace velmora::mac
