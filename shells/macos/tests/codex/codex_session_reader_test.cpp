// The Codex session reader over Codex folders the tests write: the database's schema variants and
// its query, the rows it drops, the change test that skips most passes, rollout tails and their
// cache, the global state file's roots, files that are not regular, and that nothing is written.

#include "codex_sessions/codex_session_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "codex_state_fixture.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace testing::codex;
using Event = CodexSessionLifecycleEvent;
using State = CodexSessionState;
using Error = CodexSessionReadError;

// Passed to the passes as the current time, so ages and the one-minute skip can be stepped through
// without waiting. The rollout events written without a time of their own carry 10:00, two hours
// earlier.
const CodexDate kNow = at("2026-03-04T12:00:00.000Z");
constexpr auto minutes = [](int n) { return std::chrono::minutes(n); };

// One reader serves a whole test, so its caches, its last good roots and its memory of the
// previous pass carry over from call to call. Several tests depend on that; others call the
// reader's parts directly.
class CodexReader : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path() / "codex"; }
  // Returns the path with links resolved, because the reader reports roots in that form and a
  // temporary folder may itself lie behind a link.
  std::string project(const std::string& name) {
    fs::create_directories(home_.path() / "projects" / name);
    return fs::canonical(home_.path() / "projects" / name).string();
  }
  // The returned path is relative to the Codex folder, as stored in the rollout_path column; the
  // reader has to find the file from there.
  std::string rollout(const std::string& name, const std::string& body) {
    write(dir() / "sessions" / name, body);
    return "sessions/" + name;
  }
  // A thread with activity `age` before now, created an hour before that.
  std::map<std::string, std::string> thread(const std::string& id, const std::string& rolloutPath,
                                            const std::string& cwd, std::chrono::seconds age) {
    // Values are pieces of SQL, so text must be quoted while numbers and NULL go in bare. With an
    // age of one minute the activity is 11:59 and the creation 10:59.
    return {{"id", quoted(id)},
            {"rollout_path", quoted(rolloutPath)},
            {"cwd", quoted(cwd)},
            {"title", quoted("Title of " + id)},
            {"updated_at_ms", std::to_string(millis(kNow - age))},
            {"created_at_ms", std::to_string(millis(kNow - age - minutes(60)))}};
  }
  CodexSessionReader& reader() { return reader_; }

  // Must stay declared before reader_, whose initializer uses it: members are built in declaration
  // order.
  testing::TempDir home_;
  CodexSessionReader reader_{(home_.path() / "codex").string()};
};

// A pass over a readable folder without a usable database gives an empty list. That differs from
// nullopt, which stands for a pass that failed or was skipped.
TEST_F(CodexReader, TheNewestStateDatabase) {
  fs::create_directories(dir());
  EXPECT_EQ(reader().loadRecentSessions(kNow, false), std::vector<CodexSessionSummary>{});
  // None of these counts as a state database: the number is missing, the case is wrong, the middle
  // is not a number, or something follows the ending.
  for (const auto* name : {"state_.sqlite", "STATE_5.sqlite", "state_x.sqlite", "state_5.sqlite.bak"})
    write(dir() / name, "");
  // The outer value is present because the folder could be listed; the inner one is empty because
  // no name qualified.
  EXPECT_EQ(reader().newestStateDatabaseURL().value(), std::nullopt);
  EXPECT_EQ(reader().loadRecentSessions(kNow, false), std::vector<CodexSessionSummary>{});
  // Numbers are compared as integers. In text order state_3 would come after state_12, yet 12 has
  // to win. The signed names lose by value as well, since 7 and -20 are both lower.
  for (const auto* name : {"state_3.sqlite", "state_12.sqlite", "state_+7.sqlite", "state_-20.sqlite"})
    write(dir() / name, "");
  EXPECT_EQ(reader().newestStateDatabaseURL().value(), (dir() / "state_12.sqlite").string());
  // A folder that can't be listed is an error for the lookup, and the pass then reports nullopt
  // instead of an empty list, so "no sessions" isn't confused with "could not look".
  CodexSessionReader missing((home_.path() / "absent").string());
  EXPECT_FALSE(missing.newestStateDatabaseURL());
  EXPECT_EQ(missing.loadRecentSessions(kNow, false), std::nullopt);
}

