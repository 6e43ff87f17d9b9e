#pragma once
// A server's live console through the engine's `stream-server-log`: one long-lived engine run
// whose standard output is a stream of JSON frames ("server_log_stream.v1"), decoded chunk by
// chunk into events or decode failures; the window's target; the choice of the one server process
// a window streams from the latest scan; and the two small policies around the window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/account_auth_state.hpp"
#include "engine_client/process_scan_records.hpp"
#include "runner/engine_command_runner.hpp"

namespace velmora::mac {

struct ServerLogLine {
  std::uint64_t sequence = 0;
  std::string text;
  std::uint64_t id() const { return sequence; }
  bool operator==(const ServerLogLine&) const = default;
};

struct ServerLogStreamEvent {
  struct Opened {
    std::uint32_t pid = 0;
    std::string applicationName;
    std::string sourceLabel;
    bool operator==(const Opened&) const = default;
  };
  struct Line {
    std::uint64_t sequence = 0;
    std::string line;
    bool operator==(const Line&) const = default;
  };
  struct Ended {
    std::string reason;
    bool operator==(const Ended&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Opened, Line, Ended, Error> value;
  bool operator==(const ServerLogStreamEvent&) const = default;
};

enum class ServerLogStreamDecodeFailure { oversizedFrame, invalidJSON, unsupportedSchema, invalidEvent };
// The user-facing message.
std::string_view rawValue(ServerLogStreamDecodeFailure failure);

using ServerLogStreamDecodeResult = std::variant<ServerLogStreamEvent, ServerLogStreamDecodeFailure>;

// Frames are lines of one JSON object; a carriage return before the line feed is removed, empty
// lines are skipped, and a frame longer than the limit is reported once and skipped.
class ServerLogNDJSONDecoder {
 public:
  inline static const std::string schemaVersion = "server_log_stream.v1";
  static constexpr std::size_t defaultMaximumFrameBytes = 2'097'152;

  explicit ServerLogNDJSONDecoder(std::size_t maximumFrameBytes = defaultMaximumFrameBytes)
      : maximumFrameBytes_(std::max<std::size_t>(maximumFrameBytes, 1)) {}

  // The results of every frame this chunk completes, in stream order.
  std::vector<ServerLogStreamDecodeResult> append(std::string_view chunk);
  // After the output ended: a last frame without a line feed. Resets the decoder.
  std::vector<ServerLogStreamDecodeResult> finish();

 private:
  std::size_t maximumFrameBytes_;
  std::string pending_;
  bool isDiscardingOversizedFrame_ = false;
};

// Which project and Application a log window follows. Equal when root and Application are.
class ServerLogViewerTarget {
 public:
  // None for a root that normalizes to nothing or a blank Application.
  static std::optional<ServerLogViewerTarget> make(std::string_view projectRoot, std::string_view applicationName,
                                                   std::string_view projectName);
  const std::string& projectRoot() const { return projectRoot_; }
  const std::string& applicationName() const { return applicationName_; }
  const std::string& projectName() const { return projectName_; }
  std::string id() const { return projectRoot_ + '\0' + applicationName_; }
  // The project name, else the root's last component, else the Application.
  std::string displayTitle() const;
  bool operator==(const ServerLogViewerTarget& other) const {
    return projectRoot_ == other.projectRoot_ && applicationName_ == other.applicationName_;
  }

  // {"projectRoot", "applicationName", "projectName"}.
  std::string encode() const;
  static Decoded<ServerLogViewerTarget> decode(const json::Value& value);

 private:
  std::string projectRoot_, applicationName_, projectName_;
};

struct ServerLogProcessSelection {
  struct Matched {
    ProcessScanEntry entry;
    bool operator==(const Matched&) const = default;
  };
  struct Unverifiable {
    std::int64_t matchCount = 0;
    bool operator==(const Unverifiable&) const = default;
  };
  struct Ambiguous {
    std::int64_t matchCount = 0;
    bool operator==(const Ambiguous&) const = default;
  };
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  std::variant<Matched, Unverifiable, Ambiguous, Waiting> value;
  bool operator==(const ServerLogProcessSelection&) const = default;
};

namespace ServerLogProcessSelector {
ServerLogProcessSelection select(const ServerLogViewerTarget& target,
                                 const std::optional<ProcessScanSnapshot>& snapshot);
}  // namespace ServerLogProcessSelector

namespace ServerLogAccessPolicy {
// A signed-in account may stream; so may the local workspace, which runs without an account.
bool allowsStreaming(bool localWorkspaceMode, const AccountAuthState& state);
}  // namespace ServerLogAccessPolicy

namespace ServerLogViewerControlPolicy {
bool isAvailable(bool isServerStarting, bool hasMatchedServer);
}  // namespace ServerLogViewerControlPolicy

class ServerLogStreamClient {
 public:
  explicit ServerLogStreamClient(std::shared_ptr<EngineCommandRunner> runner) : runner_(std::move(runner)) {}

  static std::vector<std::string> arguments(const ServerLogViewerTarget& target, std::uint32_t serverPID,
                                            const std::string& processInstanceID, std::int32_t parentProcessID);

  // Called once per non-empty batch, in stream order, on the run's reading thread; a slow receiver
  // holds back further reading of the engine's output.
  using Receive = std::function<void(std::vector<ServerLogStreamDecodeResult>)>;

  // Runs one stream to its end; the decoder is flushed (and its last results delivered) before
  // the runner's result or error is returned. The engine checks that `parentProcessID` (the app)
  // is its parent.
  EngineResult<EngineStreamingCommandResult> stream(const std::string& executableURL,
                                                    const ServerLogViewerTarget& target, std::uint32_t serverPID,
                                                    const std::string& processInstanceID, std::int32_t parentProcessID,
                                                    const Receive& receive, std::stop_token cancellation = {});

 private:
  std::shared_ptr<EngineCommandRunner> runner_;
};

}  // namespace velmora::mac
