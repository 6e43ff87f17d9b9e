#pragma once
// Following a project's Build Accelerator live: the engine's watch processes write one JSON line
// each time they re-inspect. The single-project watch ("watch-build-accelerator") writes whole
// "build_accelerator.v2" reports; the batch watch ("watch-build-accelerator-batch") writes
// "build_accelerator_observation.v1" envelopes that name their target. The decoders cut chunks
// into lines (a chunk boundary may fall anywhere, a multi-byte character included) and keep no
// line history; a line is bounded at 262,144 bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/engine_command.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

struct BuildAcceleratorObservationTarget {
  std::string targetID;
  std::string projectRoot;
  std::string applicationName;
  std::string ideAppPath;
  bool operator==(const BuildAcceleratorObservationTarget&) const = default;
};
// The compact JSON array the engine is given (slashes escaped, as the app's other target lists).
std::string encodeBuildAcceleratorObservationTargets(const std::vector<BuildAcceleratorObservationTarget>& targets);

struct BuildAcceleratorBatchObservation {
  static constexpr std::string_view currentSchemaVersion = "build_accelerator_observation.v1";
  std::string schemaVersion;
  std::string targetID;
  std::optional<BuildAcceleratorReport> report;
  std::optional<std::string> error;
  bool operator==(const BuildAcceleratorBatchObservation&) const = default;
};

enum class BuildAcceleratorObservationError { oversizedReport, incompleteReport };

struct BuildAcceleratorPoolError {
  enum class Kind { targetUnavailable, invalidSelection, invalidEnvelope, unexpectedExit };
  Kind kind = Kind::invalidEnvelope;
  std::string text;  // the engine's text of `targetUnavailable`
  bool operator==(const BuildAcceleratorPoolError&) const = default;
};

// Every way a watch can fail: the run's or a report's own error, a line's, or the pool's.
using BuildAcceleratorWatchError =
    std::variant<EngineCallError, BuildAcceleratorObservationError, BuildAcceleratorPoolError>;
std::string describe(const BuildAcceleratorWatchError& error);
bool isCancellation(const BuildAcceleratorWatchError& error);
using BuildAcceleratorWatchResult = std::expected<BuildAcceleratorReport, BuildAcceleratorWatchError>;

// The longest line, without its line feed.
inline constexpr std::size_t kBuildAcceleratorObservationLineLimit = 262144;

class BuildAcceleratorObservationDecoder {
 public:
  // The reports this chunk completes, in line order. A failing line stays pending and the reports
  // completed before it in the chunk are dropped.
  std::expected<std::vector<BuildAcceleratorReport>, BuildAcceleratorWatchError> append(std::string_view chunk);
  bool hasPending() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

class BuildAcceleratorBatchDecoder {
 public:
  explicit BuildAcceleratorBatchDecoder(std::vector<BuildAcceleratorObservationTarget> targets)
      : targets_(std::move(targets)) {}
  // The observations this chunk completes; a line may only name one of the targets, carry exactly
  // one of a report (of that target's root, text equal) and an error (1 to 2,048 bytes).
  std::expected<std::vector<BuildAcceleratorBatchObservation>, BuildAcceleratorWatchError> append(
      std::string_view chunk);
  bool hasPending() const { return !pending_.empty(); }

 private:
  std::expected<BuildAcceleratorBatchObservation, BuildAcceleratorWatchError> decodeLine(std::string_view line) const;
  std::string pending_;
  std::vector<BuildAcceleratorObservationTarget> targets_;
};

// The receiving end of one watch: called once for each report of its target and once for each
// failure, in output order, each call returning before the next line is handed on.
using BuildAcceleratorWatchReceive = std::function<void(const BuildAcceleratorWatchResult&)>;

// One engine process's decoder and receiver: after the first failure (reported once) later chunks
// are dropped. Chunks arrive on the run's reading thread, one at a time.
class BuildAcceleratorObservationSink {
 public:
  explicit BuildAcceleratorObservationSink(BuildAcceleratorWatchReceive receive) : receive_(std::move(receive)) {}
  void append(std::string_view chunk);
  // After the process ended: `incompleteReport` when bytes are pending (a failed line included).
  std::expected<void, BuildAcceleratorWatchError> finish() const;

 private:
  BuildAcceleratorObservationDecoder decoder_;
  bool failed_ = false;
  BuildAcceleratorWatchReceive receive_;
};

class BuildAcceleratorBatchSink {
 public:
  // `onFailure` is told the first decoding failure once (the pool then stops the process).
  BuildAcceleratorBatchSink(std::vector<BuildAcceleratorObservationTarget> targets,
                            std::function<void(const BuildAcceleratorBatchObservation&)> receive,
                            std::function<void(const BuildAcceleratorWatchError&)> onFailure)
      : decoder_(std::move(targets)), receive_(std::move(receive)), onFailure_(std::move(onFailure)) {}
  void append(std::string_view chunk);
  // The first failure, else `incompleteReport` when bytes are pending.
  std::expected<void, BuildAcceleratorWatchError> finish() const;
  const std::optional<BuildAcceleratorWatchError>& failure() const { return failure_; }

 private:
  BuildAcceleratorBatchDecoder decoder_;
  std::function<void(const BuildAcceleratorBatchObservation&)> receive_;
  std::function<void(const BuildAcceleratorWatchError&)> onFailure_;
  std::optional<BuildAcceleratorWatchError> failure_;
};

namespace BuildAcceleratorObserverClient {
inline constexpr double watchTimeoutSeconds = 604800;
inline constexpr std::int64_t watchStderrCaptureLimit = 16384;
inline constexpr double watchTerminationGraceSeconds = 15;
// "watch-build-accelerator" with the selection and the parent, texts unchanged.
std::vector<std::string> arguments(const std::string& projectRoot, const std::string& applicationName,
                                   const std::string& ideAppPath, std::int32_t parentProcessID);
// One watch process until it ends; blocks. Success only after exit 0 with no partial line.
std::expected<void, BuildAcceleratorWatchError> watch(const std::string& executableURL, const std::string& projectRoot,
                                                      const std::string& applicationName,
                                                      const std::string& ideAppPath, std::int32_t parentProcessID,
                                                      BuildAcceleratorWatchReceive receive,
                                                      std::stop_token cancellation);
// Joins the shared observer pool; blocks until cancelled (a cancellation error) or refused
// (`invalidSelection`), and never ends otherwise.
BuildAcceleratorWatchError watchShared(const std::string& executableURL, const std::string& projectRoot,
                                       const std::string& applicationName, const std::string& ideAppPath,
                                       std::int32_t parentProcessID, BuildAcceleratorWatchReceive receive,
                                       std::stop_token cancellation);
}  // namespace BuildAcceleratorObserverClient

}  // namespace velmora::mac
