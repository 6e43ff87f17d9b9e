/*
 * Asks the engine about the memory of one or many servers and turns its JSON answers into typed
 * results. A single inspection or reset is one run whose whole standard output is decoded at the
 * end. A batch run sends all targets as one JSON argument and streams its answers, one JSON line
 * per target, through a decoder that matches each line to a target by index and identity. The
 * handler gets each target at most once while lines arrive, and finish then hands over the
 * unanswered ones without a report, so a batch must end with that call.
 */
#include "server_memory/server_memory_inspection.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/decoding_fields.hpp"
#include "support/json_text.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// Serves both directions: decoding looks a name up, and rawValue indexes the table by the
// enumerator's value. Entry order must therefore equal enumerator order; "medium" at index 2 is
// right only while that enumerator has the value 2.
constexpr std::array<std::pair<std::string_view, ServerMemoryRecommendationConfidence>, 4> kConfidences{{
    {"insufficient", ServerMemoryRecommendationConfidence::insufficient},
    {"low", ServerMemoryRecommendationConfidence::low},
    {"medium", ServerMemoryRecommendationConfidence::medium},
    {"high", ServerMemoryRecommendationConfidence::high},
}};

ServerMemoryInspectionClientError invalidResponse(std::string message) {
  return {ServerMemoryInspectionClientError::Kind::invalidResponse, std::move(message)};
}

std::vector<std::string> targetArguments(std::string subcommand, const ServerMemoryInspectionTarget& target) {
  return {std::move(subcommand),  "--project-root", target.projectRoot, "--application-name",
          target.applicationName, "--environment",  target.environment};
}

// Trimmed standard output decoded with `read`; blank output is its own error.
template <class T, class F>
ServerMemoryInspectionResult<T> decodeOutput(const std::string& stdoutText, F&& read) {
  const std::string_view trimmed = text::trim(stdoutText);
  if (trimmed.empty())
    return std::unexpected(
        ServerMemoryInspectionClientError{ServerMemoryInspectionClientError::Kind::emptyResponse, {}});
  auto decoded = decodeDocument(trimmed, std::forward<F>(read));
  if (!decoded) return std::unexpected(invalidResponse(decoded.error().description));
  return std::move(*decoded);
}

}  // namespace

// The NUL between parts keeps different targets apart: application "ab" with environment "c" and
// "a" with "bc" would otherwise give the same id. Only the project root is normalised; the two
// names go in byte for byte, so case matters in them.
std::string serverMemoryProfileID(std::string_view projectRoot, std::string_view applicationName,
                                  std::string_view environment) {
  std::string id = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  // Appends the character itself; a string literal holding just a NUL would count as empty and add
  // nothing.
  id += '\0';
  id += applicationName;
  id += '\0';
  id += environment;
  return id;
}

std::string ServerMemoryInspectionTarget::id() const {
  return serverMemoryProfileID(projectRoot, applicationName, environment);
}

Decoded<ServerMemoryInspectionTarget> ServerMemoryInspectionTarget::decode(const json::Value& value) {
  using R = ServerMemoryInspectionTarget;
  // Built on the first call and shared by later ones; the language makes that first construction
  // thread-safe. The other decode methods below work the same way.
  static const auto kTable =
      decoding::table<R>("ServerMemoryInspectionTarget", decoding::required("project_root", &R::projectRoot, string),
                         decoding::required("application_name", &R::applicationName, string),
                         decoding::required("environment", &R::environment, string));
  return kTable.decode(value);
}

Decoded<ServerMemoryInspectionKey> ServerMemoryInspectionKey::decode(const json::Value& value) {
  using R = ServerMemoryInspectionKey;
  static const auto kTable =
      decoding::table<R>("ServerMemoryInspectionKey", decoding::required("project_root", &R::projectRoot, string),
                         decoding::required("application_name", &R::applicationName, string),
                         decoding::required("environment", &R::environment, string),
                         decoding::required("runtime_regime", &R::runtimeRegime, string));
  return kTable.decode(value);
}

std::string_view rawValue(ServerMemoryRecommendationConfidence confidence) {
  return kConfidences[static_cast<std::size_t>(confidence)].first;
}