TEST_F(CodexReader, QueryTextsFollowTheSchema) {
  using R = CodexSessionReader;
  // Columns in seconds are scaled to milliseconds, and NULL or negative values become 0. A single
  // term stands without MAX, because in SQLite MAX with one argument is an aggregate over rows.
  EXPECT_EQ(R::activityExpression({"id", "recency_at"}).value(), "CASE WHEN recency_at > 0 THEN recency_at * 1000 ELSE 0 END");
  // Without a time column there is nothing to filter or sort by, so the schema is refused. Title
  // and creation merely fall back to '' and 0.
  EXPECT_EQ(R::activityExpression({"id", "name"}).error(), Error::incompatibleSchema);
  EXPECT_EQ(R::titleExpression({"id"}), "''");
  EXPECT_EQ(R::creationExpression({"id"}), "0");
  // The name goes before the title. NULLIF turns a blank value into NULL, which lets COALESCE move
  // on to the next one.
  EXPECT_EQ(R::titleExpression({"name", "title"}), "COALESCE(NULLIF(TRIM(name), ''), NULLIF(TRIM(title), ''), '')");
  std::set<std::string> all;
  // Entries of kAllColumns hold a name and a type, as in "id TEXT", so the text is cut at the
  // first space.
  for (const auto& column : kAllColumns) all.insert(column.substr(0, column.find(' ')));
  // The terms follow a fixed order and not the alphabetical order of the set. The ELSE 0 in each
  // matters: SQLite's MAX over several arguments is NULL as soon as one of them is, which would
  // lose rows with a single empty time.
  const std::string activity =
      "MAX(CASE WHEN updated_at_ms > 0 THEN updated_at_ms ELSE 0 END, CASE WHEN recency_at_ms > 0 THEN recency_at_ms "
      "ELSE 0 END, CASE WHEN updated_at > 0 THEN updated_at * 1000 ELSE 0 END, CASE WHEN recency_at > 0 THEN recency_at "
      "* 1000 ELSE 0 END, CASE WHEN created_at_ms > 0 THEN created_at_ms ELSE 0 END, CASE WHEN created_at > 0 THEN "
      "created_at * 1000 ELSE 0 END)";
  // The placeholder takes the oldest activity allowed, in milliseconds. Passing true adds
  // 'automation' to the accepted sources; NULL and blank sources pass as the user's own. The
  // source column is selected but not filtered here, since finding a subagent in it means reading
  // JSON.
  EXPECT_EQ(R::threadQuery(all, true).value(),
            "SELECT id, rollout_path, COALESCE(cwd, ''), COALESCE(NULLIF(TRIM(name), ''), NULLIF(TRIM(title), ''), ''),\n"
            "       " + activity + ", COALESCE(source, ''),\n"
            "       COALESCE(thread_source, ''), MAX(CASE WHEN created_at_ms > 0 THEN created_at_ms ELSE 0 END, CASE WHEN "
            "created_at > 0 THEN created_at * 1000 ELSE 0 END)\n"
            "FROM threads\n"
            "WHERE " + activity + " >= ? AND (agent_path IS NULL OR TRIM(agent_path) = '') AND (thread_source IS NULL OR "
            "TRIM(thread_source) = '' OR LOWER(TRIM(thread_source)) IN ('user', 'automation'))\n"
            "ORDER BY " + activity + " DESC\nLIMIT 2000");
  // Having the key is what counts, so even a null value marks a subagent. The plain word, an
  // object without the key and broken JSON don't, and broken JSON raises no error.
  EXPECT_TRUE(R::isSubagentSource(" {\"subagent\": null} "));
  EXPECT_FALSE(R::isSubagentSource("subagent"));
  EXPECT_FALSE(R::isSubagentSource("{\"parent\":1}"));
  EXPECT_FALSE(R::isSubagentSource("{broken"));
}

