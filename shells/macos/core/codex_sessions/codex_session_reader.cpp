/*
 * Reads the recent Codex sessions from the Codex app's own files without writing to them, and
 * turns them into sorted summaries. A pass starts in loadRecentSessions, which holds the lock
 * throughout: it picks the newest state database, compares fingerprints to see whether a read is
 * due, and loads the thread rows. It then joins each row with project folders from the global
 * state file and with the last lifecycle event found in the tail of the thread's rollout file.
 * Fingerprints, parsed roots and scan results are kept between passes so that unchanged files are
 * not parsed again. Failures of the database end the pass without a list, while failures of the
 * global state or a rollout file only make the summaries poorer.
 */
#include "codex_sessions/codex_session_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "codex_routing/codex_desktop_app.hpp"
#include "codex_routing/codex_file_access.hpp"
#include "codex_routing/codex_paths.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Error = CodexSessionReadError;
using Date = CodexSessionReader::Date;
namespace P = CodexSessionPresentation;

// SQLite opens its files itself; with this in place of its "open" none of those opens waits on a
// FIFO or device standing where the Codex app's database files should be (a read of one then
// fails, and so does the pass). For regular files the flag changes nothing.
int nonBlockingOpen(const char* path, int flags, int mode) {
  return ::open(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
}

// The static initializer runs once, even with several threads calling. The replacement applies to
// the process's default SQLite file system, so it reaches every later connection that uses it, and
// it has to be in place before the first open here. System calls can be replaced from version 3 of
// the VFS structure on, hence the version test before the member is touched.
void installNonBlockingOpen() {
  static const bool installed = [] {
    if (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall)
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&nonBlockingOpen));
    return true;
  }();
  (void)installed;
}

// A read-only URI for the path: "mode=ro", and "readonly_shm" so the write-ahead log's index is
// only read too (a plain read-only connection still writes its read marks into the Codex app's
// "-shm" file, and creates one that is missing). Never "immutable", which would read stale pages
// while the Codex app writes.
std::string readOnlyURI(const std::string& path) {
  // The path has to be absolute: its leading slash closes the empty host part of the URI, while a
  // relative path would have its first component taken for a host.
  std::string out = "file://";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out + "?mode=ro&readonly_shm=1";
}

// SQL NULL becomes an empty text, so callers test for empty only. The text is fetched before its
// byte count because the count refers to the converted UTF-8 form, and using the count keeps any
// embedded zero bytes.
std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Finalizes on every return path; SQLite accepts a null handle here, so a failed prepare needs no
// special case.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};
// SQLite can hand back a handle even when opening fails, and that one must be closed too, which
// the destructor does. In loadThreadRows the statement is declared after the database and is
// therefore finalized before the connection closes.
struct Database {
  sqlite3* handle = nullptr;
  ~Database() { sqlite3_close_v2(handle); }
};

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// "MAX(" of several parts, the part alone, or `none` without parts.
std::string maximumOf(const std::vector<std::string>& parts, const std::string& none) {
  if (parts.empty()) return none;
  // A lone part must stay bare: with a single argument SQLite's MAX is the aggregate over all
  // rows, not the larger of several values.
  if (parts.size() == 1) return parts.front();
  return "MAX(" + joined(parts, ", ") + ")";
}

// Yields milliseconds, multiplying columns that hold seconds: 1700000000 becomes 1700000000000.
// NULL is not greater than 0, so it ends up in the ELSE branch as 0. That matters because the
// scalar MAX returns NULL as soon as one of its arguments is NULL.
std::string positive(const std::string& column, bool seconds) {
  return "CASE WHEN " + column + " > 0 THEN " + column + (seconds ? " * 1000" : "") + " ELSE 0 END";
}

