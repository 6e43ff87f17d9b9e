#pragma once
// What the Codex desktop app's own log lines say about the primary renderer windows of one of its
// processes: which windows are live, which conversation each window owns under which route, where a
// captured conversation route moved, and which window was focused last. This header holds the value
// types the window router and the proofs consume, the line grammar (tokens, the exact UTC timestamp,
// exact key=value fields, the five line kinds), and the merger that keeps the newest record per key
// and turns what it kept into a snapshot or a delta. Nothing here does input or output; the reader
// (codex_log_snapshot_reader.hpp) feeds it complete lines.
//
// Guarantees the consumers rely on: a window is in `livePrimaryRendererWindowIDs` only when the log
// proves it live; every map holds at most one record per key, the newest; `recencyRank` 0 marks the
// most recent owner sync (or rebound) of the whole read. Malformed lines are never an error: they
// contribute nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

// A point in time as the Codex types compare it (the log's timestamps have millisecond precision).
using CodexDate = std::chrono::system_clock::time_point;

struct CodexLogWindowSnapshot {
  // A window owns a conversation (log keys "windowId", "conversationId", "originWebContentsId",
  // "ownerRoutePath"; the route kept verbatim).
  struct OwnerSync {
    std::int64_t windowID = 0;
    std::string conversationID;
    std::int64_t originWebContentsID = 0;
    std::string ownerRoutePath;
    CodexDate timestamp;
    // 0 for the most recent owner sync of the read; ranks can have gaps where a record's timestamp
    // did not convert to a date.
    std::int64_t recencyRank = 0;
    bool operator==(const OwnerSync&) const = default;
  };
  struct FocusSync {
    std::int64_t windowID = 0;
    CodexDate timestamp;
    bool operator==(const FocusSync&) const = default;
  };
  // A conversation's captured route moved from `previousWindowID` to `windowID` (always different).
  struct CapturedSessionRouteRebound {
    std::string conversationID;
    std::int64_t ownerWebContentsID = 0;
    std::int64_t previousOwnerWebContentsID = 0;
    std::int64_t previousWindowID = 0;
    std::int64_t windowID = 0;
    CodexDate timestamp;
    std::int64_t recencyRank = 0;
    bool operator==(const CapturedSessionRouteRebound&) const = default;
  };
  // A renderer state line; an explicit removal line is never visible.
  struct PrimaryRendererVisibility {
    std::int64_t windowID = 0;
    bool isVisible = false;
    CodexDate timestamp;
    bool isExplicitRemoval = false;
    bool operator==(const PrimaryRendererVisibility&) const = default;
  };

  std::set<std::int64_t> livePrimaryRendererWindowIDs;
  std::map<std::int64_t, OwnerSync> latestOwnerSyncByWindowID;
  std::map<std::int64_t, PrimaryRendererVisibility> latestPrimaryRendererVisibilityByWindowID;
  std::map<std::string, CapturedSessionRouteRebound> latestCapturedSessionRouteReboundByConversationID;
  // The last focus line (in file order) that says "rendererWindowFocused=true", searched only in
  // the fresh tail of the newest log file.
  std::optional<FocusSync> mostRecentPrimaryRendererFocus;

  static CodexLogWindowSnapshot empty() { return {}; }
  bool operator==(const CodexLogWindowSnapshot&) const = default;
};

// Where a read stopped, per file; the next incremental read continues from it. Opaque to callers:
// they keep it and hand it back.
struct CodexLogWindowReadCheckpoint {
  struct FileState {
    std::string url;             // the file's path
    std::int64_t fileSize = 0;   // accounted for up to here (its size when listed)
    CodexDate modifiedAt;        // the modification date seen then
    std::uint64_t deviceID = 0;  // from a status call that does not follow links
    std::uint64_t inode = 0;
    bool operator==(const FileState&) const = default;
  };
  std::int32_t processID = 0;
  // The earliest record time that counts; carried into every incremental read.
  std::optional<CodexDate> generationCutoffTimestamp;
  std::vector<FileState> files;  // newest file first
  bool operator==(const CodexLogWindowReadCheckpoint&) const = default;
};

