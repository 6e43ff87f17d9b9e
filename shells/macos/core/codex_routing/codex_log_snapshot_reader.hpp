#pragma once
// Turns the log files of one running Codex desktop process into the records of
// codex_log_window_snapshot.hpp: a full read into a window snapshot with a checkpoint, the changes
// appended since a checkpoint, the recent owner syncs, and the focused window. Synchronous: every
// operation blocks on file input, so the window router calls it from its routing tasks.
//
// The files: under the logs root, one folder per UTC day ("YYYY/MM/DD"), of which today and the two
// days before are listed (at most 512 entries each); a process's files are named
// "codex-desktop-…-<pid>-t0-….log"; at most the 16 most recently modified are kept. Every read is
// bounded twice, by its own byte limit and by the request's shared `CodexLogReadBudget`, which
// also remembers each process's file list so later polls need not list the folders again.
//
// A read either answers from complete lines of files that ended on a line boundary, or fails: the
// router takes any failure as the absence of proof. An incremental read refuses with
// `incompatibleCheckpoint` whenever a file of the checkpoint was replaced, truncated, rewritten in
// place or is no longer listed, so the router starts over with a full read. A failure never comes
// with a partial result; bytes already charged to the budget stay charged.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

// The byte allowance all log reads of one routing request share, and the file lists found per
// process. One request uses it from one thread at a time; it has no lock.
class CodexLogReadBudget {
 public:
  // A negative allowance counts as 0.
  explicit CodexLogReadBudget(std::int64_t maximumBytes) : remainingBytes(maximumBytes < 0 ? 0 : maximumBytes) {}
  // Bytes reads may still consume; never below 0.
  std::int64_t remainingBytes;

 private:
  friend struct CodexLogWindowSnapshotReader;
  std::map<std::string, std::vector<std::string>> cachedLogURLsByKey_;
};

struct CodexLogWindowSnapshotReadError {
  enum class Kind {
    // The file changed under the reader or does not end on a line boundary (`fileURL` names it).
    fileChangedDuringRead,
    // A byte limit or the shared budget does not allow the read.
    readBudgetExceeded,
    // The checkpoint cannot be continued.
    incompatibleCheckpoint,
    // Opening or reading the file failed (`fileURL`, `systemError`); a file that is not a regular
    // file counts here too.
    systemError,
  };
  Kind kind;
  std::string fileURL;
  int systemError = 0;
  bool operator==(const CodexLogWindowSnapshotReadError&) const = default;
};

template <class T>
using CodexLogReadResult = std::expected<T, CodexLogWindowSnapshotReadError>;

struct CodexLogWindowSnapshotReader {
  static constexpr std::int64_t maximumReadBytes = 12'582'912;           // a full read, offered to callers
  static constexpr std::int64_t maximumFreshTailBytes = 786'432;         // where the snapshot's focus is sought
  static constexpr std::int64_t maximumPassiveFocusTailBytes = 262'144;  // mostRecentlyFocused…
  static constexpr std::int64_t maximumFocusTailBytes = 32'768;          // recentlyFocused…
  static constexpr std::int64_t maximumRouteTailBytes = 131'072;         // recentOwnerSyncs
  static constexpr std::int64_t maximumIncrementalReadBytes = 262'144;   // readChanges, offered to callers

  // "$HOME/Library/Logs/com.openai.codex", computed once per process.
  static const std::string& defaultLogsRootURL();