// Accepts the text only when the whole of it is one number that fits 64 bits. from_chars takes no
// plus sign, so one is removed first; "+12" gives 12, while "12a", "++12" and an overflowing
// number give none.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty() || text.starts_with("+")) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Asks for `size` bytes from the start, the length the caller has already measured and checked
// against its limit.
std::optional<std::string> readWholeFile(const std::string& path, std::uint64_t size) {
  auto file = CodexReadableFile::open(path);
  if (!file) return std::nullopt;
  auto bytes = file->read(0, size);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Optional text under `key` (null counts as absent); false when it holds another type.
bool optionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A number of digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// An ISO 8601 internet date-time: date, "T", time with colons, an optional fraction only when
// `fractional` (then required), and "Z" or a numeric offset.
std::optional<Date> internetDateTime(std::string_view text, bool fractional) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || !expect(text, at, 'T')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  if (fractional) {
    if (!expect(text, at, '.')) return std::nullopt;
    std::int64_t scale = 100'000'000, value = 0;
    const auto start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // The first digit is worth 100,000,000 ns and each further one a tenth of that: ".25" adds
      // 200,000,000 and 50,000,000. After nine digits the scale is 0, so further digits are
      // consumed but add nothing.
      if (scale > 0) value += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(value);
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto hours = digits(text, at, 2);
    if (!hours) return std::nullopt;
    // The colon inside the offset is optional: "+0200" and "+02:00" mean the same.
    if (at < text.size() && text[at] == ':') ++at;
    const auto minutes = digits(text, at, 2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset = std::chrono::minutes(sign * (*hours * 60 + *minutes));
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The digits were only checked for form so far. This refuses dates such as 30 February, and also
  // second 60, so a leap second does not parse.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                     std::chrono::seconds(*second) + fraction;
  // The offset is how far local time runs ahead of UTC, so it is subtracted.
  return std::chrono::time_point_cast<Date::duration>(local - offset);
}

}  // namespace

CodexSessionReader::CodexSessionReader(std::string codexDirectoryURL) : codexDirectoryURL_(std::move(codexDirectoryURL)) {}

// Tells two outcomes apart that the caller treats differently: an error number when the directory
// cannot be opened, and an empty optional when it holds no matching file. Numbers are compared as
// integers, so state_10.sqlite beats state_9.sqlite although it sorts before it as text.
std::expected<std::optional<std::string>, int> CodexSessionReader::newestStateDatabaseURL() const {
  DIR* directory = ::opendir(codexDirectoryURL_.c_str());
  if (!directory) return std::unexpected(errno);
  std::optional<std::string> newest;
  std::int64_t largest = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    // 13 is the combined length of "state_" and ".sqlite", which keeps the subtraction below from
    // wrapping. In "state_12.sqlite", 15 characters long, two remain and give "12"; with 13 the
    // rest is empty and decimalInteger refuses it.
    if (!name.starts_with("state_") || !name.ends_with(".sqlite") || name.size() < 13) continue;
    const auto number = decimalInteger(name.substr(6, name.size() - 13));
    if (!number) continue;
    // The test for `newest` lets the first match in whatever its number; on equal numbers the one
    // met first stays.
    if (!newest || *number > largest) {
      newest = codexDirectoryURL_ + "/" + std::string(name);
      largest = *number;
    }
  }
  ::closedir(directory);
  return newest;
}

// The queries are built from the columns that really exist, since the schema belongs to another
// app. Column 1 of table_info is the name. A missing table gives no rows and thus an empty set,
// which loadThreadRows refuses because "id" is not in it.
std::expected<std::set<std::string>, Error> CodexSessionReader::threadColumns(sqlite3* in) {
  Statement statement;
  if (sqlite3_prepare_v2(in, "PRAGMA table_info(threads)", -1, &statement.handle, nullptr) != SQLITE_OK)
    return std::unexpected(Error::incompatibleSchema);
  std::set<std::string> names;
  while (sqlite3_step(statement.handle) == SQLITE_ROW) names.insert(columnText(statement.handle, 1));
  return names;
}

// The latest of the time columns present, in milliseconds. A row with updated_at_ms 0 and
// updated_at 1700000000 still gets 1700000000000, because each column is brought to the same unit
// before the maximum is taken. With none of the six columns nothing could be filtered or sorted by
// time, so the schema is rejected.
std::expected<std::string, Error> CodexSessionReader::activityExpression(const std::set<std::string>& columns) {
  std::vector<std::string> parts;
  for (const auto& [column, seconds] : {std::pair{"updated_at_ms", false}, std::pair{"recency_at_ms", false},
                                        std::pair{"updated_at", true}, std::pair{"recency_at", true},
                                        std::pair{"created_at_ms", false}, std::pair{"created_at", true}})
    if (columns.contains(column)) parts.push_back(positive(column, seconds));
  if (parts.empty()) return std::unexpected(Error::incompatibleSchema);
  return maximumOf(parts, "");
}

