/*
 * Turns the output of a running engine process, one JSON document per line, into typed reports.
 * Output arrives in chunks cut at any point: a sink hands each chunk to its decoder, where
 * splitLines joins the pieces and calls back for every finished line. After its first failure a
 * sink ignores all further chunks. Once the output has ended, finish tells a stream that stopped
 * in mid-line from a complete one. The batch decoder also holds each line against the list of
 * targets, and watch connects the single-project sink to a process it runs.
 */
#include "workspace_client/build_accelerator_observation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "runner/engine_command_runner.hpp"
#include "support/decoding.hpp"
#include "support/decoding_fields.hpp"
#include "support/json_text.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// Counted in bytes, since it is compared with the size of a std::string.
constexpr std::size_t kErrorTextLimit = 2048;

// The one error for a line that is JSON but breaks the rules of a batch line; its text stays empty
// because describe prints none for this kind.
BuildAcceleratorWatchError envelope() { return BuildAcceleratorPoolError{BuildAcceleratorPoolError::Kind::invalidEnvelope, {}}; }

Decoded<BuildAcceleratorBatchObservation> decodeObservation(const Value& value) {
  using R = BuildAcceleratorBatchObservation;
  // Built once, on the first call. `report` and `error` are both optional here; that exactly one
  // of them is present is checked in BuildAcceleratorBatchDecoder::append.
  static const auto kTable = decoding::table<R>(
      "BuildAcceleratorBatchObservation", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("target_id", &R::targetID, string),
      decoding::optional("report", &R::report, BuildAcceleratorReport::decode),
      decoding::optional("error", &R::error, string));
  return kTable.decode(value);
}

// A line's failure; `linePending` keeps the line as the pending bytes.
struct LineFailure {
  BuildAcceleratorWatchError error;
  bool linePending = true;
};