// Six rows go in and one comes out; each of the other five breaks a single rule. The table also
// lacks most columns, so the query has to be built from those present.
TEST_F(CodexReader, SchemaVariantsAndTheRowsThatAreLeftOut) {
  const auto p = project("proj");
  {
    // recency_at alone (seconds), no name or title, no thread_source.
    CodexStateDatabase db(dir() / "state_1.sqlite", {"id TEXT", "rollout_path TEXT", "cwd TEXT", "recency_at REAL", "source TEXT"});
    // The REAL column holds seconds with a fraction. The sub folder is never created, and its path
    // is still reported as a root.
    db.insert({{"id", "'a'"}, {"rollout_path", "'r/a'"}, {"cwd", quoted(p + "/sub")},
               {"recency_at", std::to_string(millis(kNow - minutes(5)) / 1000.0)}, {"source", "'cli'"}});
    // As recent as a row can be, so its source alone keeps it out.
    db.insert({{"id", "'sub'"}, {"rollout_path", "'r/sub'"}, {"recency_at", std::to_string(millis(kNow) / 1000)},
               {"source", quoted("{\"subagent\":{\"parent\":\"a\"}}")}});
    db.insert({{"id", "''"}, {"rollout_path", "'r/x'"}, {"recency_at", std::to_string(millis(kNow) / 1000)}});
    db.insert({{"id", "'norollout'"}, {"rollout_path", "NULL"}, {"recency_at", std::to_string(millis(kNow) / 1000)}});
    // A time of 0 yields activity 0, which lies before the cutoff.
    db.insert({{"id", "'never'"}, {"rollout_path", "'r/n'"}, {"recency_at", "0"}});
    // At 49 hours this row falls outside the period that a pass covers.
    db.insert({{"id", "'old'"}, {"rollout_path", "'r/o'"}, {"recency_at", std::to_string(millis(kNow - std::chrono::hours(49)) / 1000)}});
  }
  const auto sessions = reader().loadRecentSessions(kNow, false);
  ASSERT_TRUE(sessions);
  // Stops the test here on an empty list, because front() would then be undefined.
  ASSERT_EQ(sessions->size(), 1u);
  const auto& a = sessions->front();
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.title, "ChatGPT Work chat");
  // The creation expression yields 0 without a creation column, and 0 is reported as no date
  // rather than as the epoch.
  EXPECT_EQ(a.createdAt, std::nullopt);
  EXPECT_EQ(a.lastActivityAt, kNow - minutes(5));
  EXPECT_EQ(a.projectRoots, (std::vector<std::string>{p + "/sub"}));
  EXPECT_FALSE(a.isAutomationThread);
  EXPECT_EQ(a.state, State::inactive);  // no rollout: no lifecycle evidence
}

// User, blank and NULL sources are shown either way, automation depends on the switch, and cron
// stays out in both reads.
TEST_F(CodexReader, ThreadSourcesAndTheAutomationSwitch) {
  {
    CodexStateDatabase db(dir() / "state_1.sqlite", kAllColumns);
    for (const auto& [id, source] : std::vector<std::pair<std::string, std::string>>{
             {"user", "'user'"}, {"blank", "'  '"}, {"null", "NULL"}, {"auto", "' AutoMation '"}, {"cron", "'cron'"}}) {
      auto row = thread(id, "r/" + id, "", minutes(1));
      row["thread_source"] = source;
      db.insert(row);
    }
    auto agent = thread("agent", "r/agent", "", minutes(1));
    // This thread has no thread_source and would pass as the user's own, so the agent path alone
    // excludes it.
    agent["agent_path"] = "'worker'";
    db.insert(agent);
  }
  const auto ids = [](const std::vector<CodexSessionSummary>& sessions) {
    std::set<std::string> out;
    // The star puts the automation flag into the compared text, so one set checks both membership
    // and flag.
    for (const auto& s : sessions) out.insert(s.id + (s.isAutomationThread ? "*" : ""));
    return out;
  };
  EXPECT_EQ(ids(reader().loadRecentSessions(kNow, false).value()), (std::set<std::string>{"user", "blank", "null"}));
  // The switch changed: a full read at once.
  EXPECT_EQ(ids(reader().loadRecentSessions(kNow, true).value()), (std::set<std::string>{"user", "blank", "null", "auto*"}));
}