Decoded<ServerMemoryCurrentLiveLaunch> ServerMemoryCurrentLiveLaunch::decode(const json::Value& value) {
  using R = ServerMemoryCurrentLiveLaunch;
  static const auto kTable =
      decoding::table<R>("ServerMemoryCurrentLiveLaunch", decoding::required("pid", &R::pid, integer<std::uint32_t>),
                         decoding::required("process_instance_id", &R::processInstanceID, string),
                         decoding::required("configured_xms_bytes", &R::configuredXMSBytes, integer<std::uint64_t>),
                         decoding::required("configured_xmx_bytes", &R::configuredXMXBytes, integer<std::uint64_t>));
  return kTable.decode(value);
}

Decoded<ServerMemoryTargetInspection> ServerMemoryTargetInspection::decode(const json::Value& value) {
  using R = ServerMemoryTargetInspection;
  // Names a reader for unsigned 64-bit integers, not a unit: the timestamp in milliseconds uses it
  // as well as the sizes.
  constexpr auto bytes = integer<std::uint64_t>;
  constexpr auto count = integer<std::int64_t>;
  static const auto kTable = decoding::table<R>(
      "ServerMemoryTargetInspection", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("observed_at_unix_ms", &R::observedAtUnixMilliseconds, bytes),
      decoding::required("key", &R::key, ServerMemoryInspectionKey::decode),
      decoding::optional("observed_demand_bytes", &R::observedDemandBytes, bytes),
      decoding::required("headroom_bytes", &R::headroomBytes, bytes),
      decoding::required("qualifying_launch_count", &R::qualifyingLaunchCount, count),
      decoding::required("required_qualifying_launch_count", &R::requiredQualifyingLaunchCount, count),
      decoding::required("remaining_qualifying_launch_count", &R::remainingQualifyingLaunchCount, count),
      decoding::required("retained_launch_count", &R::retainedLaunchCount, count),
      decoding::required("actionable", &R::actionable, boolean),
      decoding::required("confidence", &R::confidence, [](const Value& v) { return closedEnum(v, kConfidences); }),
      decoding::optional("adaptive_candidate_xmx_bytes", &R::adaptiveCandidateXMXBytes, bytes),
      decoding::optional("server_max_heap_bytes", &R::serverMaxHeapBytes, bytes),
      decoding::required("xms_floor_bytes", &R::xmsFloorBytes, bytes),
      decoding::optional("effective_recommended_xmx_bytes", &R::effectiveRecommendedXMXBytes, bytes),
      decoding::optional("current_live_launch", &R::currentLiveLaunch, ServerMemoryCurrentLiveLaunch::decode),
      decoding::required("pending_next_launch", &R::pendingNextLaunch, boolean),
      decoding::required("reason", &R::reason, string));
  return kTable.decode(value);
}

// The unit follows from the byte count: 1073741824 and above is shown in GiB, less in MiB.
// 1610612736 gives 1.5, or 15 tenths, and "1.5 GiB"; 536870912 gives 512, or 5120 tenths, and "512
// MiB". 1342177280 is 1.25, so 12.5 tenths go to the even 12 and the label is "1.2 GiB".
std::string ServerMemoryTargetInspection::heapLabel(std::uint64_t bytes) {
  constexpr std::uint64_t mebibyte = 1048576, gibibyte = 1073741824;
  const bool inGiB = bytes >= gibibyte;
  const double value = static_cast<double>(bytes) / static_cast<double>(inGiB ? gibibyte : mebibyte);
  // One decimal, halves to even (the default rounding mode); a zero decimal is not shown.
  const double tenths = std::nearbyint(value * 10.0);
  // Ample room: the largest 64-bit count comes to 17179869184 GiB, which is 11 digits.
  char number[64];
  std::snprintf(number, sizeof number, std::fmod(tenths, 10.0) == 0 ? "%.0f" : "%.1f", tenths / 10.0);
  return std::string(number) + (inGiB ? " GiB" : " MiB");
}