  // The process's logs as a snapshot, with the checkpoint `readChanges` continues from. Reads at
  // most `maximumBytes` from the newest files' ends; with `minimumOwnerSyncTimestamp` only files
  // modified since then, and only records from then on, count. A process id below 1 answers the
  // empty snapshot without touching the file system. With `refreshLogCandidates` false the file
  // list cached in the budget is reused.
  static CodexLogReadResult<CodexLogWindowSnapshotReadResult> readWithCheckpoint(
      std::int32_t processID, CodexDate now, const std::string& logsRootURL, CodexLogReadBudget* readBudget,
      bool refreshLogCandidates, std::int64_t maximumBytes, std::optional<CodexDate> minimumOwnerSyncTimestamp);
  static CodexLogReadResult<CodexLogWindowSnapshot> read(std::int32_t processID, CodexDate now,
                                                         const std::string& logsRootURL, CodexLogReadBudget* readBudget,
                                                         bool refreshLogCandidates, std::int64_t maximumBytes,
                                                         std::optional<CodexDate> minimumOwnerSyncTimestamp);
  // The records of the bytes appended since `since` (at most `maximumBytes` in all, else nothing is
  // read), ranked among themselves, and the checkpoint to use next. Lists the folders afresh.
  static CodexLogReadResult<CodexLogWindowSnapshotDelta> readChanges(std::int32_t processID,
                                                                     const CodexLogWindowReadCheckpoint& since,
                                                                     CodexDate now, const std::string& logsRootURL,
                                                                     CodexLogReadBudget* readBudget,
                                                                     std::int64_t maximumBytes);
  // The newest owner sync of each window in the last 128 KiB of the process's logs, not before
  // `notBefore`, most recent first.
  static CodexLogReadResult<std::vector<CodexLogWindowSnapshot::OwnerSync>> recentOwnerSyncs(
      std::int32_t processID, CodexDate notBefore, CodexDate now, const std::string& logsRootURL,
      CodexLogReadBudget* readBudget);
  // In the last 32 KiB: the one window whose newest focus line (not before `notBefore`) says it
  // is focused; none when no window or several are.
  static CodexLogReadResult<std::optional<std::int64_t>> recentlyFocusedPrimaryRendererWindowID(
      std::int32_t processID, CodexDate notBefore, CodexDate now, const std::string& logsRootURL,
      CodexLogReadBudget* readBudget, bool refreshLogCandidates);
  // In the last 256 KiB: the window of the newest focus line that says focused.
  static CodexLogReadResult<std::optional<std::int64_t>> mostRecentlyFocusedPrimaryRendererWindowID(
      std::int32_t processID, CodexDate notBefore, CodexDate now, const std::string& logsRootURL,
      CodexLogReadBudget* readBudget, bool refreshLogCandidates);

 private:
  struct LogCandidate {
    std::string url;
    std::int64_t fileSize = 0;
    CodexDate modifiedAt;
  };
  struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  static std::vector<std::string> utcDayDirectoryURLs(CodexDate now, const std::string& logsRootURL);
  static std::vector<LogCandidate> logCandidates(std::int32_t processID, CodexDate now,
                                                 const std::string& logsRootURL, CodexLogReadBudget* readBudget,
                                                 bool useCachedURLs);
  static std::vector<LogCandidate> refreshedCandidates(const std::vector<std::string>& urls);
  static CodexLogReadResult<std::string> readRange(const LogCandidate& candidate, ByteRange range,
                                                   CodexLogReadBudget* readBudget);
  // The same into `bytes` (its storage reused from range to range).
  static CodexLogReadResult<void> readRangeInto(const LogCandidate& candidate, ByteRange range,
                                                CodexLogReadBudget* readBudget, std::string& bytes);
  // Views into `bytes`.
  static std::vector<std::string_view> completeLines(std::string_view bytes, bool dropsFirstLine);
  static CodexLogReadResult<CodexLogWindowReadCheckpoint> checkpointFromCandidates(
      std::int32_t processID, const std::vector<LogCandidate>& candidates,
      std::optional<CodexDate> generationCutoffTimestamp);
  // The tails of the newest files, last line first, until `allowance` bytes were read; `visit`
  // returns false to stop.
  template <class Visit>
  static CodexLogReadResult<void> walkTails(const std::vector<LogCandidate>& candidates, std::int64_t allowance,
                                            CodexLogReadBudget* readBudget, Visit visit);
};

}  // namespace velmora::mac