// Unlike the activity, a creation time is optional: without either column the expression is the
// constant 0, which loadThreadRows turns into an absent date.
std::string CodexSessionReader::creationExpression(const std::set<std::string>& columns) {
  std::vector<std::string> parts;
  if (columns.contains("created_at_ms")) parts.push_back(positive("created_at_ms", false));
  if (columns.contains("created_at")) parts.push_back(positive("created_at", true));
  return maximumOf(parts, "0");
}

// Prefers a name that is not blank over the title: name '  ' and title 'Fix login' give the title.
// The final '' also keeps COALESCE valid when only one column exists, as SQLite demands at least
// two arguments.
std::string CodexSessionReader::titleExpression(const std::set<std::string>& columns) {
  std::vector<std::string> parts;
  if (columns.contains("name")) parts.emplace_back("NULLIF(TRIM(name), '')");
  if (columns.contains("title")) parts.emplace_back("NULLIF(TRIM(title), '')");
  if (parts.empty()) return "''";
  return "COALESCE(" + joined(parts, ", ") + ", '')";
}

// Builds one statement whose eight result columns keep their positions whatever the schema offers;
// loadThreadRows reads them by index, so both must change together. The single placeholder is the
// cutoff in milliseconds. Sorting newest first before the limit means that the oldest threads fall
// away when there are more than 2000.
std::expected<std::string, Error> CodexSessionReader::threadQuery(const std::set<std::string>& columns,
                                                                  bool showsAutomationThreads) {
  const auto activity = activityExpression(columns);
  if (!activity) return std::unexpected(activity.error());
  // A missing column is replaced by the literal '' so that the columns after it do not shift.
  const auto coalesced = [&](const char* column) {
    return columns.contains(column) ? "COALESCE(" + std::string(column) + ", '')" : std::string("''");
  };
  std::vector<std::string> conditions{*activity + " >= ?"};
  if (columns.contains("agent_path")) conditions.emplace_back("(agent_path IS NULL OR TRIM(agent_path) = '')");
  if (columns.contains("thread_source")) {
    std::vector<std::string> sources;
    for (const auto& source : CodexAutomationThreadPreference::includedNormalizedThreadSources(showsAutomationThreads))
      sources.push_back("'" + source + "'");
    // Threads without a source pass in both settings; the others must match the included sources
    // after trimming and lowering.
    conditions.push_back("(thread_source IS NULL OR TRIM(thread_source) = '' OR LOWER(TRIM(thread_source)) IN (" +
                         joined(sources, ", ") + "))");
  }
  return "SELECT id, rollout_path, " + coalesced("cwd") + ", " + titleExpression(columns) + ",\n       " + *activity +
         ", " + coalesced("source") + ",\n       " + coalesced("thread_source") + ", " + creationExpression(columns) +
         "\nFROM threads\nWHERE " + joined(conditions, " AND ") + "\nORDER BY " + *activity + " DESC\nLIMIT 2000";
}

// The column holds either plain text or a JSON object, and an object with a "subagent" key marks a
// thread that is not listed. The brace test spares plain texts the parser. Text that starts with a
// brace but does not parse counts as not a subagent.
bool CodexSessionReader::isSubagentSource(std::string_view source) {
  const auto trimmed = text::trim(source);
  if (!trimmed.starts_with("{")) return false;
  const auto json = nlohmann::json::parse(trimmed, nullptr, false);
  return !json.is_discarded() && json.is_object() && json.contains("subagent");
}