// Passes run at 0, 59 and 160 seconds. The call at 100 is skipped because it comes 41 seconds
// after the last full pass; the one at 160 comes 101 seconds after it and reads again although
// nothing changed.
TEST_F(CodexReader, UnchangedFilesSkipThePassForAMinute) {
  { CodexStateDatabase create(dir() / "state_2.sqlite", kAllColumns); }
  // Kept open for the whole test, since SQLite removes the write-ahead log when the last
  // connection closes.
  auto db = std::make_unique<CodexAppWriter>(dir() / "state_2.sqlite");
  db->insert(thread("t1", "r/1", "", minutes(1)));
  ASSERT_TRUE(reader().loadRecentSessions(kNow, false));
  EXPECT_EQ(reader().loadRecentSessions(kNow + std::chrono::seconds(59), false), std::nullopt);
  // Confirms that the log exists; without it the next insert would not test what the change check
  // is meant to notice.
  ASSERT_TRUE(fs::exists(dir() / "state_2.sqlite-wal"));
  // A row written into the write-ahead log alone: the pass reads it.
  db->insert(thread("t2", "r/2", "", minutes(1)));
  // The time is the same 59 seconds at which a pass was just skipped, so the new row alone causes
  // this read. A check of the main database file by itself could miss it.
  const auto withWAL = reader().loadRecentSessions(kNow + std::chrono::seconds(59), false);
  ASSERT_TRUE(withWAL);
  EXPECT_EQ(withWAL->size(), 2u);
  EXPECT_EQ(reader().loadRecentSessions(kNow + std::chrono::seconds(100), false), std::nullopt);
  EXPECT_TRUE(reader().loadRecentSessions(kNow + std::chrono::seconds(160), false));
}

TEST_F(CodexReader, AFailedPassChangesNothingAndIsTriedAgain) {
  // The name qualifies while the content isn't a database, so the failure comes from opening or
  // reading it and the pass gives nullopt.
  write(dir() / "state_1.sqlite", "this is not a database, just bytes that fill a page or two");
  EXPECT_EQ(reader().loadRecentSessions(kNow, false), std::nullopt);
  fs::remove(dir() / "state_1.sqlite");
  {
    CodexStateDatabase db(dir() / "state_1.sqlite", {"name TEXT", "updated_at_ms INTEGER"});
  }
  // This table has a time but neither id nor rollout_path; the next one has both but no time
  // column. Each is reported as an incompatible schema.
  EXPECT_EQ(reader().loadThreadRows((dir() / "state_1.sqlite").string(), kNow, false).error(), Error::incompatibleSchema);
  {
    CodexStateDatabase db(dir() / "state_2.sqlite", {"id TEXT", "rollout_path TEXT", "title TEXT"});
  }
  EXPECT_EQ(reader().loadThreadRows((dir() / "state_2.sqlite").string(), kNow, false).error(), Error::incompatibleSchema);
  {
    // The highest number makes this the file the pass picks, although two unusable databases lie
    // beside it.
    CodexStateDatabase db(dir() / "state_3.sqlite", kAllColumns);
    db.insert(thread("t", "r/t", "", minutes(1)));
  }
  EXPECT_EQ(reader().loadRecentSessions(kNow, false)->size(), 1u);
}

