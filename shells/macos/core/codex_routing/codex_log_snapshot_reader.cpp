/*
 * Finds the log files one process wrote during the last three UTC days and turns their ends into
 * window, route and focus answers. Each query lists candidates newest first, reads byte ranges
 * charged to an optional shared budget, and hands complete lines to the line grammar or to a
 * record merger. A full read also returns a checkpoint of file identities and sizes, and a later
 * incremental read accepts that checkpoint and reads only the bytes added since. The narrower
 * queries walk file tails backwards instead and give no checkpoint. Failures come back as error
 * values, and a file that changes underneath a read discards the whole result.
 */
#include "codex_routing/codex_log_snapshot_reader.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codex_routing/codex_file_access.hpp"

namespace velmora::mac {

namespace {

using Error = CodexLogWindowSnapshotReadError;
using Reader = CodexLogWindowSnapshotReader;
namespace G = CodexLogLineGrammar;

// Counts every entry that is not hidden, whether or not it belongs to the process, so a crowded
// day folder costs a bounded amount of listing work.
constexpr std::size_t kMaximumEntriesPerDay = 512;
// Applied after the newest-first sort, so the files beyond it are the ones modified longest ago.
constexpr std::size_t kMaximumFilesPerProcess = 16;

// The trailing 0 stands where a failed open or read puts its system error code; these three errors
// come from this reader's own checks.
Error changed(const std::string& url) { return {Error::Kind::fileChangedDuringRead, url, 0}; }
Error budgetExceeded() { return {Error::Kind::readBudgetExceeded, {}, 0}; }
Error incompatible() { return {Error::Kind::incompatibleCheckpoint, {}, 0}; }

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// resolution of CodexDate allows. Candidate order and rewrite detection both depend on it.
CodexDate modificationDate(const struct stat& status) {
  return CodexDate(std::chrono::duration_cast<CodexDate::duration>(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

std::optional<std::string> minimumText(std::optional<CodexDate> minimum) {
  if (!minimum) return std::nullopt;
  return G::timestampText(*minimum);
}

// A null budget means unlimited reading and is never exhausted.
bool exhausted(const CodexLogReadBudget* budget) { return budget && budget->remainingBytes < 1; }

}  // namespace

// HOME is looked up once, on the first call, and later changes to it have no effect. Without HOME
// the path starts at "/Library". The returned reference stays valid for the life of the process.
const std::string& CodexLogWindowSnapshotReader::defaultLogsRootURL() {
  static const std::string root = [] {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Library/Logs/com.openai.codex";
  }();
  return root;
}

// Gives the folders of today, yesterday and the day before, in that order. For a time of
// 2024-03-01 00:30 UTC they end in /2024/03/01, /2024/02/29 and /2024/02/28, whatever the local
// date is.
std::vector<std::string> Reader::utcDayDirectoryURLs(CodexDate now, const std::string& logsRootURL) {
  std::vector<std::string> out;
  for (int offset : {0, -1, -2}) {
    const auto day = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(offset);
    const std::chrono::year_month_day date(day);
    if (!date.ok()) continue;
    char part[32];
    std::snprintf(part, sizeof part, "/%04d/%02u/%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    out.push_back(logsRootURL + part);
  }
  return out;
}

// Takes sizes and dates afresh for known paths. A path that has vanished or is no regular file is
// dropped without an error, and because lstat does not follow links, a symbolic link is dropped
// too.
std::vector<Reader::LogCandidate> Reader::refreshedCandidates(const std::vector<std::string>& urls) {
  std::vector<LogCandidate> out;
  for (const auto& url : urls) {
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) continue;
    out.push_back({url, static_cast<std::int64_t>(status.st_size), modificationDate(status)});
  }
  // Newest first, and equal dates fall back to the greater path, so the order does not depend on
  // how the directory was listed. Callers rely on the front element being the newest file.
  std::stable_sort(out.begin(), out.end(), [](const LogCandidate& a, const LogCandidate& b) {
    if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.url > b.url;
  });
  return out;
}

// Lists the log files of a process, newest first. The cache holds paths only, so even a cached
// answer carries current sizes and dates, but a file created since the listing stays unseen until
// a call with useCachedURLs false.
std::vector<Reader::LogCandidate> Reader::logCandidates(std::int32_t processID, CodexDate now,
                                                        const std::string& logsRootURL,
                                                        CodexLogReadBudget* readBudget, bool useCachedURLs) {
  // The dashes on both sides keep process 42 from matching the files of 142 or 421.
  const std::string marker = "-" + std::to_string(processID) + "-t0-";
  const auto days = utcDayDirectoryURLs(now, logsRootURL);
  // The key includes the day folders, so a cached list stops applying once the UTC day changes or
  // another root is used.
  std::string key = std::to_string(processID);
  for (const auto& day : days) key += "|" + day;
  if (useCachedURLs && readBudget) {
    if (const auto it = readBudget->cachedLogURLsByKey_.find(key); it != readBudget->cachedLogURLsByKey_.end())
      return refreshedCandidates(it->second);
  }
  std::vector<std::string> urls;
  for (const auto& day : days) {
    DIR* directory = ::opendir(day.c_str());
    // A day folder that cannot be opened, for instance because nothing was logged that day, simply
    // contributes no files.
    if (!directory) continue;
    std::size_t examined = 0;
    while (examined < kMaximumEntriesPerDay) {
      const dirent* entry = ::readdir(directory);
      if (!entry) break;
      const std::string_view name = entry->d_name;
      if (name.starts_with(".")) continue;  // hidden entries (and "." and "..") are not listed
      ++examined;
      if (name.starts_with("codex-desktop-") && name.ends_with(".log") && name.find(marker) != std::string_view::npos)
        urls.push_back(day + "/" + std::string(name));
    }
    ::closedir(directory);
  }
  auto candidates = refreshedCandidates(urls);
  if (candidates.size() > kMaximumFilesPerProcess) candidates.resize(kMaximumFilesPerProcess);
  // Stored even when the cached list was bypassed, so a forced refresh also renews what later
  // calls see. An empty list is stored as well, and then counts as the answer for this key.
  if (readBudget) {
    std::vector<std::string> kept;
    for (const auto& candidate : candidates) kept.push_back(candidate.url);
    readBudget->cachedLogURLsByKey_[key] = std::move(kept);
  }
  return candidates;
}

CodexLogReadResult<std::string> Reader::readRange(const LogCandidate& candidate, ByteRange range,
                                                  CodexLogReadBudget* readBudget) {
  std::string bytes;
  if (auto read = readRangeInto(candidate, range, readBudget, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

// Reads exactly the given range or fails. With a budget, a negative length or one above the
// remaining bytes is refused before the file is opened.
CodexLogReadResult<void> Reader::readRangeInto(const LogCandidate& candidate, ByteRange range,
                                               CodexLogReadBudget* readBudget, std::string& bytes) {
  if (readBudget) {
    if (range.length < 0 || range.length > readBudget->remainingBytes) return std::unexpected(budgetExceeded());
    // Charged before the open and not given back if the open or the read fails.
    readBudget->remainingBytes -= range.length;
  }
  auto file = CodexReadableFile::open(candidate.url);
  if (!file) return std::unexpected(Error{Error::Kind::systemError, candidate.url, file.error()});
  if (auto read = file->readInto(static_cast<std::uint64_t>(range.offset), static_cast<std::uint64_t>(range.length), bytes);
      !read)
    return std::unexpected(Error{Error::Kind::systemError, candidate.url, read.error()});
  // Fewer bytes than asked for means the file is now shorter than when it was listed.
  if (static_cast<std::int64_t>(bytes.size()) < range.length) return std::unexpected(changed(candidate.url));
  return {};
}

// Splits at line feeds and keeps only lines known to be whole. "a\nb\nc" gives a and b, and with
// dropsFirstLine only b, since a range starting inside a file may begin in the middle of a line.
// The views point into the given bytes, which must outlive them.
std::vector<std::string_view> Reader::completeLines(std::string_view bytes, bool dropsFirstLine) {
  std::vector<std::string_view> segments;
  if (bytes.empty()) return segments;
  std::size_t start = 0;
  while (true) {
    const auto* found = static_cast<const char*>(std::memchr(bytes.data() + start, '\n', bytes.size() - start));
    if (!found) {
      segments.push_back(bytes.substr(start));
      break;
    }
    const auto end = static_cast<std::size_t>(found - bytes.data());
    segments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  if (dropsFirstLine && !segments.empty()) segments.erase(segments.begin());
  // The last segment is the empty one after a final line feed, or a line still being written.
  if (!segments.empty()) segments.pop_back();
  return segments;
}

// Looks at each file once more after the reading. One that has vanished, shrunk or stopped being a
// regular file fails the whole checkpoint. Device and inode are recorded so that a later read can
// tell a replaced file from one that grew.
CodexLogReadResult<CodexLogWindowReadCheckpoint> Reader::checkpointFromCandidates(
    std::int32_t processID, const std::vector<LogCandidate>& candidates,
    std::optional<CodexDate> generationCutoffTimestamp) {
  CodexLogWindowReadCheckpoint checkpoint{processID, generationCutoffTimestamp, {}};
  for (const auto& candidate : candidates) {
    struct stat status {};
    if (::lstat(candidate.url.c_str(), &status) != 0 || status.st_size < 0 || !S_ISREG(status.st_mode) ||
        status.st_size < candidate.fileSize)
      return std::unexpected(changed(candidate.url));
    // Listed size, not the current one: a file that grew since is continued exactly from here.
    checkpoint.files.push_back({candidate.url, candidate.fileSize, candidate.modifiedAt,
                                static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
  }
  return checkpoint;
}

// Reads the newest bytes of the process's logs, up to maximumBytes, and returns the merged state
// with a checkpoint for readChanges. An invalid process ID or an empty candidate list is no error:
// it gives an empty snapshot and a checkpoint without files.
CodexLogReadResult<CodexLogWindowSnapshotReadResult> Reader::readWithCheckpoint(
    std::int32_t processID, CodexDate now, const std::string& logsRootURL, CodexLogReadBudget* readBudget,
    bool refreshLogCandidates, std::int64_t maximumBytes, std::optional<CodexDate> minimumOwnerSyncTimestamp) {
  const auto emptyResult = [&] {
    return CodexLogWindowSnapshotReadResult{CodexLogWindowSnapshot::empty(),
                                            {processID, minimumOwnerSyncTimestamp, {}}};
  };
  if (processID < 1) return emptyResult();
  if (exhausted(readBudget)) return std::unexpected(budgetExceeded());
  auto candidates = logCandidates(processID, now, logsRootURL, readBudget, !refreshLogCandidates);
  // A file last modified before the cutoff is taken to hold no record after it, so it is neither
  // read nor recorded in the checkpoint.
  if (minimumOwnerSyncTimestamp)
    std::erase_if(candidates, [&](const LogCandidate& c) { return c.modifiedAt < *minimumOwnerSyncTimestamp; });
  if (candidates.empty()) return emptyResult();

  // The plan: the newest files' ends within the allowance; the fresh tail of the newest file.
  struct Planned {
    const LogCandidate* candidate;
    ByteRange range;
  };
  std::vector<Planned> plan;
  std::int64_t allowance = std::max<std::int64_t>(maximumBytes, 0);
  // With an allowance of 100 and files of 60 and 70 bytes, the first is read whole as {0, 60} and
  // the second from its end as {30, 40}. Older files are then left out.
  for (const auto& candidate : candidates) {
    if (allowance <= 0) break;
    if (candidate.fileSize == 0) continue;
    const auto length = std::min(allowance, candidate.fileSize);
    plan.push_back({&candidate, {candidate.fileSize - length, length}});
    if (allowance < candidate.fileSize) break;
    allowance -= candidate.fileSize;
  }
  // Focus is looked for only near the end of the newest file, a narrower stretch than the one the
  // other records come from.
  std::optional<ByteRange> freshTail;
  const auto& newest = candidates.front();
  if (newest.fileSize > 0) {
    const auto length = std::min(newest.fileSize, maximumFreshTailBytes);
    freshTail = ByteRange{newest.fileSize - length, length};
  }

  const auto minimum = minimumText(minimumOwnerSyncTimestamp);
  CodexLogRecordMerger merger(minimum);
  std::optional<CodexPrimaryRendererFocusState> focus;
  std::string buffer;
  for (const auto& planned : plan) {
    if (auto read = readRangeInto(*planned.candidate, planned.range, readBudget, buffer); !read)
      return std::unexpected(read.error());
    const std::string* bytes = &buffer;
    merger.offerCompleteLines(*bytes, planned.range.offset > 0,
                              {{}, planned.candidate->modifiedAt, planned.candidate->url, planned.range.offset, 0});
    // Focus from an older file would be out of date, so only the newest file goes on to the scan
    // below.
    if (focus || planned.candidate != &newest || !freshTail) continue;
    // Intersects the bytes just read with the fresh tail, so nothing is read twice. For a
    // 1000-byte file with {400, 600} read and a tail of {700, 300}, the overlap is bytes 700 to
    // 1000, which start at position 300 in the buffer.
    const auto start = std::max(planned.range.offset, freshTail->offset);
    const auto end = std::min(planned.range.offset + planned.range.length, freshTail->offset + freshTail->length);
    if (start >= end) continue;
    const auto overlap = std::string_view(*bytes).substr(static_cast<std::size_t>(start - planned.range.offset),
                                                         static_cast<std::size_t>(end - start));
    // Only a line reporting a focused window can become the focus.
    static constexpr std::array<std::string_view, 1> focusedWord = {"rendererWindowFocused=true"};
    const auto tailLines = G::completeLinesHolding(overlap, start > 0, focusedWord);
    // Backwards, so the first line that qualifies is the latest one written.
    for (auto line = tailLines.rbegin(); line != tailLines.rend(); ++line) {
      const auto state = G::parsePrimaryRendererFocusState(line->text);
      if (state && state->isFocused && merger.counts(state->timestamp)) {
        focus = state;
        break;
      }
    }
  }

  CodexLogWindowSnapshot snapshot;
  snapshot.latestOwnerSyncByWindowID = merger.ownerSyncs();
  snapshot.latestPrimaryRendererVisibilityByWindowID = merger.rendererVisibilities();
  snapshot.latestCapturedSessionRouteReboundByConversationID = merger.rebounds();
  snapshot.livePrimaryRendererWindowIDs = merger.liveWindowIDs();
  // A focus whose timestamp cannot be converted to a date leaves the field unset rather than
  // failing the read.
  if (focus)
    if (const auto when = G::date(focus->timestamp))
      snapshot.mostRecentPrimaryRendererFocus = CodexLogWindowSnapshot::FocusSync{focus->windowID, *when};

  // A file being written in the middle of a line gives no checkpoint inside that line.
  for (const auto& candidate : candidates) {
    if (candidate.fileSize <= 0) continue;
    auto last = readRange(candidate, {candidate.fileSize - 1, 1}, readBudget);
    if (!last) return std::unexpected(last.error());
    if (*last != "\n") return std::unexpected(changed(candidate.url));
  }
  // Made after all reads, so a file that shrank or vanished meanwhile invalidates the snapshot
  // too.
  auto checkpoint = checkpointFromCandidates(processID, candidates, minimumOwnerSyncTimestamp);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  return CodexLogWindowSnapshotReadResult{std::move(snapshot), std::move(*checkpoint)};
}

CodexLogReadResult<CodexLogWindowSnapshot> Reader::read(std::int32_t processID, CodexDate now,
                                                        const std::string& logsRootURL,
                                                        CodexLogReadBudget* readBudget, bool refreshLogCandidates,
                                                        std::int64_t maximumBytes,
                                                        std::optional<CodexDate> minimumOwnerSyncTimestamp) {
  auto result = readWithCheckpoint(processID, now, logsRootURL, readBudget, refreshLogCandidates, maximumBytes,
                                   minimumOwnerSyncTimestamp);
  if (!result) return std::unexpected(result.error());
  return std::move(result->snapshot);
}

// Reads only what was appended since the checkpoint, plus whole files that are new. An
// incompatible error means no delta can be built on this checkpoint; a changed-file error means a
// file moved during this call.
CodexLogReadResult<CodexLogWindowSnapshotDelta> Reader::readChanges(std::int32_t processID,
                                                                    const CodexLogWindowReadCheckpoint& since,
                                                                    CodexDate now, const std::string& logsRootURL,
                                                                    CodexLogReadBudget* readBudget,
                                                                    std::int64_t maximumBytes) {
  if (processID < 1 || processID != since.processID || maximumBytes < 0) return std::unexpected(incompatible());
  // Always lists the folders again, since a cached list would hide a log file started after the
  // checkpoint.
  auto candidates = logCandidates(processID, now, logsRootURL, readBudget, false);
  if (since.generationCutoffTimestamp)
    std::erase_if(candidates, [&](const LogCandidate& c) { return c.modifiedAt < *since.generationCutoffTimestamp; });
  // Every recorded file must still be listed. One that was deleted, or has dropped out of the
  // three days or the file limit, makes the delta impossible.
  for (const auto& file : since.files)
    if (std::none_of(candidates.begin(), candidates.end(), [&](const LogCandidate& c) { return c.url == file.url; }))
      return std::unexpected(incompatible());

  struct Planned {
    const LogCandidate* candidate;
    ByteRange range;
  };
  std::vector<Planned> plan;
  std::int64_t total = 0;
  for (const auto& candidate : candidates) {
    struct stat status {};
    if (::lstat(candidate.url.c_str(), &status) != 0 || status.st_size < 0 || !S_ISREG(status.st_mode))
      return std::unexpected(changed(candidate.url));
    // A file the checkpoint does not know is read from its beginning.
    std::int64_t start = 0;
    const auto recorded = std::find_if(since.files.begin(), since.files.end(),
                                       [&](const auto& file) { return file.url == candidate.url; });
    if (recorded != since.files.end()) {
      const bool sameFile = recorded->deviceID == static_cast<std::uint64_t>(status.st_dev) &&
                            recorded->inode == static_cast<std::uint64_t>(status.st_ino);
      // The same size with a different date means the contents may have been replaced in place,
      // which a size comparison alone would miss.
      const bool rewritten = candidate.fileSize == recorded->fileSize && candidate.modifiedAt != recorded->modifiedAt;
      if (!sameFile || candidate.fileSize < recorded->fileSize || candidate.modifiedAt < recorded->modifiedAt ||
          rewritten)
        return std::unexpected(incompatible());
      // A file recorded at 500 bytes and now 620 long is read as {500, 120}. An unchanged file
      // adds nothing to the plan.
      start = recorded->fileSize;
    }
    if (candidate.fileSize > start) {
      plan.push_back({&candidate, {start, candidate.fileSize - start}});
      total += candidate.fileSize - start;
    }
  }
  // Checked before the first read, so a delta that is too large costs none of the shared budget.
  // It is refused whole, because skipping appended bytes would leave a gap between the two
  // checkpoints.
  if (total > maximumBytes) return std::unexpected(budgetExceeded());

  CodexLogRecordMerger merger(minimumText(since.generationCutoffTimestamp));
  std::string buffer;
  for (const auto& planned : plan) {
    if (auto read = readRangeInto(*planned.candidate, planned.range, readBudget, buffer); !read)
      return std::unexpected(read.error());
    const std::string* bytes = &buffer;
    // Planned ranges hold at least one byte and short reads have already failed, so back() has a
    // byte to look at. An unfinished last line is refused because the next checkpoint would fall
    // inside it.
    if (bytes->back() != '\n') return std::unexpected(changed(planned.candidate->url));
    // The range starts where the previous read ended, on a line boundary.
    merger.offerCompleteLines(*bytes, false,
                              {{}, planned.candidate->modifiedAt, planned.candidate->url, planned.range.offset, 0});
  }
  CodexLogWindowSnapshotDelta delta;
  delta.latestOwnerSyncByWindowID = merger.ownerSyncs();
  delta.latestRendererVisibilityByWindowID = merger.liveness();
  delta.latestPrimaryRendererVisibilityByWindowID = merger.rendererVisibilities();
  delta.latestCapturedSessionRouteReboundByConversationID = merger.rebounds();
  // Keeps the original cutoff, so successive deltas go on filtering by the same limit.
  auto checkpoint = checkpointFromCandidates(processID, candidates, since.generationCutoffTimestamp);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  delta.checkpoint = std::move(*checkpoint);
  return delta;
}

// Hands complete lines to the visitor from the last line of the newest file backwards, then on to
// older files until the shared allowance is used up. A visitor returning false ends the whole
// walk, which still counts as success.
template <class Visit>
CodexLogReadResult<void> Reader::walkTails(const std::vector<LogCandidate>& candidates, std::int64_t allowance,
                                           CodexLogReadBudget* readBudget, Visit visit) {
  for (const auto& candidate : candidates) {
    if (allowance <= 0) break;
    if (candidate.fileSize == 0) continue;
    const auto length = std::min(allowance, candidate.fileSize);
    auto bytes = readRange(candidate, {candidate.fileSize - length, length}, readBudget);
    if (!bytes) return std::unexpected(bytes.error());
    // The lines are views into the bytes of this one file and die with this iteration, so a
    // visitor must copy what it keeps.
    const auto lines = completeLines(*bytes, candidate.fileSize - length > 0);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
      if (!visit(*line)) return {};
    allowance -= length;
  }
  return {};
}

// Gives the latest owner sync of each window since notBefore, ranked from newest to oldest. It
// accepts a cached file list when the budget holds one.
CodexLogReadResult<std::vector<CodexLogWindowSnapshot::OwnerSync>> Reader::recentOwnerSyncs(
    std::int32_t processID, CodexDate notBefore, CodexDate now, const std::string& logsRootURL,
    CodexLogReadBudget* readBudget) {
  if (processID < 1) return std::vector<CodexLogWindowSnapshot::OwnerSync>{};
  if (exhausted(readBudget)) return std::unexpected(budgetExceeded());
  const auto candidates = logCandidates(processID, now, logsRootURL, readBudget, true);
  // Timestamps are compared as text, which orders them correctly only while both sides share one
  // form with the largest unit first.
  const auto minimum = G::timestampText(notBefore);
  std::map<std::int64_t, CodexOwnerSyncFields> firstFound;
  auto walked = walkTails(candidates, maximumRouteTailBytes, readBudget, [&](std::string_view line) {
    if (auto sync = G::parseOwnerSync(line); sync && sync->timestamp >= minimum)
      firstFound.try_emplace(sync->windowID, std::move(*sync));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Points into the map, which must stay unchanged until the results have been copied out.
  std::vector<const CodexOwnerSyncFields*> ordered;
  for (const auto& [id, sync] : firstFound) ordered.push_back(&sync);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
    return a->windowID < b->windowID;
  });
  std::vector<CodexLogWindowSnapshot::OwnerSync> out;
  // The rank is the position in the sorted order, counted before undatable syncs are skipped. If
  // the middle one of three has no valid date, the results carry ranks 0 and 2.
  for (std::size_t rank = 0; rank < ordered.size(); ++rank) {
    const auto& f = *ordered[rank];
    if (const auto when = G::date(f.timestamp))
      out.push_back({f.windowID, f.conversationID, f.originWebContentsID, f.ownerRoutePath, *when,
                     static_cast<std::int64_t>(rank)});
  }
  return out;
}

// Answers only when exactly one window's latest report says it is focused. A window reported
// focused and later unfocused does not count.
CodexLogReadResult<std::optional<std::int64_t>> Reader::recentlyFocusedPrimaryRendererWindowID(
    std::int32_t processID, CodexDate notBefore, CodexDate now, const std::string& logsRootURL,
    CodexLogReadBudget* readBudget, bool refreshLogCandidates) {
  if (processID < 1) return std::optional<std::int64_t>{};
  if (exhausted(readBudget)) return std::unexpected(budgetExceeded());
  const auto candidates = logCandidates(processID, now, logsRootURL, readBudget, !refreshLogCandidates);
  if (candidates.empty()) return std::optional<std::int64_t>{};
  const auto minimum = G::timestampText(notBefore);
  std::map<std::int64_t, bool> newestState;
  auto walked = walkTails(candidates, maximumFocusTailBytes, readBudget, [&](std::string_view line) {
    if (const auto state = G::parsePrimaryRendererFocusState(line); state && state->timestamp >= minimum)
      newestState.try_emplace(state->windowID, state->isFocused);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  std::optional<std::int64_t> focused;
  for (const auto& [id, isFocused] : newestState) {
    if (!isFocused) continue;
    // Two windows that both look focused are ambiguous, so the answer is none rather than a guess.
    if (focused) return std::optional<std::int64_t>{};
    focused = id;
  }
  return focused;
}

// Gives the window of the latest report of gained focus and ignores reports of lost focus. If
// window 7 gains focus and then loses it, this still answers 7, where
// recentlyFocusedPrimaryRendererWindowID would answer none.
CodexLogReadResult<std::optional<std::int64_t>> Reader::mostRecentlyFocusedPrimaryRendererWindowID(
    std::int32_t processID, CodexDate notBefore, CodexDate now, const std::string& logsRootURL,
    CodexLogReadBudget* readBudget, bool refreshLogCandidates) {
  if (processID < 1) return std::optional<std::int64_t>{};
  if (exhausted(readBudget)) return std::unexpected(budgetExceeded());
  const auto candidates = logCandidates(processID, now, logsRootURL, readBudget, !refreshLogCandidates);
  if (candidates.empty()) return std::optional<std::int64_t>{};
  const auto minimum = G::timestampText(notBefore);
  std::optional<std::int64_t> focused;
  auto walked = walkTails(candidates, maximumPassiveFocusTailBytes, readBudget, [&](std::string_view line) {
    const auto state = G::parsePrimaryRendererFocusState(line);
    if (state && state->timestamp >= minimum && state->isFocused) {
      focused = state->windowID;
      // Walking backwards, the first match is the latest, so no older line or file needs to be
      // looked at.
      return false;
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return focused;
}

}  // namespace velmora::mac