// Opens a fresh connection for each call, learns the columns, builds the query for them and
// filters the rows once more in code. Errors up to the prepared query are returned; what happens
// afterwards only shortens the list.
std::expected<std::vector<CodexThreadRow>, Error> CodexSessionReader::loadThreadRows(const std::string& from,
                                                                                     Date cutoff,
                                                                                     bool showsAutomationThreads) const {
  // The database must be a regular file before SQLite opens it at all.
  if (!CodexReadableFile::open(from)) return std::unexpected(Error::databaseUnavailable);
  installNonBlockingOpen();
  Database database;
  if (sqlite3_open_v2(readOnlyURI(from).c_str(), &database.handle,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI, nullptr) != SQLITE_OK ||
      !database.handle)
    return std::unexpected(Error::databaseUnavailable);
  // Bounds the wait for the Codex app's locks.
  sqlite3_busy_timeout(database.handle, 250);
  const auto columns = threadColumns(database.handle);
  if (!columns) return std::unexpected(columns.error());
  if (!columns->contains("id") || !columns->contains("rollout_path")) return std::unexpected(Error::incompatibleSchema);
  const auto query = threadQuery(*columns, showsAutomationThreads);
  if (!query) return std::unexpected(query.error());
  Statement statement;
  if (sqlite3_prepare_v2(database.handle, query->c_str(), -1, &statement.handle, nullptr) != SQLITE_OK)
    return std::unexpected(Error::queryFailed);
  // The cutoff has to be in milliseconds, the unit the activity expression produces.
  sqlite3_bind_int64(statement.handle, 1,
                     std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count());
  std::vector<CodexThreadRow> rows;
  // Any other step result (done, busy, an error) ends the rows; those read so far are kept.
  while (sqlite3_step(statement.handle) == SQLITE_ROW) {
    if (isSubagentSource(columnText(statement.handle, 5))) continue;
    const auto threadSource = columnText(statement.handle, 6);
    if (!CodexAutomationThreadPreference::includes(threadSource, showsAutomationThreads)) continue;
    const auto activity = sqlite3_column_int64(statement.handle, 4);
    // Activity 0 means that no time column held a positive value, so there is no date to sort or
    // show.
    if (activity < 1) continue;
    const auto creation = sqlite3_column_int64(statement.handle, 7);
    CodexThreadRow row;
    row.id = columnText(statement.handle, 0);
    row.rolloutPath = columnText(statement.handle, 1);
    row.cwd = columnText(statement.handle, 2);
    row.title = columnText(statement.handle, 3);
    row.lastActivityAt = Date(std::chrono::milliseconds(activity));
    if (creation >= 1) row.createdAt = Date(std::chrono::milliseconds(creation));
    row.isAutomationThread = CodexAutomationThreadPreference::isAutomation(threadSource);
    // The id keys the project roots and the rollout path leads to the lifecycle events, so a row
    // lacking either is dropped.
    if (!row.id.empty() && !row.rolloutPath.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// The tilde is expanded first because the result decides whether the path is absolute. A relative
// "sessions/a.jsonl" is taken from the Codex directory, not from the process's working directory.
std::string CodexSessionReader::resolvedRolloutURL(std::string_view rolloutPath) const {
  auto expanded = CodexPaths::expandingTilde(rolloutPath);
  if (expanded.starts_with("/")) return expanded;
  return codexDirectoryURL_ + "/" + expanded;
}

// Size and modification time stand in for the content: two equal fingerprints are taken to mean an
// unchanged file. stat follows links, so the fingerprint is that of the target.
std::optional<FileFingerprint> CodexSessionReader::fileFingerprint(const std::string& url) {
  struct stat status {};
  if (::stat(url.c_str(), &status) != 0 || status.st_size < 0) return std::nullopt;
  return FileFingerprint{static_cast<std::uint64_t>(status.st_size),
                         static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9};
}

// The set removes duplicates after canonicalization and fixes the order, so the same folders give
// the same list in whichever order they came. Paths without a canonical form are left out.
std::vector<std::string> CodexSessionReader::normalizedRoots(const std::vector<std::string>& paths) {
  std::set<std::string> roots;
  for (const auto& path : paths)
    if (auto root = P::canonicalProjectPathForMatching(path)) roots.insert(std::move(*root));
  return {roots.begin(), roots.end()};
}

// Maps each thread id to its project folders, taken from three objects of the global state file.
// Parsing is all or nothing: any value of an unexpected type returns the previous map whole, so a
// file caught in a bad state cannot remove folders already known. Must be called with the pass
// lock held, as loadRecentSessions does, because it writes the cache.
std::map<std::string, std::vector<std::string>> CodexSessionReader::loadAssociatedRoots() {
  const auto path = codexDirectoryURL_ + "/" + CodexDesktopApp::globalStateFileName;
  const auto fingerprint = fileFingerprint(path);
  // The size is checked before any byte is read, so an oversized file costs no more than a stat.
  if (!fingerprint || fingerprint == globalStateFingerprint_ || fingerprint->size > maximumGlobalStateBytes)
    return cachedAssociatedRoots_;
  const auto bytes = readWholeFile(path, fingerprint->size);
  if (!bytes) return cachedAssociatedRoots_;
  const auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return cachedAssociatedRoots_;

  // A present key whose value has another type makes the whole file fail to decode.
  const auto objectAt = [&](const char* key, const nlohmann::json*& out) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    out = &*it;
    return true;
  };
  const nlohmann::json *assignments = nullptr, *projects = nullptr, *hints = nullptr;
  if (!objectAt("thread-project-assignments", assignments) || !objectAt("local-projects", projects) ||
      !objectAt("thread-workspace-root-hints", hints))
    return cachedAssociatedRoots_;
  struct Assignment {
    std::optional<std::string> projectID, path, cwd;
  };
  std::map<std::string, Assignment> assigned;
  std::map<std::string, std::optional<std::vector<std::string>>> localRoots;
  std::map<std::string, std::string> hinted;
  if (assignments)
    for (const auto& [thread, value] : assignments->items()) {
      if (!value.is_object()) return cachedAssociatedRoots_;
      Assignment assignment;
      if (!optionalText(value, "projectId", assignment.projectID) || !optionalText(value, "path", assignment.path) ||
          !optionalText(value, "cwd", assignment.cwd))
        return cachedAssociatedRoots_;
      assigned.emplace(thread, std::move(assignment));
    }
  if (projects)
    for (const auto& [id, value] : projects->items()) {
      if (!value.is_object()) return cachedAssociatedRoots_;
      // The entry is created even when "rootPaths" is absent; its empty optional then means that
      // the project is known but lists no folders.
      auto& roots = localRoots[id];
      if (const auto list = value.find("rootPaths"); list != value.end() && !list->is_null()) {
        if (!list->is_array()) return cachedAssociatedRoots_;
        roots.emplace();
        for (const auto& root : *list) {
          if (!root.is_string()) return cachedAssociatedRoots_;
          roots->push_back(root.get<std::string>());
        }
      }
    }
  if (hints)
    for (const auto& [thread, value] : hints->items()) {
      if (!value.is_string()) return cachedAssociatedRoots_;
      hinted.emplace(thread, value.get<std::string>());
    }

  std::map<std::string, std::vector<std::string>> result;
  // An assignment collects its own path and cwd, the folders of the project it names, and the
  // thread's hint. A project id that is not among the local projects simply adds nothing.
  for (const auto& [thread, assignment] : assigned) {
    std::vector<std::string> collected;
    if (assignment.path) collected.push_back(*assignment.path);
    if (assignment.cwd) collected.push_back(*assignment.cwd);
    if (assignment.projectID)
      if (const auto it = localRoots.find(*assignment.projectID); it != localRoots.end() && it->second)
        collected.insert(collected.end(), it->second->begin(), it->second->end());
    if (const auto it = hinted.find(thread); it != hinted.end()) collected.push_back(it->second);
    result[thread] = normalizedRoots(collected);
  }
  // This loop brings in the threads that have a hint but no assignment, for which result[thread]
  // starts empty. For the others the hint is already there and the set in normalizedRoots absorbs
  // the repetition.
  for (const auto& [thread, hint] : hinted) {
    auto collected = result[thread];
    collected.push_back(hint);
    result[thread] = normalizedRoots(collected);
  }
  // The fingerprint is stored only here, after a complete parse. Each early return above leaves
  // the old one, so a file that could not be used is tried again on the next read.
  globalStateFingerprint_ = fingerprint;
  cachedAssociatedRoots_ = result;
  return result;
}

// The parser requires a fraction when asked for one, so both forms are tried in turn.
std::optional<Date> CodexSessionReader::rolloutTimestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto date = internetDateTime(*text, true)) return date;
  return internetDateTime(*text, false);
}