// Opening a named pipe for reading normally waits until someone opens it for writing. Nobody does
// here, so a reader that opened one that way would hang the test instead of failing it.
TEST_F(CodexReader, FilesThatAreNotRegularNeverBlockAPass) {
  fs::create_directories(dir() / "sessions");
  ASSERT_EQ(::mkfifo((dir() / "state_9.sqlite").c_str(), 0600), 0);
  EXPECT_EQ(reader().loadThreadRows((dir() / "state_9.sqlite").string(), kNow, false).error(), Error::databaseUnavailable);
  EXPECT_EQ(reader().loadRecentSessions(kNow, false), std::nullopt);
  // Has to go, as number 9 would outrank state_1 and the rest would test the database again.
  fs::remove(dir() / "state_9.sqlite");
  {
    CodexStateDatabase db(dir() / "state_1.sqlite", kAllColumns);
    db.insert(thread("t", "sessions/fifo.jsonl", "", minutes(1)));
  }
  // The rollout and the global state file are pipes too. The pass must still return the thread,
  // just without the lifecycle evidence or roots those files would give, hence inactive below.
  ASSERT_EQ(::mkfifo((dir() / "sessions/fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir() / ".codex-global-state.json").c_str(), 0600), 0);
  const auto sessions = reader().loadRecentSessions(kNow, false);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->front().state, State::inactive);
}

// Reading an SQLite database in write-ahead mode can itself create or change the files beside it,
// so the folder is compared before and after.
TEST_F(CodexReader, ThePassWritesNothingInTheCodexFolder) {
  const auto p = project("p");
  { CodexStateDatabase create(dir() / "state_4.sqlite", kAllColumns); }
  // Stays open so that the log and its index remain in the folder while the reader works.
  auto db = std::make_unique<CodexAppWriter>(dir() / "state_4.sqlite");
  db->insert(thread("t", rollout("t.jsonl", event("task_started")), p, minutes(1)));
  write(dir() / ".codex-global-state.json", "{\"thread-workspace-root-hints\":{\"t\":\"" + p + "\"}}");
  ASSERT_TRUE(reader().loadRecentSessions(kNow, false));
  // The Codex app writes on (the write-ahead log and its index move on), then the reader reads.
  db->insert(thread("u", rollout("u.jsonl", event("task_started")), p, minutes(1)));
  // Taken after the last write of the app's side, so a difference found later can come only from
  // the reader.
  const auto before = listing(dir());
  // Lets the clock move on, so that a write by the passes below would not carry the same time as
  // the last one before the listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checking the result of both passes is part of the proof: a skipped pass would leave the folder
  // unchanged without showing anything. The added log entries, the elapsed minutes and then the
  // switch make them full reads.
  EXPECT_EQ(reader().loadRecentSessions(kNow + std::chrono::minutes(5), false)->size(), 2u);
  ASSERT_TRUE(reader().loadRecentSessions(kNow + std::chrono::minutes(10), true));
  EXPECT_EQ(listing(dir()), before);
}

TEST_F(CodexReader, SessionsTakeTheirStateRootsAndCompletionFromTheirFiles) {
  const auto p = project("p"), q = project("q");
  {
    CodexStateDatabase db(dir() / "state_1.sqlite", kAllColumns);
    db.insert(thread("active", rollout("a.jsonl", event("task_started")), p, minutes(2)));
    // The token_count line after the completion is no lifecycle event and must not hide it.
    db.insert(thread("done", rollout("d.jsonl", event("task_complete", "2026-03-04T11:30:00Z") + event("token_count")), q,
                     minutes(20)));
    // The event counts although its time can't be read; the completion time then falls back to the
    // thread's last activity, 30 minutes before now.
    db.insert(thread("untimed", rollout("u.jsonl", event("task_complete", "not a time")), q, minutes(30)));
    // An event of another kind is still evidence of work, and with activity one minute old the
    // thread is active.
    db.insert(thread("busy", rollout("b.jsonl", event("agent_message")), p, minutes(1)));
  }
  const auto sessions = reader().loadRecentSessions(kNow, false).value();
  std::map<std::string, CodexSessionSummary> byID;
  for (const auto& s : sessions) byID.emplace(s.id, s);
  EXPECT_EQ(byID.at("active").state, State::active);
  EXPECT_EQ(byID.at("active").completionAt, std::nullopt);
  // Completed half an hour ago and yet plain completed: the reader reports what the file says, and
  // presentationState later decides whether it is recent.
  EXPECT_EQ(byID.at("done").state, State::completed);
  EXPECT_EQ(byID.at("done").completionAt, at("2026-03-04T11:30:00.000Z"));
  EXPECT_EQ(byID.at("untimed").completionAt, kNow - minutes(30));
  EXPECT_EQ(byID.at("busy").state, State::active);
  EXPECT_EQ(byID.at("done").title, "Title of done");
  // Newest creation first.
  EXPECT_EQ(sessions.front().id, "busy");
}

TEST(CodexRollouts, TheLastLifecycleEventOfTheTail) {
  testing::TempDir dir;
  CodexSessionReader reader(dir.path().string());
  // Calls the scan directly with the size and the tail length, which leaves the byte budget out of
  // these cases.
  const auto scan = [&](const std::string& body) {
    write(dir.path() / "r.jsonl", body);
    return reader.readLifecycleScanResult((dir.path() / "r.jsonl").string(), body.size(),
                                          std::min<std::uint64_t>(body.size(), CodexSessionReader::rolloutTailBytes));
  };
  // The third expected value tells whether an event_msg line was decoded, even one without a
  // lifecycle event. Line order decides, not time: 10:00:02+01:00 is 09:00:02 UTC, earlier than
  // the completion at 10:00, and still wins as the later line. Lines that don't decode are passed
  // over, including the one cut off at the end.
  struct Case {
    std::string name;
    std::string body;
    LifecycleScanResult expected;
  } cases[] = {
      {"a small file, first line included", event("task_started") + "{\"type\":\"response_item\"}\n",
       {Event::taskStarted, at("2026-03-04T10:00:00.000Z"), true}},
      {"completion then other events", event("task_complete", "2026-03-04T10:00:01.5Z") + event("token_count") + event("x"),
       {Event::taskComplete, at("2026-03-04T10:00:01.500Z"), true}},
      {"the newest lifecycle line wins", event("task_complete") + event("task_started", "2026-03-04T10:00:02+01:00"),
       {Event::taskStarted, at("2026-03-04T09:00:02.000Z"), true}},
      {"an abort", event("turn_aborted", "2026-03-04T10:00:03Z"), {Event::turnAborted, at("2026-03-04T10:00:03.000Z"), true}},
      {"only other envelope types", "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\"}}\n", {std::nullopt, std::nullopt, false}},
      {"only other event payloads", event("agent_message") + event("token_count"), {std::nullopt, std::nullopt, true}},
      {"undecodable lines are skipped",
       event("task_complete") + "{\"timestamp\":1,\"type\":\"event_msg\",\"payload\":{\"type\":\"task_started\"}}\n" +
           "{\"type\":\"event_msg\",\"payload\":\"task_started\"}\n{\"payload\":{\"type\":\"task_started\"}}\n{\"type\":\"event_m",
       {Event::taskComplete, at("2026-03-04T10:00:00.000Z"), true}},
      {"a malformed time keeps the event", event("task_complete", "2026-03-04 10:00:00Z"), {Event::taskComplete, std::nullopt, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.body), c.expected) << c.name;
  // Beyond 128 KiB only the tail is read, and its first line is dropped even when it is whole.
  const auto filler = std::string(CodexSessionReader::rolloutTailBytes - event("task_complete").size(), ' ') + "\n";
  // The filler is the tail length minus one event line plus one byte. The tail thus starts at the
  // second byte of the task_complete line, and that remnant is dropped, leaving just blanks. The
  // task_started line lies wholly outside.
  EXPECT_EQ(scan(event("task_started") + event("task_complete") + filler), (LifecycleScanResult{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(scan(event("task_started") + event("agent_message") + event("task_complete") + filler)->event, std::nullopt);
  EXPECT_EQ(CodexSessionReader::rolloutTimestamp(std::nullopt), std::nullopt);
  // A day that doesn't exist is refused instead of rolling over into March.
  EXPECT_EQ(CodexSessionReader::rolloutTimestamp("2026-02-30T00:00:00Z"), std::nullopt);
}

// The caller's budget is lowered by the bytes a scan reads. A file that doesn't fit is left for
// later with an empty result, and an unchanged file is answered from the cache free of charge.
TEST(CodexRollouts, TheBudgetDefersScansAndTheCacheSparesRereads) {
  testing::TempDir dir;
  CodexSessionReader reader(dir.path().string());
  const auto big = dir.path() / "big.jsonl", small = dir.path() / "small.jsonl";
  // With over 200,000 bytes, its cost is the full 128 KiB tail, 131,072 bytes, which is more than
  // the budget of 100,000.
  write(big, std::string(200'000, ' ') + "\n" + event("task_complete"));
  write(small, event("task_started"));
  std::uint64_t budget = 100'000;
  EXPECT_EQ(reader.lifecycleScanResult(big.string(), budget), LifecycleScanResult::empty());
  EXPECT_TRUE(reader.hasDeferredLifecycleScans());
  // A deferred scan costs nothing, so the smaller file after it can still be read.
  EXPECT_EQ(budget, 100'000u);
  EXPECT_EQ(reader.lifecycleScanResult(small.string(), budget).event, Event::taskStarted);
  // A file shorter than the tail is charged its own size.
  EXPECT_EQ(budget, 100'000u - event("task_started").size());
  // Unchanged: from the cache, nothing charged.
  const auto left = budget;
  EXPECT_EQ(reader.lifecycleScanResult(small.string(), budget).event, Event::taskStarted);
  EXPECT_EQ(budget, left);
  // Growth makes the cached result stale, so the next call reads the file again and pays for it.
  append(small, event("task_complete"));
  EXPECT_EQ(reader.lifecycleScanResult(small.string(), budget).event, Event::taskComplete);
  EXPECT_LT(budget, left);
  std::uint64_t plenty = 1 << 20;
  EXPECT_EQ(reader.lifecycleScanResult((dir.path() / "missing").string(), plenty), LifecycleScanResult::empty());
  write(dir.path() / "empty.jsonl", "");
  EXPECT_EQ(reader.lifecycleScanResult((dir.path() / "empty.jsonl").string(), plenty), LifecycleScanResult::empty());
  // Neither the missing nor the empty file used any budget.
  EXPECT_EQ(plenty, 1u << 20);
}

TEST_F(CodexReader, ADeferredScanIsReadOnTheNextPass) {
  {
    // The ages run from 60 to 124 seconds, well within the 300 second limit, so a thread that
    // isn't active below can only be one whose rollout was not read.
    CodexStateDatabase db(dir() / "state_1.sqlite", kAllColumns);
    // 65 changed rollouts of at least 128 KiB: one more than 8 MiB allows.
    for (int i = 0; i < 65; ++i)
      db.insert(thread("t" + std::to_string(i),
                       rollout("r" + std::to_string(i), std::string(CodexSessionReader::rolloutTailBytes, ' ') + "\n" + event("task_started")),
                       "", minutes(1) + std::chrono::seconds(i)));
  }
  const auto count = [](const std::vector<CodexSessionSummary>& sessions, State state) {
    return std::count_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.state == state; });
  };
  const auto first = reader().loadRecentSessions(kNow, false).value();
  // 64 tails of 131,072 bytes make exactly 8 MiB, so the budget is used up and the last thread has
  // no evidence yet, which shows as inactive.
  EXPECT_EQ(count(first, State::active), 64);
  EXPECT_EQ(count(first, State::inactive), 1);
  EXPECT_TRUE(reader().hasDeferredLifecycleScans());
  // One second later and with no file changed, this pass would normally be skipped; the pending
  // scan makes it run. The 64 cached results cost nothing, leaving room for the last one.
  const auto second = reader().loadRecentSessions(kNow + std::chrono::seconds(1), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(count(*second, State::active), 65);
  EXPECT_FALSE(reader().hasDeferredLifecycleScans());
}

// Roots come from project assignments, the projects these name, and root hints. A file that fails
// to load leaves the previous map in place.
TEST_F(CodexReader, TheGlobalStateFilesRoots) {
  const auto p = project("p"), q = project("q"), r = project("r"), h = project("h");
  fs::create_directory_symlink(p, home_.path() / "projects/p-link");
  fs::create_directories(dir());
  const auto file = dir() / ".codex-global-state.json";
  // With no file and no earlier map the result is empty; after a good read, the removal at the end
  // gives a different answer.
  EXPECT_TRUE(reader().loadAssociatedRoots().empty());
  const std::string good = R"({
    "thread-project-assignments": {
      "same": {"path": ")" + p + R"(", "cwd": ")" + (home_.path() / "projects/p-link").string() + R"("},
      "withProject": {"projectId": "proj", "path": ")" + h + R"("},
      "unknownProject": {"projectId": "nope"}
    },
    "local-projects": {"proj": {"rootPaths": [")" + q + R"(", ")" + r + R"(", "relative"]}, "bare": {}},
    "thread-workspace-root-hints": {"hinted": ")" + h + R"(/", "relativeHint": "x/y", "blankHint": "  "},
    "unrelated": [1, 2, 3]
  })";
  write(file, good);
  // The link and its target count once under "same". For withProject its own path precedes the
  // project's roots, and the relative one is dropped. Threads without a usable root keep an entry
  // with an empty list, and the project without rootPaths doesn't spoil the file.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"same", {p}}, {"withProject", {h, q, r}}, {"unknownProject", {}}, {"hinted", {h}}, {"relativeHint", {}}, {"blankHint", {}}};
  EXPECT_EQ(reader().loadAssociatedRoots(), expected);
  // Malformed: the last good map stays, and the file is tried again until it decodes.
  write(file, R"({"thread-workspace-root-hints": {"x": 1}})");
  // One number where text is expected rejects the whole file, so no half-read map replaces the
  // good one.
  EXPECT_EQ(reader().loadAssociatedRoots(), expected);
  write(file, R"({"local-projects": []})");
  EXPECT_EQ(reader().loadAssociatedRoots(), expected);
  write(file, R"({"thread-workspace-root-hints": {"only": ")" + q + R"("}})");
  // A good read replaces the map instead of adding to it: the earlier ids are gone.
  EXPECT_EQ(reader().loadAssociatedRoots(), (std::map<std::string, std::vector<std::string>>{{"only", {q}}}));
  // Larger than 2 MiB: not read.
  write(file, R"({"thread-workspace-root-hints": {"big": ")" + p + R"("}, "pad": ")" +
                  std::string(CodexSessionReader::maximumGlobalStateBytes, ' ') + "\"}");
  // The padded file is valid JSON and would yield "big", so its size alone keeps it out.
  EXPECT_EQ(reader().loadAssociatedRoots(), (std::map<std::string, std::vector<std::string>>{{"only", {q}}}));
  fs::remove(file);
  // Removing the file doesn't clear the roots; the last good map still answers.
  EXPECT_EQ(reader().loadAssociatedRoots(), (std::map<std::string, std::vector<std::string>>{{"only", {q}}}));
  // The trailing slash, the repeat and the path through p all reduce to the same folder, while the
  // blank and relative entries are dropped.
  EXPECT_EQ(CodexSessionReader::normalizedRoots({q + "/", q, " ", "rel", p + "/../q"}), (std::vector<std::string>{q}));
}

}  // namespace
}  // namespace velmora::mac
