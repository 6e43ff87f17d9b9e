#pragma once
// The Codex desktop app's local state as the list of recent sessions the overview shows. One pass
// finds the newest state database ("state_<n>.sqlite") in the Codex folder, runs one read-only
// query over its `threads` table (the last 48 hours, at most 2,000 rows, newest activity first),
// drops subagent threads and, unless asked for, automation threads, adds each thread's project
// roots from the global state file and its last lifecycle event from the tail of its rollout file,
// and returns the sessions in listing order. The Codex app's files are read as they are and never
// written; every read is bounded (128 KiB per rollout tail, 8 MiB of rollouts per pass, 2 MiB for
// the global state file), and every file is opened without blocking so a FIFO or device where a
// file is expected reads as a failed read.
//
// Most passes cost two file attribute reads: unless the database or its write-ahead log changed,
// the automation switch changed, a rollout scan was deferred for lack of budget, or the last full
// read is 60 s old, a pass answers "nothing changed". No failure leaves the reader: a pass that
// cannot list the folder, open or query the database answers no list, and its state stays as it
// was, so the next pass tries again. Nothing is logged.
//
// The reader is its own actor: `loadRecentSessions` may be called from any thread, and passes run
// one at a time. The other members are the steps of a pass; the tests call them directly.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codex_routing/codex_session_presentation.hpp"

struct sqlite3;

namespace velmora::mac {

// Size and modification time of a Codex file: the change test of every file the reader reads.
struct FileFingerprint {
  std::uint64_t size = 0;
  double modifiedAt = 0;  // seconds since 1970; 0 when the file has none
  bool operator==(const FileFingerprint&) const = default;
};

struct StateDatabaseFingerprint {
  FileFingerprint database;
  std::optional<FileFingerprint> writeAheadLog;  // "<database>-wal"
  bool operator==(const StateDatabaseFingerprint&) const = default;
};

struct CodexThreadRow {
  using Date = CodexSessionSummary::Date;
  std::string id;
  std::string rolloutPath;
  std::string cwd;
  std::string title;  // empty when the column was NULL
  Date lastActivityAt;
  std::optional<Date> createdAt;
  bool isAutomationThread = false;
  bool operator==(const CodexThreadRow&) const = default;
};

enum class CodexSessionReadError {
  databaseUnavailable,  // the database cannot be opened
  incompatibleSchema,   // the table's columns cannot be read, or lack `id`, `rollout_path` or every time column
  queryFailed,          // the query cannot be prepared
};

// What the tail of a rollout says last.
struct LifecycleScanResult {
  std::optional<CodexSessionLifecycleEvent> event;
  std::optional<CodexSessionSummary::Date> eventAt;
  bool sawActivityEnvelope = false;
  static LifecycleScanResult empty() { return {}; }
  bool operator==(const LifecycleScanResult&) const = default;
};

class CodexSessionReader {
 public:
  using Date = CodexSessionSummary::Date;
  static constexpr std::uint64_t rolloutTailBytes = 131'072;
  static constexpr std::uint64_t rolloutBytesPerPass = 8'388'608;
  static constexpr std::uint64_t maximumGlobalStateBytes = 2'097'152;
  static constexpr std::chrono::seconds fullReadInterval{60};

  explicit CodexSessionReader(std::string codexDirectoryURL);

  // One pass: the sessions of the last 48 hours; none when nothing changed since the last full read
  // or the read failed (the caller keeps what it has); an empty list when the Codex folder holds no
  // state database.
  std::optional<std::vector<CodexSessionSummary>> loadRecentSessions(Date now, bool showsAutomationThreads);

  // ---- The steps of a pass ----------------------------------------------------------------------
  // The "state_<integer>.sqlite" file with the largest integer (the first listed among equals);
  // none without one; the errno when the folder cannot be listed.
  std::expected<std::optional<std::string>, int> newestStateDatabaseURL() const;
  std::expected<std::vector<CodexThreadRow>, CodexSessionReadError> loadThreadRows(const std::string& from, Date cutoff,
                                                                                   bool showsAutomationThreads) const;
  static std::expected<std::set<std::string>, CodexSessionReadError> threadColumns(sqlite3* in);
  static std::expected<std::string, CodexSessionReadError> activityExpression(const std::set<std::string>& columns);
  static std::string titleExpression(const std::set<std::string>& columns);
  static std::string creationExpression(const std::set<std::string>& columns);
  // The whole query for these columns (the activity expression must exist).
  static std::expected<std::string, CodexSessionReadError> threadQuery(const std::set<std::string>& columns,
                                                                       bool showsAutomationThreads);
  // A source that is a JSON object with the key "subagent".
  static bool isSubagentSource(std::string_view source);
  // "~" expanded; a relative path lies in the Codex folder.
  std::string resolvedRolloutURL(std::string_view rolloutPath) const;
  static std::optional<FileFingerprint> fileFingerprint(const std::string& url);

  // Thread id to canonical project roots, from the global state file's assignments, local projects
  // and workspace hints; re-read only when its fingerprint changed, and the last good map is kept
  // whenever the file is missing, oversized, unreadable or malformed.
  std::map<std::string, std::vector<std::string>> loadAssociatedRoots();
  // Canonical forms (blank and relative paths dropped), unique, ascending.
  static std::vector<std::string> normalizedRoots(const std::vector<std::string>& paths);

  // The rollout's last lifecycle event, from the cache while the file's fingerprint is unchanged,
  // else from its last 128 KiB charged to `remainingReadBytes`; a scan the budget cannot cover is
  // deferred (empty now, a full read on the next pass).
  LifecycleScanResult lifecycleScanResult(const std::string& in, std::uint64_t& remainingReadBytes);
  std::optional<LifecycleScanResult> readLifecycleScanResult(const std::string& from, std::uint64_t fileSize,
                                                             std::uint64_t byteCount) const;
  static std::optional<Date> rolloutTimestamp(const std::optional<std::string>& text);
  bool hasDeferredLifecycleScans() const { return hasDeferredLifecycleScans_; }

 private:
  struct LifecycleCacheEntry {
    FileFingerprint fingerprint;
    LifecycleScanResult result;
  };

  std::mutex passLock_;  // one pass at a time
  std::string codexDirectoryURL_;
  std::optional<FileFingerprint> globalStateFingerprint_;
  std::optional<StateDatabaseFingerprint> lastStateDatabaseFingerprint_;
  std::optional<Date> lastFullRefreshAt_;
  std::optional<bool> lastShowsAutomationThreads_;
  bool hasDeferredLifecycleScans_ = false;
  std::map<std::string, std::vector<std::string>> cachedAssociatedRoots_;
  std::map<std::string, LifecycleCacheEntry> lifecycleCache_;
};

}  // namespace velmora::mac