// Hands each line the chunk completes to `onLine` and keeps the bytes of an unfinished one in
// `pending`; stops at the first failure. A line wholly inside the chunk is read in place.
template <class OnLine>
std::optional<BuildAcceleratorWatchError> splitLines(std::string& pending, std::string_view chunk, OnLine&& onLine) {
  // With "ab" pending and the chunk "c\nde", the first pass hands "abc" to `onLine` and the second
  // leaves "de" pending.
  while (!chunk.empty()) {
    const auto end = chunk.find('\n');
    const auto part = chunk.substr(0, end);
    // A byte beyond the limit before its line feed is refused.
    if (pending.size() + part.size() > kBuildAcceleratorObservationLineLimit)
      return BuildAcceleratorObservationError::oversizedReport;
    if (end == std::string_view::npos) {
      pending.append(part);
      break;
    }
    std::string_view line = part;
    if (!pending.empty()) {
      pending.append(part);
      // The line is now a view into `pending`, which therefore must not be cleared before `onLine`
      // has returned.
      line = pending;
    }
    if (std::optional<LineFailure> failure = onLine(line)) {
      // A line joined from several chunks is already in `pending`; one read in place is not and
      // has to be copied there if it is to be kept.
      if (!failure->linePending)
        pending.clear();
      else if (pending.empty())
        pending.assign(part);
      // The rest of the chunk after the failed line is not read, so a decoder cannot go on from
      // here with the next chunk as if nothing had been lost.
      return std::move(failure->error);
    }
    pending.clear();
    chunk.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Parses the line as text: itself when it is valid UTF-8, else with each invalid sequence replaced.
Decoded<Value> parseLine(std::string_view line) {
  return text::is_valid_utf8(line) ? parseDocument(line) : parseDocument(text::lossy_utf8(line));
}

}  // namespace

std::string encodeBuildAcceleratorObservationTargets(const std::vector<BuildAcceleratorObservationTarget>& targets) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& target : targets)
    list.push_back({{"target_id", target.targetID},
                    {"project_root", target.projectRoot},
                    {"application_name", target.applicationName},
                    {"ide_app_path", target.ideAppPath}});
  // The indent of -1 keeps the list on one line. With `replace`, invalid UTF-8 in a name or path
  // becomes U+FFFD, where the default handler would throw.
  return withEscapedSlashes(list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string describe(const BuildAcceleratorWatchError& error) {
  struct Describe {
    std::string operator()(const EngineCallError& e) const { return velmora::mac::describe(e); }
    std::string operator()(BuildAcceleratorObservationError e) const {
      return e == BuildAcceleratorObservationError::oversizedReport ? "oversizedReport" : "incompleteReport";
    }
    std::string operator()(const BuildAcceleratorPoolError& e) const {
      switch (e.kind) {
        case BuildAcceleratorPoolError::Kind::targetUnavailable:
          // The only kind whose text is shown; the others are described by name alone.
          return fmt::format("targetUnavailable(\"{}\")", e.text);
        case BuildAcceleratorPoolError::Kind::invalidSelection:
          return "invalidSelection";
        case BuildAcceleratorPoolError::Kind::invalidEnvelope:
          return "invalidEnvelope";
        case BuildAcceleratorPoolError::Kind::unexpectedExit:
          return "unexpectedExit";
      }
      // Reached only by a value outside the cases above.
      return "invalidEnvelope";
    }
  };
  return std::visit(Describe{}, error);
}

bool isCancellation(const BuildAcceleratorWatchError& error) {
  // A cancellation lies two levels deep: the watch error holds an engine call error, and that one
  // holds the CancellationError.
  const auto* call = std::get_if<EngineCallError>(&error);
  return call && std::holds_alternative<CancellationError>(*call);
}

std::expected<std::vector<BuildAcceleratorReport>, BuildAcceleratorWatchError> BuildAcceleratorObservationDecoder::append(
    std::string_view chunk) {
  std::vector<BuildAcceleratorReport> reports;
  const auto failure = splitLines(pending_, chunk, [&](std::string_view line) -> std::optional<LineFailure> {
    // An empty line is decoded like any other, and fails.
    auto report = text::is_valid_utf8(line) ? decodeBuildAcceleratorReport(line)
                                            : decodeBuildAcceleratorReport(text::lossy_utf8(line));
    // The line stays pending, which is the default of LineFailure.
    if (!report) return LineFailure{report.error()};
    reports.push_back(std::move(*report));
    return std::nullopt;
  });
  // Reports already read from this chunk are dropped with the error: two good lines followed by a
  // bad one give only the error.
  if (failure) return std::unexpected(*failure);
  return reports;
}

// Takes one line without its line feed and leaves the pending bytes alone. Text that is not JSON,
// or a field that does not decode, comes back as an engine call error; a document of the wrong
// shape comes back as an invalid envelope. Whether the values fit a target is left to append.
std::expected<BuildAcceleratorBatchObservation, BuildAcceleratorWatchError> BuildAcceleratorBatchDecoder::decodeLine(
    std::string_view line) const {
  auto document = parseLine(line);
  if (!document) return std::unexpected(EngineCallError(document.error()));
  if (!document->is_object()) return std::unexpected(envelope());
  // Unknown members are refused before the fields are decoded, so a line with an extra member is
  // an invalid envelope even if a required field is missing too.
  for (const auto& member : document->members())
    if (member.key != "schema_version" && member.key != "target_id" && member.key != "report" &&
        member.key != "error")
      return std::unexpected(envelope());
  auto observation = decodeObservation(*document);
  if (!observation) return std::unexpected(EngineCallError(observation.error()));
  return std::move(*observation);
}

std::expected<std::vector<BuildAcceleratorBatchObservation>, BuildAcceleratorWatchError>
BuildAcceleratorBatchDecoder::append(std::string_view chunk) {
  std::vector<BuildAcceleratorBatchObservation> observations;
  // Each line feed completes at most one observation, so the vector never has to grow.
  observations.reserve(static_cast<std::size_t>(std::ranges::count(chunk, '\n')));
  const auto failure = splitLines(pending_, chunk, [&](std::string_view line) -> std::optional<LineFailure> {
    auto observation = decodeLine(line);
    // Failures from decodeLine keep the line pending; those of the checks below clear it.
    if (!observation) return LineFailure{observation.error()};
    // A line read as JSON is no longer pending, whatever its envelope.
    const auto refused = [] { return LineFailure{envelope(), false}; };
    if (observation->schemaVersion != BuildAcceleratorBatchObservation::currentSchemaVersion) return refused();
    const auto target = std::ranges::find(targets_, observation->targetID, &BuildAcceleratorObservationTarget::targetID);
    // The two has_value results are equal when both are there or both are missing, so this lets
    // through only a line with exactly one of them.
    if (target == targets_.end() || observation->report.has_value() == observation->error.has_value())
      return refused();
    // A known target id is not enough: a report about another project root than the target's is
    // refused.
    if (observation->report && (observation->report->schemaVersion != BuildAcceleratorReport::currentSchemaVersion ||
                                observation->report->projectRoot != target->projectRoot))
      return refused();
    // An error has to say something and stay within the limit: 2048 bytes pass, 2049 do not.
    if (observation->error && (observation->error->empty() || observation->error->size() > kErrorTextLimit))
      return refused();
    observations.push_back(std::move(*observation));
    return std::nullopt;
  });
  if (failure) return std::unexpected(*failure);
  return observations;
}

void BuildAcceleratorObservationSink::append(std::string_view chunk) {
  // The decoder may still hold the failed line, and new bytes would be joined to it.
  if (failed_) return;
  auto reports = decoder_.append(chunk);
  if (!reports) {
    // Set before the receiver is called, so that a chunk appended from inside that call is already
    // ignored.
    failed_ = true;
    receive_(std::unexpected(reports.error()));
    return;
  }
  // The receiver runs inside append, on the caller's thread, and gets the reports in the order of
  // their lines.
  for (const auto& report : *reports) receive_(report);
}

std::expected<void, BuildAcceleratorWatchError> BuildAcceleratorObservationSink::finish() const {
  // A last line without its line feed was never decoded, so it counts as incomplete even if its
  // JSON is whole. An error already given to the receiver is not returned again from here.
  if (decoder_.hasPending()) return std::unexpected(BuildAcceleratorObservationError::incompleteReport);
  return {};
}

void BuildAcceleratorBatchSink::append(std::string_view chunk) {
  if (failure_) return;
  auto observations = decoder_.append(chunk);
  if (!observations) {
    // Kept, and not only passed on, because finish returns it later; the callback may be empty.
    failure_ = observations.error();
    if (onFailure_) onFailure_(*failure_);
    return;
  }
  for (const auto& observation : *observations) receive_(observation);
}

std::expected<void, BuildAcceleratorWatchError> BuildAcceleratorBatchSink::finish() const {
  // Comes first because a failed line can still be pending, and the real error would then be
  // reported as an incomplete report.
  if (failure_) return std::unexpected(*failure_);
  if (decoder_.hasPending()) return std::unexpected(BuildAcceleratorObservationError::incompleteReport);
  return {};
}

namespace BuildAcceleratorObserverClient {

std::vector<std::string> arguments(const std::string& projectRoot, const std::string& applicationName,
                                   const std::string& ideAppPath, std::int32_t parentProcessID) {
  // Each flag stands directly before its value, so additions have to keep these pairs together.
  return {"watch-build-accelerator", "--project-root",    projectRoot, "--application-name", applicationName,
          "--ide-app-path",          ideAppPath,          "--parent-pid", std::to_string(parentProcessID)};
}

std::expected<void, BuildAcceleratorWatchError> watch(const std::string& executableURL, const std::string& projectRoot,
                                                      const std::string& applicationName,
                                                      const std::string& ideAppPath, std::int32_t parentProcessID,
                                                      BuildAcceleratorWatchReceive receive,
                                                      std::stop_token cancellation) {
  BuildAcceleratorObservationSink sink(std::move(receive));
  EngineCommandRunner runner;
  EngineStreamingRunRequest request;
  request.executableURL = executableURL;
  request.arguments = arguments(projectRoot, applicationName, ideAppPath, parentProcessID);
  request.timeoutSeconds = watchTimeoutSeconds;
  request.stderrCaptureLimit = watchStderrCaptureLimit;
  request.terminationGraceSeconds = watchTerminationGraceSeconds;
  // The callback refers to the local sink, so it must not run after this function has returned.
  request.stdoutChunk = [&sink](std::string_view chunk) { sink.append(chunk); };
  const auto ran = runner.runStreaming(request, std::move(cancellation));
  // A failed run is reported before the sink is asked, since a process that was stopped may well
  // have been cut off in the middle of a line.
  if (!ran) return std::unexpected(ran.error());
  return sink.finish();
}

}  // namespace BuildAcceleratorObserverClient

}  // namespace velmora::mac
