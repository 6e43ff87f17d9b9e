#pragma once
// Whether the app can reach a project's local database for one Application and environment: the
// decoded "check-database-access" report (its version a number), the state kept per scope, the
// scope key and the cadence of the re-checks. Plain values; dates are seconds since 1970.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_client/ide_discovery_records.hpp"
#include "runner/engine_command.hpp"

namespace velmora::mac {

enum class IDEDatabaseAccessPhase { checking, available, unavailable };

enum class IDEDatabaseAccessBackend { sqlServer, h2File };
std::string_view rawValue(IDEDatabaseAccessBackend backend);
// Only the same backend matches; an unsupported or absent discovered one matches neither.
bool matches(IDEDatabaseAccessBackend backend, const std::optional<IdeDiscoveryDatabaseBackend>& discovered);

class IDEDatabaseAccessState {
 public:
  // Outside `available` neither backend nor date is kept; available without a backend keeps no date.
  IDEDatabaseAccessState(IDEDatabaseAccessPhase phase, std::optional<IDEDatabaseAccessBackend> backend = std::nullopt,
                         std::optional<double> confirmedAt = std::nullopt);
  IDEDatabaseAccessPhase phase() const { return phase_; }
  const std::optional<IDEDatabaseAccessBackend>& backend() const { return backend_; }
  const std::optional<double>& confirmedAt() const { return confirmedAt_; }
  bool isAvailable() const { return phase_ == IDEDatabaseAccessPhase::available && backend_.has_value(); }
  // Available and confirmed no longer than `maximumAgeSeconds` ago (a confirmation ahead of now: no).
  bool canRemainVisible(double now, double maximumAgeSeconds) const;
  bool operator==(const IDEDatabaseAccessState&) const = default;

 private:
  IDEDatabaseAccessPhase phase_;
  std::optional<IDEDatabaseAccessBackend> backend_;
  std::optional<double> confirmedAt_;
};

struct IDEDatabaseAccessReport {
  static constexpr std::uint32_t currentSchemaVersion = 1;
  std::uint32_t schemaVersion = 0;
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  IDEDatabaseAccessBackend backend = IDEDatabaseAccessBackend::sqlServer;
  bool available = false;
  bool operator==(const IDEDatabaseAccessReport&) const = default;

  // The report as printed; its version is not checked here.
  static EngineResult<IDEDatabaseAccessReport> decode(std::string_view output);
  std::string encode() const;
  // Version 1, available, and for exactly this root (normalised), Application and environment.
  bool matches(std::string_view projectRoot, std::string_view applicationName, std::string_view environment) const;
};

namespace IDEDatabaseAccessScope {
// The trimmed root (standardised), Application and environment joined by NUL; none when one is empty.
std::optional<std::string> key(std::string_view projectRoot, std::string_view applicationName,
                               std::string_view environment);
}  // namespace IDEDatabaseAccessScope

namespace IDEDatabaseAccessRefreshCadence {
inline constexpr double intervalSeconds = 30;
inline constexpr std::uint64_t intervalNanoseconds = 30'000'000'000;
inline constexpr double probeTimeoutSeconds = 20;
inline constexpr double maximumRetainedAvailabilityAgeSeconds = 50;
}  // namespace IDEDatabaseAccessRefreshCadence

}  // namespace velmora::mac
