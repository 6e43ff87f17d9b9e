#pragma once
// What one server-log window shows: it follows the window's target through the process scans,
// streams the exact server process instance it selects, keeps the streamed lines in a private
// transcript, checks that the stream belongs to that instance and arrives in order, and says why it
// is not connected. Lives on the main actor; the engine run and the transcript writes happen on
// worker threads, and every late result is dropped by its generation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_client/process_scan_records.hpp"
#include "runner/engine_command.hpp"
#include "server_ops/server_log_search.hpp"
#include "server_ops/server_log_stream.hpp"
#include "server_ops/server_log_transcript.hpp"
#include "support/main_actor.hpp"
#include "support/main_task.hpp"

namespace velmora::mac {

struct ServerLogProcessInstance {
  std::uint32_t pid = 0;
  std::string processInstanceID;
  bool operator==(const ServerLogProcessInstance&) const = default;
};

struct ServerLogViewerStatus {
  struct Unverifiable {
    std::int64_t matchCount = 0;
    bool operator==(const Unverifiable&) const = default;
  };
  struct Ambiguous {
    std::int64_t matchCount = 0;
    bool operator==(const Ambiguous&) const = default;
  };
  struct Connecting {
    std::uint32_t pid = 0;
    bool operator==(const Connecting&) const = default;
  };
  struct Streaming {
    std::uint32_t pid = 0;
    bool operator==(const Streaming&) const = default;
  };
  struct Ended {
    std::uint32_t pid = 0;
    std::string reason;
    bool operator==(const Ended&) const = default;
  };
  struct Failed {
    std::optional<std::uint32_t> pid;
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  std::variant<Unverifiable, Ambiguous, Connecting, Streaming, Ended, Failed, Waiting> value = Waiting{};
  bool operator==(const ServerLogViewerStatus&) const = default;

  // The banner's explanation; none for connecting, streaming and waiting.
  std::optional<std::string> detailMessage() const;
};

struct ServerLogViewerDependencies {
  MainActor* actor = nullptr;
  std::shared_ptr<ServerLogStreamClient> client;
  std::shared_ptr<const TextMeasurer> measurer;
  // The engine executable, looked up anew for every stream.
  std::function<std::expected<std::string, EngineCommandError>()> resolveEngine;
  std::int32_t parentProcessID = 0;  // the app's own pid; 0 takes the current process's
};

class ServerLogViewerViewModel : public std::enable_shared_from_this<ServerLogViewerViewModel> {
 public:
  // The transcript is made at once (absent when that fails); nothing streams yet.
  static std::shared_ptr<ServerLogViewerViewModel> make(ServerLogViewerTarget target,
                                                        ServerLogViewerDependencies dependencies);
  ~ServerLogViewerViewModel();
  ServerLogViewerViewModel(const ServerLogViewerViewModel&) = delete;
  ServerLogViewerViewModel& operator=(const ServerLogViewerViewModel&) = delete;

  // Runs after every change of a published field.
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  void update(const std::optional<ProcessScanSnapshot>& snapshot);
  // Lets the last streamed instance be streamed again.
  void retry(const std::optional<ProcessScanSnapshot>& snapshot);
  void close();

  // The stream's receiver hands each batch here, on the main actor; `done` runs once the batch
  // was handled or dropped.
  void receiveBatch(std::vector<ServerLogStreamDecodeResult> batch, const ServerLogProcessInstance& instance,
                    std::uint64_t generation, std::function<void()> done);

  const ServerLogViewerStatus& status() const { return status_; }
  // The find bar.
  void presentFind();
  void setFindQuery(std::string query);
  void toggleFindMode();
  void toggleFindCaseSensitivity();
  // 1 steps to the next match, -1 to the previous one; both wrap around.
  void selectFindMatch(int offset);
  void dismissFind();
  void requestFindRefresh(bool configurationChanged, bool resetSelection);
  bool hasActiveFindQuery() const { return isFindPresented_ && !findQuery_.empty(); }
  bool canNavigateFindMatches() const { return !searchResult_.error && !searchResult_.occurrences.empty(); }
  std::string findResultLabel() const;
  std::string findResultHelp() const;

  bool isFindPresented() const { return isFindPresented_; }
  const std::string& findQuery() const { return findQuery_; }
  ServerLogSearchMode findMode() const { return findMode_; }
  bool isFindCaseSensitive() const { return isFindCaseSensitive_; }
  const ServerLogSearchResult& searchResult() const { return searchResult_; }
  const std::optional<ServerLogSearchOccurrence>& selectedFindMatch() const { return selectedFindMatch_; }
  bool isFindUpdating() const { return isFindUpdating_; }
  std::uint64_t findNavigationRevision() const { return findNavigationRevision_; }