// What the log bytes appended since a checkpoint say.
struct CodexLogWindowSnapshotDelta {
  std::map<std::int64_t, CodexLogWindowSnapshot::OwnerSync> latestOwnerSyncByWindowID;
  // Every window with an owner sync or renderer state in the new bytes, and whether it is live.
  std::map<std::int64_t, bool> latestRendererVisibilityByWindowID;
  std::map<std::int64_t, CodexLogWindowSnapshot::PrimaryRendererVisibility> latestPrimaryRendererVisibilityByWindowID;
  std::map<std::string, CodexLogWindowSnapshot::CapturedSessionRouteRebound>
      latestCapturedSessionRouteReboundByConversationID;
  CodexLogWindowReadCheckpoint checkpoint;
  bool operator==(const CodexLogWindowSnapshotDelta&) const = default;
};

struct CodexLogWindowSnapshotReadResult {
  CodexLogWindowSnapshot snapshot;
  CodexLogWindowReadCheckpoint checkpoint;
  bool operator==(const CodexLogWindowSnapshotReadResult&) const = default;
};

// ---- The line grammar ------------------------------------------------------------------------------

// The fields of one parsed line; timestamps stay the line's token 0 as text.
struct CodexOwnerSyncFields {
  std::string timestamp;
  std::int64_t windowID = 0;
  std::string conversationID;
  std::int64_t originWebContentsID = 0;
  std::string ownerRoutePath;
  bool operator==(const CodexOwnerSyncFields&) const = default;
};
struct CodexPrimaryRendererState {
  std::string timestamp;
  std::int64_t windowID = 0;
  bool isVisible = false;
  bool isExplicitRemoval = false;
  bool operator==(const CodexPrimaryRendererState&) const = default;
};
struct CodexPrimaryRendererFocusState {
  std::string timestamp;
  std::int64_t windowID = 0;
  bool isFocused = false;
  bool operator==(const CodexPrimaryRendererFocusState&) const = default;
};
struct CodexCapturedSessionRouteReboundFields {
  std::string timestamp;
  std::string conversationID;
  std::int64_t ownerWebContentsID = 0;
  std::int64_t previousOwnerWebContentsID = 0;
  std::int64_t previousWindowID = 0;
  std::int64_t windowID = 0;
  bool operator==(const CodexCapturedSessionRouteReboundFields&) const = default;
};

namespace CodexLogLineGrammar {
// The line decoded as UTF-8 (malformed sequences become U+FFFD), one trailing carriage return
// dropped, split at spaces and horizontal tabs; empty tokens are dropped.
std::vector<std::string> lineTokens(std::string_view line);
// The key=value fields among the tokens (a key of at least one character before the first "=", a
// value of at least one character after it); other tokens are ignored. None when a key occurs twice.
std::optional<std::map<std::string, std::string>> exactFields(const std::vector<std::string>& tokens,
                                                              std::size_t from = 0);
// Exactly "YYYY-MM-DDTHH:MM:SS.mmmZ": 24 characters with the separators in place and a numeric
// character at every other position. Such texts order chronologically as text.
bool isExactISOUTCTimestamp(std::string_view token);
// The date the timestamp text names (UTC, millisecond precision); none for an impossible date such
// as a month 13 that passed the character test.
std::optional<CodexDate> date(std::string_view timestamp);
// The timestamp text of a date, the same form (what minimum dates are compared as).
std::string timestampText(CodexDate date);

std::optional<CodexOwnerSyncFields> parseOwnerSync(std::string_view line);
// An explicit window removal line, else a renderer state line.
std::optional<CodexPrimaryRendererState> parsePrimaryRendererState(std::string_view line);
std::optional<CodexPrimaryRendererFocusState> parsePrimaryRendererFocusState(std::string_view line);
std::optional<CodexCapturedSessionRouteReboundFields> parseCapturedSessionRouteRebound(std::string_view line);

// A complete line of a byte range and the offset of its first byte in the range.
struct LocatedLine {
  std::size_t offset;
  std::string_view text;
};
// The complete lines of `bytes` (each ended by a line feed; the first dropped when
// `dropsFirstLine`, since the range may begin inside it) that contain one of `words`, in file
// order, as views into `bytes`. Lines without any of the words are never split off.
std::vector<LocatedLine> completeLinesHolding(std::string_view bytes, bool dropsFirstLine,
                                              std::span<const std::string_view> words);
}  // namespace CodexLogLineGrammar