// Searches the last `byteCount` bytes of a rollout file, one JSON object a line, for the newest
// lifecycle event. Returns none when the bytes cannot be had, which the caller does not cache; a
// readable tail without an event is a result of its own. With 1000 bytes and a count of 300 the
// read starts at 700.
std::optional<LifecycleScanResult> CodexSessionReader::readLifecycleScanResult(const std::string& from,
                                                                               std::uint64_t fileSize,
                                                                               std::uint64_t byteCount) const {
  if (fileSize == 0 || byteCount == 0 || byteCount > fileSize) return std::nullopt;
  auto file = CodexReadableFile::open(from);
  if (!file) return std::nullopt;
  const auto bytes = file->read(fileSize - byteCount, byteCount);
  if (!bytes || bytes->size() < byteCount) return std::nullopt;
  // The segments are views into `bytes`, which must outlive them.
  std::vector<std::string_view> segments;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto segment = rest.substr(0, end);
    if (!segment.empty()) segments.push_back(segment);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Only the tail was read: its first line may be the end of a line the read cut.
  if (byteCount < fileSize && !segments.empty()) segments.erase(segments.begin());
  bool sawActivity = false;
  // Going backwards, the first event met is the latest, so the search can stop there. A last line
  // still being written does not parse and is skipped like any other line of unexpected shape.
  for (auto segment = segments.rbegin(); segment != segments.rend(); ++segment) {
    const auto line = nlohmann::json::parse(*segment, nullptr, false);
    if (line.is_discarded() || !line.is_object()) continue;
    const auto type = line.find("type");
    if (type == line.end() || !type->is_string()) continue;
    std::optional<std::string> timestamp;
    if (!optionalText(line, "timestamp", timestamp)) continue;
    std::optional<std::string> payloadType;
    if (const auto payload = line.find("payload"); payload != line.end() && !payload->is_null()) {
      if (!payload->is_object() || !optionalText(*payload, "type", payloadType)) continue;
    }
    if (type->get<std::string>() != "event_msg" || !payloadType) continue;
    std::optional<CodexSessionLifecycleEvent> event;
    if (*payloadType == "task_started") event = CodexSessionLifecycleEvent::taskStarted;
    if (*payloadType == "task_complete") event = CodexSessionLifecycleEvent::taskComplete;
    if (*payloadType == "turn_aborted") event = CodexSessionLifecycleEvent::turnAborted;
    if (event) return LifecycleScanResult{event, rolloutTimestamp(timestamp), true};
    // Another kind of event message shows that the session did something, even if the tail holds
    // neither its start nor its end. The caller passes this on to the state decision.
    sawActivity = true;
  }
  return LifecycleScanResult{std::nullopt, std::nullopt, sawActivity};
}