  static constexpr std::chrono::milliseconds findDebounce{80};

  const std::optional<ServerLogTranscriptSnapshot>& transcriptSnapshot() const { return transcriptSnapshot_; }
  std::optional<std::uint32_t> displayedPID() const { return displayedPID_; }
  const std::optional<std::string>& sourceLabel() const { return sourceLabel_; }
  const ServerLogViewerTarget& target() const { return target_; }
  const std::shared_ptr<ServerLogTranscript>& transcript() const { return transcript_; }
  const std::optional<ServerLogProcessInstance>& activeInstance() const { return activeInstance_; }
  std::uint64_t generation() const { return generation_; }
  bool isClosed() const { return isClosed_; }
  std::uint64_t findConfigurationRevision() const { return findConfigurationRevision_; }
  std::uint64_t findBufferRevision() const { return findBufferRevision_; }

  // The text a failed stream shows for an error of its run.
  static std::string displayError(const EngineCallError& error);
  // The text of an ended event's reason code.
  static std::string endedReasonText(std::string_view reasonCode);

 private:
  struct BatchWalk;

  ServerLogViewerViewModel(ServerLogViewerTarget target, ServerLogViewerDependencies dependencies);
  void makeTranscript();
  void startStream(const ServerLogProcessInstance& instance);
  void resetFindForNewBuffer();
  void abandonFindTask();
  void startFindTask();
  void runFindSearch(std::uint64_t taskGeneration);
  void applyFindResult(ServerLogSearchResult result, bool selectFirst);
  struct FindRevisions {
    std::uint64_t configuration = 0;
    std::uint64_t buffer = 0;
  };
  void finishFindTask(std::uint64_t taskGeneration, std::optional<FindRevisions> revisions);
  void continueWalk(std::shared_ptr<BatchWalk> walk);
  void flush(std::shared_ptr<BatchWalk> walk);
  void finishAppend(std::shared_ptr<BatchWalk> walk, TranscriptResult<ServerLogTranscriptSnapshot> result,
                    bool cancelled);
  void decide(ServerLogViewerStatus status);
  void complete(const ServerLogProcessInstance& instance, std::uint64_t generation,
                std::optional<EngineCallError> error);
  void cancelStreamTasks();
  void cancelCurrentStreamTask();
  void changed();

  ServerLogViewerStatus status_;
  std::optional<ServerLogTranscriptSnapshot> transcriptSnapshot_;
  std::optional<std::uint32_t> displayedPID_;
  std::optional<std::string> sourceLabel_;
  bool isFindPresented_ = false;
  std::string findQuery_;
  ServerLogSearchMode findMode_ = ServerLogSearchMode::literal;
  bool isFindCaseSensitive_ = false;
  ServerLogSearchResult searchResult_;
  std::optional<ServerLogSearchOccurrence> selectedFindMatch_;
  bool isFindUpdating_ = false;
  std::uint64_t findNavigationRevision_ = 0;
  ServerLogViewerTarget target_;
  ServerLogViewerDependencies dependencies_;
  std::shared_ptr<ServerLogTranscript> transcript_;
  // Keyed by the generation each was started under; one runs, cancelled ones finish.
  std::map<std::uint64_t, std::unique_ptr<MainTask>> streamTasks_;
  std::unique_ptr<MainTask> appendTask_;
  std::vector<std::unique_ptr<MainTask>> retiredAppendTasks_;
  // The scheduled or running search: its debounce timer, then its worker.
  struct FindTask {
    TimerHandle debounce;
    std::unique_ptr<MainTask> search;
  };
  std::optional<FindTask> findTask_;
  std::vector<std::unique_ptr<MainTask>> retiredFindTasks_;
  std::uint64_t findTaskGeneration_ = 0;
  bool selectFirstOnNextFindResult_ = false;
  std::uint64_t findConfigurationRevision_ = 0;
  std::uint64_t findBufferRevision_ = 0;
  std::optional<ServerLogProcessInstance> activeInstance_;
  std::optional<std::string> suppressedCompletedInstanceID_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint32_t> openedPID_;
  bool terminalEventReceived_ = false;
  bool isClosed_ = false;
  std::function<void()> observer_;
};

}  // namespace velmora::mac