// Where a line was found; two records of one kind and key compete by this order.
struct CodexLogRecordOrder {
  std::string timestamp;    // the line's timestamp text
  CodexDate modifiedAt;     // the source file's modification date as listed
  std::string sourcePath;   // the source file's path
  std::int64_t rangeOffset = 0;  // the file offset at which the read byte range began
  std::int64_t lineIndex = 0;    // rises with the line's position in the range (its byte offset serves)
  // Lexicographic: timestamp text, modification date, path, range offset, line index.
  bool isNewer(const CodexLogRecordOrder& than) const;
  bool operator==(const CodexLogRecordOrder&) const = default;
};

// Keeps the newest record of each kind per key while a read offers lines (the order of offering
// does not matter), dropping records older than the read's minimum timestamp text, and builds the
// public records from what it kept.
class CodexLogRecordMerger {
 public:
  explicit CodexLogRecordMerger(std::optional<std::string> minimumTimestamp)
      : minimumTimestamp_(std::move(minimumTimestamp)) {}
  // Every record line holds one of these words (owner syncs, removals and rebounds the first, renderer
  // states the second); most lines of a Codex log hold neither.
  static constexpr std::array<std::string_view, 2> recordWords = {"IAB_LIFECYCLE", "rendererWindowAppearance=primary"};
  // Offers one complete line to the owner sync, renderer state and rebound parsers: line
  // `lineIndex` of the byte range `range` describes (its modification date, path and offset; the
  // timestamp and line index of `range` are not used).
  void offer(std::string_view line, const CodexLogRecordOrder& range, std::int64_t lineIndex);
  // Offers every complete line of a byte range that can hold a record (the first line dropped when
  // `dropsFirstLine`), with its byte offset as its line index.
  void offerCompleteLines(std::string_view bytes, bool dropsFirstLine, const CodexLogRecordOrder& range);
  // Whether a timestamp text counts for this read (not below the minimum).
  bool counts(std::string_view timestamp) const;

  // Owner syncs and rebounds ranked newest first; records whose text does not convert are left
  // out (their ranks stay gaps).
  std::map<std::int64_t, CodexLogWindowSnapshot::OwnerSync> ownerSyncs() const;
  std::map<std::int64_t, CodexLogWindowSnapshot::PrimaryRendererVisibility> rendererVisibilities() const;
  std::map<std::string, CodexLogWindowSnapshot::CapturedSessionRouteRebound> rebounds() const;
  // For every window with a kept owner sync or renderer state, whether it is live.
  std::map<std::int64_t, bool> liveness() const;
  std::set<std::int64_t> liveWindowIDs() const;

 private:
  // Reused by every line, so offering a line allocates nothing unless it is kept.
  struct Scratch {
    std::string decoded;
    std::vector<std::string_view> tokens;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
  };
  struct OwnerSyncRecord {
    CodexOwnerSyncFields fields;
    CodexLogRecordOrder order;
  };
  struct RendererStateRecord {
    CodexPrimaryRendererState fields;
    CodexLogRecordOrder order;
  };
  struct ReboundRecord {
    CodexCapturedSessionRouteReboundFields fields;
    CodexLogRecordOrder order;
  };
  std::optional<std::string> minimumTimestamp_;
  Scratch scratch_;
  std::map<std::int64_t, OwnerSyncRecord> ownerSyncs_;
  std::map<std::int64_t, RendererStateRecord> rendererStates_;
  std::map<std::string, ReboundRecord> rebounds_;
};

}  // namespace velmora::mac