// Answers from the cache while the file's fingerprint is unchanged, and otherwise reads the tail
// if the pass still has budget for it. Cached answers cost no budget. Absent, empty and unreadable
// files give an empty result.
LifecycleScanResult CodexSessionReader::lifecycleScanResult(const std::string& in, std::uint64_t& remainingReadBytes) {
  const auto fingerprint = fileFingerprint(in);
  if (!fingerprint) return LifecycleScanResult::empty();
  if (const auto it = lifecycleCache_.find(in); it != lifecycleCache_.end() && it->second.fingerprint == *fingerprint)
    return it->second.result;
  if (fingerprint->size == 0) return LifecycleScanResult::empty();
  const auto byteCount = std::min(fingerprint->size, rolloutTailBytes);
  // The scan is put off, not shortened: the flag makes the next pass run even if the database has
  // not changed, and by then the files read now are cached and leave the budget to the rest. A
  // smaller tail later in this pass may still fit.
  if (remainingReadBytes < byteCount) {
    hasDeferredLifecycleScans_ = true;
    return LifecycleScanResult::empty();
  }
  // The budget is charged before the read, so a failing read counts against it as well.
  remainingReadBytes -= byteCount;
  const auto result = readLifecycleScanResult(in, fingerprint->size, byteCount);
  if (!result) return LifecycleScanResult::empty();
  lifecycleCache_.insert_or_assign(in, LifecycleCacheEntry{*fingerprint, *result});
  return *result;
}