Decoded<ServerMemoryResetReport> ServerMemoryResetReport::decode(const json::Value& value) {
  using R = ServerMemoryResetReport;
  static const auto kTable = decoding::table<R>(
      "ServerMemoryResetReport", decoding::required("removed_profiles", &R::removedProfiles, integer<std::int64_t>),
      decoding::required("removed_launches", &R::removedLaunches, integer<std::int64_t>),
      decoding::required("remaining_profiles", &R::remainingProfiles, integer<std::int64_t>));
  return kTable.decode(value);
}

// The batch decoder.

namespace {

struct BatchEntry {
  std::string schemaVersion;
  std::int64_t index = 0;
  // Stays empty when the entry carries no report; such an entry still counts as the target's
  // answer.
  std::optional<ServerMemoryTargetInspection> report;

  static Decoded<BatchEntry> decode(const json::Value& value) {
    static const auto kTable = decoding::table<BatchEntry>(
        "Entry", decoding::required("schema_version", &BatchEntry::schemaVersion, string),
        decoding::required("index", &BatchEntry::index, integer<std::int64_t>),
        decoding::optional("report", &BatchEntry::report, ServerMemoryTargetInspection::decode));
    return kTable.decode(value);
  }
};

}  // namespace

// Keeps its own list of the targets, because the index in each entry is a position in it; the
// order must be the same as in the list sent to the engine.
ServerMemoryInspectionBatchDecoder::ServerMemoryInspectionBatchDecoder(
    std::vector<ServerMemoryInspectionTarget> targets, ServerMemoryInspectionResultHandler onResult)
    : targets_(std::move(targets)), onResult_(std::move(onResult)) {}

// Chunks may break anywhere, even inside a character, so bytes collect in buffer_ until a newline
// arrives and acceptLine reads the whole line. One bad line ends all further decoding: failed_
// stays set, later bytes are ignored, and the targets left over wait for finish.
void ServerMemoryInspectionBatchDecoder::receive(std::string_view chunk) {
  for (const char byte : chunk) {
    if (failed_) return;
    // Checked before the append, so the buffer never grows past maximumLineBytes, and the newline
    // counts towards that limit.
    if (buffer_.size() >= maximumLineBytes) {
      failed_ = true;
      buffer_.clear();
      return;
    }
    buffer_ += byte;
    if (byte != '\n') continue;
    if (!acceptLine()) {
      failed_ = true;
      buffer_.clear();
      return;
    }
  }
}

// Does all its checks before it marks anything, so a rejected line leaves completed_ as it was and
// finish can still report the target. The index must lie inside the list: with 3 targets, 2 passes
// and 3 fails.
bool ServerMemoryInspectionBatchDecoder::acceptLine() {
  const auto entry = decodeDocument(buffer_, BatchEntry::decode);
  if (!entry || entry->schemaVersion != entrySchema || entry->index < 0 ||
      static_cast<std::uint64_t>(entry->index) >= targets_.size())
    return false;
  const auto index = static_cast<std::size_t>(entry->index);
  // A second entry for the same index is refused, because the handler has already been given the
  // first.
  if (completed_.contains(index)) return false;
  const ServerMemoryInspectionTarget& target = targets_[index];
  if (entry->report) {
    if (entry->report->schemaVersion != ServerMemoryTargetInspection::schema) return false;
    // The index alone isn't enough: the report names its own target, and the ids must agree, or
    // one server's numbers would reach the handler under another's name.
    if (entry->report->target().id() != target.id()) return false;
  }
  completed_.insert(index);
  buffer_.clear();
  if (onResult_) onResult_(target, entry->report);
  return true;
}

// Ends the stream: a last line without its newline is dropped, and later chunks are ignored.
void ServerMemoryInspectionBatchDecoder::finish() {
  failed_ = true;
  buffer_.clear();
  for (std::size_t index = 0; index < targets_.size(); ++index) {
    // The insert both tests and marks: false means the target was answered already. With 3 targets
    // and only index 1 answered, 0 and 2 get an empty report here, and a second finish reports
    // nothing.
    if (!completed_.insert(index).second) continue;
    if (onResult_) onResult_(targets_[index], std::nullopt);
  }
}

// The client.

std::vector<std::string> ServerMemoryInspectionClient::arguments(const ServerMemoryInspectionTarget& target) {
  return targetArguments("inspect-server-memory", target);
}

