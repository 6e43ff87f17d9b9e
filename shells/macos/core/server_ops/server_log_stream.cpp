/*
 * Follows the log of one server by running an engine command and turning its output into events.
 * ServerLogViewerTarget names the project and application, the selector picks the matching process
 * from a scan, and the stream client builds the command for it. Output chunks go through the
 * decoder's append, which cuts them into newline-ended frames and decodes each into an event or a
 * failure, and the results go to the receiver in batches. Once the run has returned, finish must
 * be called to decode a last frame without a newline.
 */
#include "server_ops/server_log_stream.hpp"

#include <array>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;
using Failure = ServerLogStreamDecodeFailure;

// rawValue indexes this table with the enum's numeric value, so the order here must follow the
// order of the enumerators.
constexpr std::array<std::string_view, 4> kFailureMessages{
    "The log stream emitted an oversized event.", "The log stream emitted invalid JSON.",
    "The log stream schema is not supported.", "The log stream emitted an invalid event."};

// The fields of all event kinds together. Which of the optional ones an event needs is decided in
// decodeFrame, not while the record is read.
struct Frame {
  std::string schemaVersion;
  std::string event;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> applicationName;
  std::optional<std::string> sourceLabel;
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> line;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

// The table is a function static, built on the first call and reused for every later frame.
Decoded<Frame> decodeFrameRecord(const Value& value) {
  using R = Frame;
  static const auto kTable = decoding::table<R>(
      "ServerLogStreamFrame", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("event", &R::event, string), decoding::optional("pid", &R::pid, integer<std::uint32_t>),
      decoding::optional("application_name", &R::applicationName, string),
      decoding::optional("source_label", &R::sourceLabel, string),
      decoding::optional("sequence", &R::sequence, integer<std::uint64_t>),
      decoding::optional("line", &R::line, string), decoding::optional("reason", &R::reason, string),
      decoding::optional("message", &R::message, string));
  return kTable.decode(value);
}

// An empty text counts as missing, so an event that needs the field is refused.
bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// The engine writes each line event in one fixed form (its keys in this order, the text escaped
// only with the short escapes and "\u00XX" for other control characters). A burst carries
// thousands of them a batch, so that form is read directly; anything else, or anything the direct
// reading does not accept, takes the full decoder, which gives the same event or the failure.
std::optional<ServerLogStreamEvent> decodeLineFrameDirectly(std::string_view frame) {
  static constexpr std::string_view prefix = R"({"event":"line","schema_version":"server_log_stream.v1","sequence":)";
  static constexpr std::string_view lineKey = R"(,"line":")";
  // The two parts cannot overlap, as the prefix ends in a colon and the ending starts with a
  // quote; removing both stays within the frame.
  if (!frame.starts_with(prefix) || !frame.ends_with("\"}")) return std::nullopt;
  frame.remove_prefix(prefix.size());
  frame.remove_suffix(2);
  std::uint64_t sequence = 0;
  std::size_t digits = 0;
  while (digits < frame.size() && frame[digits] >= '0' && frame[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(frame[digits] - '0');
    // Tests before multiplying whether the next digit still fits. After 1844674407370955161 a 5
    // gives the 64-bit maximum and is taken, while a 6 is refused.
    if (sequence > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    sequence = sequence * 10 + digit;
    ++digits;
  }
  // JSON allows no leading zeros: "0" is read here, "07" is left to the full decoder.
  if (digits == 0 || (digits > 1 && frame[0] == '0')) return std::nullopt;
  frame.remove_prefix(digits);
  if (!frame.starts_with(lineKey)) return std::nullopt;
  frame.remove_prefix(lineKey.size());
  std::string text;
  // Unescaping never makes the text longer, so this one reservation is enough.
  text.reserve(frame.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // The plain run up to the next escape is copied whole.
    std::size_t plain = i;
    while (plain < frame.size() && frame[plain] != '\\' && frame[plain] != '"' &&
           static_cast<unsigned char>(frame[plain]) >= 0x20)
      ++plain;
    text.append(frame.data() + i, plain - i);
    i = plain;
    if (i == frame.size()) break;
    // The run stopped at a bare quote or a raw control character. A quote here means the line text
    // ended early, as when another field follows it, so the frame is not in the fixed form.
    if (frame[i] != '\\') return std::nullopt;
    // A backslash at the very end means that the quote taken for the closing one was itself
    // escaped.
    if (++i >= frame.size()) return std::nullopt;
    switch (frame[i]) {
      case '"':
        text += '"';
        break;
      case '\\':
        text += '\\';
        break;
      case '/':
        text += '/';
        break;
      case 'b':
        text += '\b';
        break;
      case 'f':
        text += '\f';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'u': {
        // Only the control characters' form; every other escape takes the full decoder.
        if (i + 4 >= frame.size() || frame[i + 1] != '0' || frame[i + 2] != '0') return std::nullopt;
        const int high = hex(frame[i + 3]), low = hex(frame[i + 4]);
        // The first digit may be 0 or 1, which keeps to values below 0x20: "001b" gives 1 * 16 +
        // 11 = 27, while "0041" goes to the full decoder.
        if (high < 0 || low < 0 || high > 1) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Bytes from 0x80 up were copied unchecked above, so the finished text is validated once here.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return ServerLogStreamEvent{ServerLogStreamEvent::Line{sequence, std::move(text)}};
}

// None means a blank line, which is skipped without an event or a failure. One trailing carriage
// return is dropped, so CRLF endings work too.
std::optional<ServerLogStreamDecodeResult> decodeFrame(std::string_view frame) {
  if (frame.ends_with('\r')) frame.remove_suffix(1);
  if (frame.empty()) return std::nullopt;
  if (auto line = decodeLineFrameDirectly(frame)) return std::move(*line);
  auto decoded = decodeDocument(frame, decodeFrameRecord);
  // Whatever the parser or the record decoder rejects ends up as invalidJSON, including text that
  // is JSON but does not fit the record.
  if (!decoded) return Failure::invalidJSON;
  Frame& f = *decoded;
  // Comes before the event checks, so a frame of another schema is reported as unsupported even if
  // its event name is unknown here.
  if (f.schemaVersion != ServerLogNDJSONDecoder::schemaVersion) return Failure::unsupportedSchema;
  using E = ServerLogStreamEvent;
  if (f.event == "opened" && f.pid && filled(f.applicationName) && filled(f.sourceLabel)) {
    return E{E::Opened{*f.pid, std::move(*f.applicationName), std::move(*f.sourceLabel)}};
  }
  // Tests presence only, because a log line may be empty; the other events need filled texts.
  if (f.event == "line" && f.sequence && f.line) return E{E::Line{*f.sequence, std::move(*f.line)}};
  if (f.event == "ended" && filled(f.reason)) return E{E::Ended{std::move(*f.reason)}};
  if (f.event == "error" && filled(f.message)) return E{E::Error{std::move(*f.message)}};
  // Reached for an unknown event name and for a known one that lacks a field it needs.
  return Failure::invalidEvent;
}

}  // namespace

std::string_view rawValue(ServerLogStreamDecodeFailure failure) {
  return kFailureMessages[static_cast<std::size_t>(failure)];
}

std::vector<ServerLogStreamDecodeResult> ServerLogNDJSONDecoder::append(std::string_view chunk) {
  std::vector<ServerLogStreamDecodeResult> results;
  if (chunk.empty()) return results;
  // While the rest of an oversized frame is being skipped, chunks without a newline are not
  // stored, so the buffer does not grow with it.
  if (isDiscardingOversizedFrame_ && chunk.find('\n') == std::string_view::npos) return results;
  pending_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = pending_.find('\n', start);
    if (feed == std::string::npos) {
      // Reports an oversized frame as soon as its unfinished part passes the limit, then drops
      // that part. The flag makes sure that one long frame gives one failure, however many chunks
      // it spans.
      if (pending_.size() - start > maximumFrameBytes_ && !isDiscardingOversizedFrame_) {
        start = pending_.size();
        isDiscardingOversizedFrame_ = true;
        results.emplace_back(Failure::oversizedFrame);
      }
      break;
    }
    const std::string_view frame(pending_.data() + start, feed - start);
    start = feed + 1;
    // This newline ends the oversized frame already reported. What precedes it is a leftover, and
    // normal decoding resumes after it.
    if (isDiscardingOversizedFrame_) {
      isDiscardingOversizedFrame_ = false;
      continue;
    }
    if (frame.size() > maximumFrameBytes_) {
      results.emplace_back(Failure::oversizedFrame);
    } else if (auto result = decodeFrame(frame)) {
      results.push_back(std::move(*result));
    }
  }
  // Erases once, after the loop, because frame is a view into pending_ and start counts from its
  // beginning. An unfinished frame stays for the next chunk.
  pending_.erase(0, start);
  return results;
}

std::vector<ServerLogStreamDecodeResult> ServerLogNDJSONDecoder::finish() {
  std::vector<ServerLogStreamDecodeResult> results;
  if (!isDiscardingOversizedFrame_ && !pending_.empty()) {
    if (pending_.size() > maximumFrameBytes_) {
      results.emplace_back(Failure::oversizedFrame);
    } else if (auto result = decodeFrame(pending_)) {
      results.push_back(std::move(*result));
    }
  }
  // Leaves the decoder as new, so the next append starts a fresh frame.
  pending_.clear();
  isDiscardingOversizedFrame_ = false;
  return results;
}

// The target.

std::optional<ServerLogViewerTarget> ServerLogViewerTarget::make(std::string_view projectRoot,
                                                                 std::string_view applicationName,
                                                                 std::string_view projectName) {
  ServerLogViewerTarget target;
  target.projectRoot_ = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  target.applicationName_ = std::string(text::trim(applicationName));
  target.projectName_ = std::string(text::trim(projectName));
  // Checked after normalizing and trimming, so an application name of spaces alone is refused. The
  // project name may be empty; displayTitle then falls back.
  if (target.projectRoot_.empty() || target.applicationName_.empty()) return std::nullopt;
  return target;
}

std::string ServerLogViewerTarget::displayTitle() const {
  if (!projectName_.empty()) return projectName_;
  // "/work/shop" gives "shop". Without a slash rfind gives npos, and adding 1 wraps to 0, so the
  // whole root is used; with nothing after the last slash the application name is shown.
  const std::string_view root(projectRoot_);
  const std::string_view component = text::trim(root.substr(root.rfind('/') + 1));
  return component.empty() ? applicationName_ : std::string(component);
}

std::string ServerLogViewerTarget::encode() const {
  // ordered_json keeps the order of insertion, so equal targets encode to equal text.
  nlohmann::ordered_json out;
  out["projectRoot"] = projectRoot_;
  out["applicationName"] = applicationName_;
  out["projectName"] = projectName_;
  return out.dump();
}

Decoded<ServerLogViewerTarget> ServerLogViewerTarget::decode(const json::Value& value) {
  const auto k = TRY(Keyed::open(value, "ServerLogViewerTarget"));
  const std::string root = TRY(k.required("projectRoot", string));
  const std::string application = TRY(k.required("applicationName", string));
  const std::string name = TRY(k.orDefault("projectName", string, std::string()));
  // Goes through make, so a stored target is normalized again and meets the same rules as a new
  // one. A missing projectName is read as empty.
  if (auto target = make(root, application, name)) return std::move(*target);
  return std::unexpected(DecodingError{"projectRoot: A server log target requires a project root and Application."});
}

// Choosing the process.

ServerLogProcessSelection ServerLogProcessSelector::select(const ServerLogViewerTarget& target,
                                                           const std::optional<ProcessScanSnapshot>& snapshot) {
  using S = ServerLogProcessSelection;
  if (!snapshot) return {S::Waiting{}};
  std::vector<const ProcessScanEntry*> candidates;
  for (const auto& p : snapshot->processes) {
    if (!p.kind.isServer() || p.confidence != ProcessScanConfidence::high || !p.projectHint) continue;
    // Both sides are normalized, as projectRoot() was in make, so two spellings of a path that
    // normalize alike match.
    if (OverviewProcessGrouping::normalizedProjectPath(*p.projectHint) != target.projectRoot()) continue;
    if (p.applicationName() != target.applicationName()) continue;
    // Points into the snapshot, which is not changed while the choice is made.
    candidates.push_back(&p);
  }
  const auto count = static_cast<std::int64_t>(candidates.size());
  if (candidates.empty()) return {S::Waiting{}};
  const ProcessScanEntry* chosen = candidates.front();
  if (candidates.size() > 1) {
    std::vector<const ProcessScanEntry*> owners;
    for (const auto* p : candidates) {
      if (p->hasEvidence("ui_port_owner")) owners.push_back(p);
    }
    // Among several candidates exactly one must own the UI port. Three candidates with no owner or
    // with two give Ambiguous with a count of 3, the candidates and not the owners.
    if (owners.size() != 1) return {S::Ambiguous{count}};
    chosen = owners.front();
  }
  // Even a sole candidate is refused without an instance id, since the stream command has to pass
  // one along with the pid.
  if (!chosen->processInstanceID()) return {S::Unverifiable{count}};
  return {S::Matched{*chosen}};
}

bool ServerLogAccessPolicy::allowsStreaming(bool localWorkspaceMode, const AccountAuthState& state) {
  return localWorkspaceMode || state.isAuthenticated();
}

bool ServerLogViewerControlPolicy::isAvailable(bool isServerStarting, bool hasMatchedServer) {
  return isServerStarting || hasMatchedServer;
}

// The stream.

std::vector<std::string> ServerLogStreamClient::arguments(const ServerLogViewerTarget& target, std::uint32_t serverPID,
                                                          const std::string& processInstanceID,
                                                          std::int32_t parentProcessID) {
  // Each value follows its flag as a separate argument, so spaces in a path or name need no
  // quoting in this list.
  return {"stream-server-log",      "--project-root", target.projectRoot(),           "--application-name",
          target.applicationName(), "--server-pid",   std::to_string(serverPID),      "--process-instance-id",
          processInstanceID,        "--parent-pid",   std::to_string(parentProcessID)};
}

EngineResult<EngineStreamingCommandResult> ServerLogStreamClient::stream(
    const std::string& executableURL, const ServerLogViewerTarget& target, std::uint32_t serverPID,
    const std::string& processInstanceID, std::int32_t parentProcessID, const Receive& receive,
    std::stop_token cancellation) {
  // The sink: one decoder, used from the run's reading thread and then for the final flush.
  std::mutex sink;
  ServerLogNDJSONDecoder decoder;
  EngineStreamingRunRequest request;
  request.executableURL = executableURL;
  request.arguments = arguments(target, serverPID, processInstanceID, parentProcessID);
  // Seven days in seconds, as a log may be followed for a long time.
  request.timeoutSeconds = 604'800;
  request.stderrCaptureLimit = 16'384;
  request.terminationGraceSeconds = 0;
  // Refers to locals of this call, so it must not run after stream returns. The receiver is called
  // with the lock held, which keeps batches in order but makes a slow receiver hold up the next
  // chunk.
  request.stdoutChunk = [&](std::string_view chunk) {
    std::lock_guard guard(sink);
    auto results = decoder.append(chunk);
    // A chunk that completes no frame gives an empty batch, which is not passed on.
    if (!results.empty() && receive) receive(std::move(results));
  };
  auto result = runner_->runStreaming(request, cancellation);
  std::lock_guard guard(sink);
  // Runs whether the command succeeded or failed, so a last frame without a newline reaches the
  // receiver before the caller gets the result.
  auto last = decoder.finish();
  if (!last.empty() && receive) receive(std::move(last));
  return result;
}

}  // namespace velmora::mac
