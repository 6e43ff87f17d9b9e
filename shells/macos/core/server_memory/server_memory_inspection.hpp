#pragma once
// The engine's learned server memory profiles as the app sees them: one target's inspection
// ("server_memory_target_inspection.v1"), a streamed batch of up to 32 inspections in one engine
// run, and the reset of a profile. The app never reads the profile store itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "runner/engine_command_runner.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct ServerMemoryInspectionTarget {
  std::string projectRoot;
  std::string applicationName;
  std::string environment;

  // Normalised root, NUL, Application, NUL, environment: spellings of one root share it.
  std::string id() const;
  bool operator==(const ServerMemoryInspectionTarget&) const = default;
  auto operator<=>(const ServerMemoryInspectionTarget&) const = default;

  static Decoded<ServerMemoryInspectionTarget> decode(const json::Value& value);
};

// The identity of a memory profile: normalised root, NUL, Application, NUL, environment.
std::string serverMemoryProfileID(std::string_view projectRoot, std::string_view applicationName,
                                  std::string_view environment);

struct ServerMemoryInspectionKey {
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  std::string runtimeRegime;
  bool operator==(const ServerMemoryInspectionKey&) const = default;
  static Decoded<ServerMemoryInspectionKey> decode(const json::Value& value);
};

enum class ServerMemoryRecommendationConfidence { insufficient, low, medium, high };
std::string_view rawValue(ServerMemoryRecommendationConfidence confidence);

struct ServerMemoryCurrentLiveLaunch {
  std::uint32_t pid = 0;
  std::string processInstanceID;
  std::uint64_t configuredXMSBytes = 0;
  std::uint64_t configuredXMXBytes = 0;
  bool operator==(const ServerMemoryCurrentLiveLaunch&) const = default;
  static Decoded<ServerMemoryCurrentLiveLaunch> decode(const json::Value& value);
};

struct ServerMemoryTargetInspection {
  inline static const std::string schema = "server_memory_target_inspection.v1";

  std::string schemaVersion;
  std::uint64_t observedAtUnixMilliseconds = 0;
  ServerMemoryInspectionKey key;
  std::optional<std::uint64_t> observedDemandBytes;
  std::uint64_t headroomBytes = 0;
  std::int64_t qualifyingLaunchCount = 0;
  std::int64_t requiredQualifyingLaunchCount = 0;
  std::int64_t remainingQualifyingLaunchCount = 0;
  std::int64_t retainedLaunchCount = 0;
  bool actionable = false;
  ServerMemoryRecommendationConfidence confidence = ServerMemoryRecommendationConfidence::insufficient;
  std::optional<std::uint64_t> adaptiveCandidateXMXBytes;
  std::optional<std::uint64_t> serverMaxHeapBytes;
  std::uint64_t xmsFloorBytes = 0;
  std::optional<std::uint64_t> effectiveRecommendedXMXBytes;
  std::optional<ServerMemoryCurrentLiveLaunch> currentLiveLaunch;
  bool pendingNextLaunch = false;
  std::string reason;

  bool operator==(const ServerMemoryTargetInspection&) const = default;
  ServerMemoryInspectionTarget target() const { return {key.projectRoot, key.applicationName, key.environment}; }
  // MiB below 1 GiB, GiB from there; at most one decimal, shown only when not zero.
  static std::string heapLabel(std::uint64_t bytes);

  static Decoded<ServerMemoryTargetInspection> decode(const json::Value& value);
};

struct ServerMemoryResetReport {
  std::int64_t removedProfiles = 0;
  std::int64_t removedLaunches = 0;
  std::int64_t remainingProfiles = 0;
  bool operator==(const ServerMemoryResetReport&) const = default;
  static Decoded<ServerMemoryResetReport> decode(const json::Value& value);
};

struct ServerMemoryInspectionClientError {
  enum class Kind { invalidResponse, emptyResponse };
  Kind kind = Kind::invalidResponse;
  std::string message;  // what was wrong, for invalidResponse
  bool operator==(const ServerMemoryInspectionClientError&) const = default;
};

// The runner's errors (cancellation among them) or the client's own.
using ServerMemoryInspectionError = std::variant<EngineCallError, ServerMemoryInspectionClientError>;
template <class T>
using ServerMemoryInspectionResult = std::expected<T, ServerMemoryInspectionError>;

// What the project screens show for one target.
struct ServerMemoryInspectionState {
  struct Available {
    ServerMemoryTargetInspection inspection;
    bool operator==(const Available&) const = default;
  };
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  std::variant<Available, Unavailable, Loading> value = Loading{};
  bool operator==(const ServerMemoryInspectionState&) const = default;
};

// Called once per target of a batch, one call at a time, in the order the answers arrive.
using ServerMemoryInspectionResultHandler =
    std::function<void(const ServerMemoryInspectionTarget&, const std::optional<ServerMemoryTargetInspection>&)>;

// Turns a batch run's standard output into per-target results while the run goes on. One decoder
// serves one batch: fed every chunk in order, finished once. The first bad line abandons the
// stream; `finish` then reports every target not yet answered with no inspection.
class ServerMemoryInspectionBatchDecoder {
 public:
  inline static const std::string entrySchema = "server_memory_inspection_batch_entry.v1";
  static constexpr std::size_t maximumLineBytes = 65536;

  ServerMemoryInspectionBatchDecoder(std::vector<ServerMemoryInspectionTarget> targets,
                                     ServerMemoryInspectionResultHandler onResult);
  void receive(std::string_view chunk);
  void finish();
  bool failed() const { return failed_; }

 private:
  bool acceptLine();
  std::vector<ServerMemoryInspectionTarget> targets_;
  ServerMemoryInspectionResultHandler onResult_;
  std::set<std::size_t> completed_;
  std::string buffer_;
  bool failed_ = false;
};

// The client's calls block the calling thread (run them off the main actor); each is one engine
// run, and the stop token is the calling task's cancellation.
class ServerMemoryInspectionClient {
 public:
  static constexpr double timeoutSeconds = 30;
  static constexpr std::int64_t stderrCaptureLimit = 262144;
  static constexpr std::size_t maximumBatchTargets = 32;
  static constexpr std::size_t maximumRequestBytes = 65536;

  explicit ServerMemoryInspectionClient(std::shared_ptr<EngineCommandRunner> runner) : runner_(std::move(runner)) {}

  ServerMemoryInspectionResult<ServerMemoryTargetInspection> inspect(const std::string& executableURL,
                                                                     const ServerMemoryInspectionTarget& target,
                                                                     std::stop_token cancellation = {}) const;
  ServerMemoryInspectionResult<ServerMemoryResetReport> reset(const std::string& executableURL,
                                                              const ServerMemoryInspectionTarget& target,
                                                              std::stop_token cancellation = {}) const;
  // Never fails: every target is reported exactly once, with or without an inspection.
  void inspectBatch(const std::string& executableURL, const std::vector<ServerMemoryInspectionTarget>& targets,
                    const ServerMemoryInspectionResultHandler& onResult, std::stop_token cancellation = {}) const;

  static std::vector<std::string> arguments(const ServerMemoryInspectionTarget& target);
  static std::vector<std::string> resetArguments(const ServerMemoryInspectionTarget& target);
  static std::expected<std::vector<std::string>, ServerMemoryInspectionClientError> batchArguments(
      const std::vector<ServerMemoryInspectionTarget>& targets);

 private:
  EngineResult<EngineCommandResult> runOnce(const std::string& executableURL, std::vector<std::string> arguments,
                                            std::stop_token cancellation) const;
  std::shared_ptr<EngineCommandRunner> runner_;
};

}  // namespace velmora::mac