std::vector<std::string> ServerMemoryInspectionClient::resetArguments(const ServerMemoryInspectionTarget& target) {
  return targetArguments("reset-server-memory", target);
}

// Rejects an empty list, too many targets or too long a text before anything is run, since the
// whole list travels as one command-line argument.
std::expected<std::vector<std::string>, ServerMemoryInspectionClientError> ServerMemoryInspectionClient::batchArguments(
    const std::vector<ServerMemoryInspectionTarget>& targets) {
  if (targets.empty() || targets.size() > maximumBatchTargets)
    return std::unexpected(invalidResponse("invalid target count"));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ServerMemoryInspectionTarget& target : targets) {
    list.push_back({{"project_root", target.projectRoot},
                    {"application_name", target.applicationName},
                    {"environment", target.environment}});
  }
  // The indent of -1 gives a single compact line, and the replace handler puts U+FFFD in place of
  // ill-formed UTF-8, on which dump would otherwise throw. The size check follows the slash
  // escaping, so it measures the text as it is sent.
  auto encoded = withEscapedSlashes(list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (encoded.size() > maximumRequestBytes) return std::unexpected(invalidResponse("target input too large"));
  return std::vector<std::string>{"inspect-server-memory-batch", "--targets-json", std::move(encoded)};
}

EngineResult<EngineCommandResult> ServerMemoryInspectionClient::runOnce(const std::string& executableURL,
                                                                        std::vector<std::string> arguments,
                                                                        std::stop_token cancellation) const {
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  request.arguments = std::move(arguments);
  request.timeoutSeconds = timeoutSeconds;
  request.stderrCaptureLimit = stderrCaptureLimit;
  return runner_->run(request, cancellation);
}

ServerMemoryInspectionResult<ServerMemoryTargetInspection> ServerMemoryInspectionClient::inspect(
    const std::string& executableURL, const ServerMemoryInspectionTarget& target, std::stop_token cancellation) const {
  auto result = runOnce(executableURL, arguments(target), cancellation);
  if (!result) return std::unexpected(result.error());
  auto inspection =
      TRY(decodeOutput<ServerMemoryTargetInspection>(result->stdout, ServerMemoryTargetInspection::decode));
  if (inspection.schemaVersion != ServerMemoryTargetInspection::schema)
    return std::unexpected(invalidResponse("unsupported schema " + inspection.schemaVersion));
  return inspection;
}

// Compares no schema as inspect does, since the reset report has no version field.
ServerMemoryInspectionResult<ServerMemoryResetReport> ServerMemoryInspectionClient::reset(
    const std::string& executableURL, const ServerMemoryInspectionTarget& target, std::stop_token cancellation) const {
  auto result = runOnce(executableURL, resetArguments(target), cancellation);
  if (!result) return std::unexpected(result.error());
  return decodeOutput<ServerMemoryResetReport>(result->stdout, ServerMemoryResetReport::decode);
}

void ServerMemoryInspectionClient::inspectBatch(const std::string& executableURL,
                                                const std::vector<ServerMemoryInspectionTarget>& targets,
                                                const ServerMemoryInspectionResultHandler& onResult,
                                                std::stop_token cancellation) const {
  // Made before the arguments are checked, so that a refused request still reports every target
  // through finish; an empty list results in no call.
  ServerMemoryInspectionBatchDecoder decoder(targets, onResult);
  auto argv = batchArguments(targets);
  if (!argv) {
    decoder.finish();
    return;
  }
  EngineStreamingRunRequest request;
  request.executableURL = executableURL;
  request.arguments = std::move(*argv);
  request.timeoutSeconds = timeoutSeconds;
  request.stderrCaptureLimit = stderrCaptureLimit;
  request.terminationGraceSeconds = 0;
  // The runner hands each chunk on only after the decoder has taken the last one.
  request.stdoutChunk = [&decoder](std::string_view chunk) { decoder.receive(chunk); };
  (void)runner_->runStreaming(request, cancellation);
  // The run's result is not looked at: if the run fails or stops early, this call covers the
  // targets without an answer. The callback above holds the decoder by reference, so the runner
  // must be done with it by now.
  decoder.finish();
}

}  // namespace velmora::mac