// No value means that there is nothing new to publish, either because nothing changed or because
// the read failed; an empty list means that there really are no sessions. The caller must keep the
// two apart, or a failed read would clear its list.
std::optional<std::vector<CodexSessionSummary>> CodexSessionReader::loadRecentSessions(Date now,
                                                                                       bool showsAutomationThreads) {
  std::lock_guard pass(passLock_);
  const auto database = newestStateDatabaseURL();
  if (!database) return std::nullopt;
  if (!*database) return std::vector<CodexSessionSummary>{};
  // Taken before the rows are read, so a write that lands during the read leaves a different
  // fingerprint behind and the next pass notices it. The "-wal" file belongs to it because new
  // commits go there first and may leave the main file untouched.
  std::optional<StateDatabaseFingerprint> current;
  if (const auto fingerprint = fileFingerprint(**database))
    current = StateDatabaseFingerprint{*fingerprint, fileFingerprint(**database + "-wal")};
  if (current == lastStateDatabaseFingerprint_ && lastShowsAutomationThreads_ == showsAutomationThreads &&
      !hasDeferredLifecycleScans_ && lastFullRefreshAt_ && now - *lastFullRefreshAt_ < fullReadInterval)
    return std::nullopt;

  const auto rows = loadThreadRows(**database, now - P::historyInterval, showsAutomationThreads);
  if (!rows) return std::nullopt;
  const auto roots = loadAssociatedRoots();
  std::uint64_t budget = rolloutBytesPerPass;
  std::set<std::string> seen;
  // Cleared only once the rows are in hand. If loading them fails, an earlier deferral stays noted
  // and the next pass is not skipped on its account.
  hasDeferredLifecycleScans_ = false;
  std::vector<CodexSessionSummary> sessions;
  // Threads of one project share their folder: each folder is resolved (a walk of its links) once a pass.
  std::map<std::string, std::optional<std::string>, std::less<>> canonicalFolders;
  for (const auto& row : *rows) {
    const auto rollout = resolvedRolloutURL(row.rolloutPath);
    seen.insert(rollout);
    // The rows come newest first, so the read budget goes to the most recently active threads
    // before the older ones.
    const auto scan = lifecycleScanResult(rollout, budget);
    CodexSessionSummary session;
    session.id = row.id;
    session.title = P::normalizedTitle(row.title);
    session.createdAt = row.createdAt;
    session.lastActivityAt = row.lastActivityAt;
    session.state = P::state(scan.event, scan.sawActivityEnvelope, row.lastActivityAt, now);
    std::set<std::string> projectRoots;
    if (const auto it = roots.find(row.id); it != roots.end()) projectRoots.insert(it->second.begin(), it->second.end());
    auto folder = canonicalFolders.find(row.cwd);
    // A folder without a canonical form is stored as well, so it too is resolved once a pass.
    if (folder == canonicalFolders.end())
      folder = canonicalFolders.emplace(row.cwd, P::canonicalProjectPathForMatching(row.cwd)).first;
    if (folder->second) projectRoots.insert(*folder->second);
    session.projectRoots.assign(projectRoots.begin(), projectRoots.end());
    // A completion whose timestamp is missing or unreadable is dated by the row's last activity.
    if (scan.event == CodexSessionLifecycleEvent::taskComplete) session.completionAt = scan.eventAt.value_or(row.lastActivityAt);
    session.isAutomationThread = row.isAutomationThread;
    sessions.push_back(std::move(session));
  }
  // Drops the results of rollout files that no row refers to any more, which keeps the cache no
  // larger than the current list.
  std::erase_if(lifecycleCache_, [&](const auto& item) { return !seen.contains(item.first); });
  // Recorded at the end, so a pass that returned early on a failure does not count as a full read.
  lastStateDatabaseFingerprint_ = current;
  lastFullRefreshAt_ = now;
  lastShowsAutomationThreads_ = showsAutomationThreads;
  return P::sorted(std::move(sessions));
}

}  // namespace velmora::mac
