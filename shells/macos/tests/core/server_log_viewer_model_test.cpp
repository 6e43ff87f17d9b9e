// A log window's model on the manual main actor: selection from scans, a stream run by the fake
// engine, scripted batches (order, identity, decode failures, end reasons), late results dropped
// by generation, suppression and Retry.

#include <gtest/gtest.h>

#include "server_ops/server_log_viewer_model.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Status = ServerLogViewerStatus;
using Event = ServerLogStreamEvent;
using Failure = ServerLogStreamDecodeFailure;

struct FixedWidthMeasurer final : TextMeasurer {
  double width(std::string_view text) const override { return 7.0 * static_cast<double>(unicode::utf16Length(text)); }
};

// The values are raw JSON here too, so strings must come with their quotes and text must already
// be escaped.
std::string streamFrame(const testing::JSONFields& fields) {
  testing::JSONFields all{{"schema_version", R"("server_log_stream.v1")"}};
  all.insert(all.end(), fields.begin(), fields.end());
  return testing::jsonObject(all) + "\n";
}

std::string openedFrame() {
  return streamFrame({{"event", R"("opened")"},
                {"pid", "9"},
                {"application_name", R"("Server")"},
                {"source_label", R"("console.log")"}});
}

std::string streamLineFrame(std::uint64_t sequence, const std::string& text) {
  return streamFrame({{"event", R"("line")"}, {"sequence", std::to_string(sequence)}, {"line", '"' + text + '"'}});
}

// The defaults agree with the pid and application that scan() and the target use. A test changes
// one of them to get an identity mismatch.
ServerLogStreamDecodeResult opened(std::uint32_t pid = 9, std::string application = "Server") {
  return Event{Event::Opened{pid, std::move(application), "console.log"}};
}
ServerLogStreamDecodeResult decodedLine(std::uint64_t sequence, std::string text = "x") {
  return Event{Event::Line{sequence, std::move(text)}};
}
ServerLogStreamDecodeResult ended(std::string reason) { return Event{Event::Ended{std::move(reason)}}; }

// All entries share pid, root and application, so the instance id is the one thing that tells them
// apart. An empty id leaves the evidence out, which makes the entry unverifiable; two ids make the
// selection ambiguous.
ProcessScanSnapshot scan(const std::vector<std::string>& instanceIDs) {
  std::vector<ProcessScanEntry> entries;
  for (const std::string& id : instanceIDs) {
    ProcessScanEntry entry = testing::server(9, "/w/p", "Server");
    if (!id.empty()) entry.evidence.push_back(testing::evidence("process_instance_id", id));
    entries.push_back(std::move(entry));
  }
  return testing::snapshot(std::move(entries));
}

// TMPDIR is set before a model can create its transcript. The models hold a plain pointer to the
// actor, so the actor must outlive them; models made inside a test, and the member of a derived
// fixture, are destroyed before it.
class ViewerModel : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  ManualMainActor actor;

  std::shared_ptr<ServerLogViewerViewModel> model(
      std::function<std::expected<std::string, EngineCommandError>()> resolve = [] { return testing::fakeEngine(); }) {
    ServerLogViewerDependencies dependencies{
        &actor, std::make_shared<ServerLogStreamClient>(std::make_shared<EngineCommandRunner>()),
        std::make_shared<FixedWidthMeasurer>(), std::move(resolve), 0};
    return ServerLogViewerViewModel::make(*ServerLogViewerTarget::make("/w/p", "Server", "P"), std::move(dependencies));
  }

  // The wait ends when the condition holds or after 10 seconds, so a run that hangs fails the test
  // instead of blocking it.
  bool runUntil(const std::function<bool()>& done) { return actor.runUntil(done, 10s); }

  // Reads through the snapshot that the model has published, so a line shows up here only once the
  // model has taken over the result of its append. At most 1000 rows are read, and without a
  // transcript the answer is empty.
  std::vector<std::string> lines(ServerLogViewerViewModel& m) {
    std::vector<std::string> texts;
    const auto& snapshot = m.transcriptSnapshot();
    if (!snapshot || !m.transcript()) return texts;
    auto read = m.transcript()->lines(0, snapshot->lineCount, *snapshot, 1000, 1 << 20);
    if (read)
      for (const auto& l : *read) texts.push_back(l.text);
    return texts;
  }

  // Hands one batch to the current stream and waits until the model has handled it.
  void deliver(ServerLogViewerViewModel& m, std::vector<ServerLogStreamDecodeResult> batch,
               std::optional<std::uint64_t> generation = std::nullopt) {
    bool handled = false;
    // The instance is fixed to the one streaming() starts, and the generation defaults to the
    // current one. Passing another generation makes the batch look like one from an earlier
    // stream. The callback is also called for batches that the model discards.
    m.receiveBatch(std::move(batch), {9, "inst-a"}, generation.value_or(m.generation()), [&] { handled = true; });
    ASSERT_TRUE(runUntil([&] { return handled; }));
  }
};

TEST_F(ViewerModel, StreamsTheExactInstanceAndKeepsItsOutcome) {
  testing::writeFile(dir.path() / "frames",
                     openedFrame() + streamLineFrame(1, "one") + streamLineFrame(2, "two") +
                         streamLineFrame(3, "three") +
                         streamFrame({{"event", R"("ended")"}, {"reason", R"("server_exited")"}}));
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "out-file:" + (dir.path() / "frames").string());
  auto m = model();
  int changes = 0;
  m->setObserver([&] { ++changes; });
  EXPECT_EQ(m->status(), Status{Status::Waiting{}});
  ASSERT_TRUE(m->transcriptSnapshot());

  // The status changes to Connecting inside this call, before the actor has run anything; the
  // run's results need the actor to turn.
  m->update(scan({"inst-a"}));
  EXPECT_EQ(m->status(), (Status{Status::Connecting{9}}));
  EXPECT_EQ(m->displayedPID(), 9u);
  // The active instance is cleared when the run is finished, so its absence means that no more
  // results of this run are to come.
  ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); }));
  EXPECT_EQ(m->status(), (Status{Status::Ended{9, "The server process exited."}}));
  EXPECT_EQ(m->status().detailMessage(), "The server process exited.");
  EXPECT_EQ(m->sourceLabel(), "console.log");
  EXPECT_EQ(lines(*m), (std::vector<std::string>{"one", "two", "three"}));
  // The exact count depends on how the engine's output is split into batches, so only a lower
  // bound is checked.
  EXPECT_GT(changes, 2);

  // The same instance is not streamed again; a scan without the server keeps the outcome.
  const std::uint64_t generation = m->generation();
  // The generation counts started streams. Neither a scan that finds the instance already streamed
  // nor a missing scan may raise it.
  m->update(scan({"inst-a"}));
  m->update(std::nullopt);
  EXPECT_EQ(m->generation(), generation);
  EXPECT_EQ(m->status(), (Status{Status::Ended{9, "The server process exited."}}));

  // A new instance streams at once; Retry streams the same one again.
  m->update(scan({"inst-b"}));
  EXPECT_EQ(m->generation(), generation + 1);
  ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); }));
  m->retry(scan({"inst-b"}));
  EXPECT_EQ(m->generation(), generation + 2);
  ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); }));
  // Three runs have each sent the same three lines, and three are shown: a new stream starts with
  // an empty transcript. Without that, the sequences starting again at 1 would also be refused.
  EXPECT_EQ(lines(*m), (std::vector<std::string>{"one", "two", "three"}));

  // An empty scan keeps the outcome of a finished stream on display. Waiting, by contrast,
  // replaces the ambiguous and unverifiable states in the test below, where nothing had been
  // streamed.
  m->update(testing::snapshot({}));
  EXPECT_EQ(m->status(), (Status{Status::Ended{9, "The server process exited."}}));
}

TEST_F(ViewerModel, SelectionOutcomesWithoutAStream) {
  auto m = model();
  m->update(std::nullopt);
  EXPECT_EQ(m->status(), Status{Status::Waiting{}});
  m->update(scan({"a", "b"}));
  EXPECT_EQ(m->status(), (Status{Status::Ambiguous{2}}));
  EXPECT_EQ(m->status().detailMessage(),
            "Found 2 matching servers, but no unique UI-port owner. Logs remain disconnected.");
  // The empty id gives an entry without instance evidence: one server matches, but it cannot be
  // told from an earlier process with the same pid.
  m->update(scan({""}));
  EXPECT_EQ(m->status(), (Status{Status::Unverifiable{1}}));
  EXPECT_EQ(m->status().detailMessage(),
            "Found 1 matching server process(es), but the exact process instance could not be verified. Logs "
            "remain disconnected.");
  m->update(testing::snapshot({}));
  EXPECT_EQ(m->status(), Status{Status::Waiting{}});
  EXPECT_FALSE(m->displayedPID());
  // None of these outcomes has started a stream.
  EXPECT_EQ(m->generation(), 0u);
}

TEST_F(ViewerModel, RunFailuresBecomeTheirTexts) {
  {
    // The engine's error text becomes the status once the spaces and the line feed around it are
    // trimmed.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "err:  the bound log was refused \\n\nexit:3");
    auto m = model();
    m->update(scan({"inst-a"}));
    ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); }));
    EXPECT_EQ(m->status(), (Status{Status::Failed{9, "the bound log was refused"}}));
  }
  {
    // A clean exit without an ended event still has to give an end state, so a general text stands
    // in for the missing reason.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "exit:0");
    auto m = model();
    m->update(scan({"inst-a"}));
    ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); }));
    EXPECT_EQ(m->status(), (Status{Status::Ended{9, "The log stream ended."}}));
  }
  // The engine is looked up as part of the run: the failure arrives through the actor like the
  // failure of a started process, and the active instance is cleared in the same way.
  auto missing = model([] { return std::unexpected(EngineCommandError{EngineCommandError::BinaryNotFound{"none"}}); });
  missing->update(scan({"inst-a"}));
  ASSERT_TRUE(runUntil([&] { return !missing->activeInstance(); }));
  EXPECT_EQ(missing->status(),
            (Status{Status::Failed{9, "The bundled Velmora helper is unavailable. Rebuild and relaunch the app."}}));

  using E = EngineCommandError;
  // Error output made of white space counts as none and gives the general text. Errors without a
  // text of their own, such as a wrong working directory or a decoding error, share the last one.
  const std::vector<std::pair<EngineCallError, std::string>> cases = {
      {E{E::NonZeroExit{1, " \n\t"}}, "The log helper exited with an error."},
      {E{E::NonZeroExit{1, "\n refused \n"}}, "refused"},
      {E{E::BinaryNotExecutable{"/x"}}, "The bundled Velmora helper cannot be executed."},
      {E{E::TimedOut{}}, "The log helper timed out."},
      {E{E::InvalidWorkingDirectory{"/x"}}, "Unable to open this server log."},
      {DecodingError{}, "Unable to open this server log."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(ServerLogViewerViewModel::displayError(error), text);
}

TEST_F(ViewerModel, WithoutATranscriptNothingStreams) {
  // This replaces the fixture's TMPDIR and must come before model(), which creates the transcript.
  testing::ScopedEnv missing("TMPDIR", (dir.path() / "missing").string());
  auto m = model();
  EXPECT_FALSE(m->transcript());
  EXPECT_FALSE(m->transcriptSnapshot());
  m->update(scan({"inst-a"}));
  // The failure is set without starting a run: the pid is shown, but there is no active instance
  // and the generation stays 0. A second scan does not start one either.
  EXPECT_EQ(m->status(), (Status{Status::Failed{9, "The private log transcript could not be created."}}));
  EXPECT_EQ(m->displayedPID(), 9u);
  EXPECT_FALSE(m->activeInstance());
  EXPECT_EQ(m->generation(), 0u);
  m->update(scan({"inst-a"}));
  EXPECT_EQ(m->generation(), 0u);

  m->presentFind();
  m->setFindQuery("x");
  // The clock is virtual, so the wait before a search must be stepped over by hand before the
  // actor has anything to run.
  actor.advance(ServerLogViewerViewModel::findDebounce);
  actor.runUntilIdle();
  EXPECT_FALSE(m->isFindUpdating());
  EXPECT_EQ(m->findResultLabel(), "Log transcript could not be read");
  EXPECT_FALSE(m->canNavigateFindMatches());
}

TEST_F(ViewerModel, EndReasonTexts) {
  // Known codes have fixed texts. In others the underscores become spaces, each word gets one
  // capital and lower-case letters after it, and a full stop is added: "log_ROTATED_away" gives
  // "Log Rotated Away."
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server_exited", "The server process exited."}, {"server_stopped", "The server process exited."},
      {"parent_exited", "The viewer process exited."}, {"source_replaced", "The server replaced its log source."},
      {"log_ROTATED_away", "Log Rotated Away."},       {"x", "X."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ServerLogViewerViewModel::endedReasonText(code), text) << code;
}

// Batches handed to a stream whose engine stays silent until the model lets it go.
class ScriptedBatches : public ViewerModel {
 protected:
  // Thirty seconds is longer than the 10 that runUntil waits. A test that sees the active instance
  // cleared therefore knows that the model ended the engine and did not wait for it to finish.
  testing::ScopedEnv actions{"FAKE_ENGINE_ACTIONS", "sleep:30000"};

  std::shared_ptr<ServerLogViewerViewModel> streaming() {
    auto m = model();
    m->update(scan({"inst-a"}));
    EXPECT_EQ(m->status(), (Status{Status::Connecting{9}}));
    return m;
  }
};

TEST_F(ScriptedBatches, OrderIdentityAndDecodeFailures) {
  // Lines ahead of the failing event in the same batch are still written, as "five" and "six" are,
  // and whatever follows the event is dropped, as "b" is after the error. A line before the opened
  // event, or a sequence that does not rise, breaks the order. A second opened event is an
  // identity failure even when it repeats the first.
  const std::vector<std::tuple<std::string, std::vector<ServerLogStreamDecodeResult>, Status, std::vector<std::string>>>
      cases = {
          {"line before opened",
           {decodedLine(1)},
           Status{Status::Failed{9, "The helper emitted an out-of-order log stream."}},
           {}},
          {"repeated sequence",
           {opened(), decodedLine(5, "five"), decodedLine(6, "six"), decodedLine(6, "again")},
           Status{Status::Failed{9, "The helper emitted an out-of-order log stream."}},
           {"five", "six"}},
          {"other application",
           {opened(9, "Other")},
           Status{Status::Failed{9, "The helper opened a different server identity."}},
           {}},
          {"other pid", {opened(8)}, Status{Status::Failed{9, "The helper opened a different server identity."}}, {}},
          {"second opened",
           {opened(), decodedLine(1, "a"), opened()},
           Status{Status::Failed{9, "The helper opened a different server identity."}},
           {"a"}},
          {"oversized",
           {opened(), Failure::oversizedFrame},
           Status{Status::Failed{9, "The log stream emitted an oversized event."}},
           {}},
          {"invalid json",
           {Failure::invalidJSON},
           Status{Status::Failed{9, "The log stream emitted invalid JSON."}},
           {}},
          {"schema",
           {Failure::unsupportedSchema},
           Status{Status::Failed{9, "The log stream schema is not supported."}},
           {}},
          {"invalid event",
           {Failure::invalidEvent},
           Status{Status::Failed{9, "The log stream emitted an invalid event."}},
           {}},
          {"error event",
           {opened(), decodedLine(1, "a"), Event{Event::Error{"Log source unreadable"}}, decodedLine(2, "b")},
           Status{Status::Failed{9, "Log source unreadable"}},
           {"a"}},
          {"ended",
           {opened(), decodedLine(1, "a"), decodedLine(2, "b"), decodedLine(3, "c"), ended("weird_code")},
           Status{Status::Ended{9, "Weird Code."}},
           {"a", "b", "c"}},
      };
  for (const auto& [name, batch, status, written] : cases) {
    // Each case gets its own model and run, because a decided status is final for its stream.
    auto m = streaming();
    deliver(*m, batch);
    EXPECT_EQ(m->status(), status) << name;
    EXPECT_EQ(lines(*m), written) << name;
    // Once decided, later batches and the run's end leave the status alone.
    deliver(*m, {decodedLine(100, "late")});
    EXPECT_EQ(lines(*m), written) << name;
    ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); })) << name;
    EXPECT_EQ(m->status(), status) << name;
  }
}

TEST_F(ScriptedBatches, LateResultsAreDropped) {
  auto m = streaming();
  deliver(*m, {opened(), decodedLine(1, "a")});
  EXPECT_EQ(m->status(), (Status{Status::Streaming{9}}));
  // A batch of an earlier generation changes nothing.
  deliver(*m, {decodedLine(2, "stale")}, m->generation() - 1);
  deliver(*m, {decodedLine(3, "b")});
  EXPECT_EQ(lines(*m), (std::vector<std::string>{"a", "b"}));

  // Closing while an append is in flight discards its result.
  bool handled = false;
  // The call returns before the batch is handled, so close() comes in between. The callback must
  // still run, or a caller waiting for it would hang, but the published snapshot and the status
  // stay as they were.
  m->receiveBatch({decodedLine(4, "c")}, {9, "inst-a"}, m->generation(), [&] { handled = true; });
  const auto before = m->transcriptSnapshot();
  m->close();
  ASSERT_TRUE(runUntil([&] { return handled; }));
  EXPECT_EQ(m->transcriptSnapshot(), before);
  EXPECT_EQ(m->status(), (Status{Status::Streaming{9}}));
  EXPECT_TRUE(m->isClosed());
  // A closed model ignores scans, even one with a new instance that would otherwise start a
  // stream.
  m->update(scan({"inst-z"}));
  EXPECT_EQ(m->status(), (Status{Status::Streaming{9}}));
}

TEST_F(ScriptedBatches, ClosingEndsTheRunForGood) {
  auto m = streaming();
  deliver(*m, {opened(), decodedLine(1, "a")});
  // The sleeping engine is ended by the model, and its completion is ignored after close.
  m->close();
  actor.advance(100ms);
  // The condition is never true, so this runs the actor for the full 300 ms of real time and gives
  // a late completion the chance to arrive. The status must not turn into Ended or Failed.
  actor.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(m->status(), (Status{Status::Streaming{9}}));
}

// Find: the 80 ms wait runs on virtual time, the search itself on a worker.
class Find : public ScriptedBatches {
 protected:
  // streaming() runs while the fixture is being built. It needs the actor, TMPDIR and the engine
  // script, all of them base members and so already in place.
  std::shared_ptr<ServerLogViewerViewModel> m = streaming();
  // Counts on across calls of add(), because the stream refuses a sequence that does not rise.
  std::uint64_t next = 1;

  // Lines before the opened event would fail the stream, so it is delivered ahead of each test.
  void SetUp() override { deliver(*m, {opened()}); }

  void add(const std::vector<std::string>& texts) {
    std::vector<ServerLogStreamDecodeResult> batch;
    for (const auto& text : texts) batch.push_back(decodedLine(next++, text));
    deliver(*m, std::move(batch));
  }

  // Lets every wanted search run and its result apply.
  void settle() {
    // One turn steps the virtual clock over the wait, then gives the worker up to 100 ms of real
    // time. Several turns can be needed, since the worker may take longer than one. After 100
    // turns, about 10 seconds, the check below fails.
    for (int turn = 0; turn < 100 && m->isFindUpdating(); ++turn) {
      actor.advance(ServerLogViewerViewModel::findDebounce);
      actor.runUntil([&] { return !m->isFindUpdating(); }, 100ms);
    }
    ASSERT_FALSE(m->isFindUpdating());
  }

  void find(const std::string& query) {
    m->presentFind();
    m->setFindQuery(query);
    settle();
  }
};

TEST_F(Find, SelectsTheFirstMatchAndStepsAround) {
  add({"error one", "fine", "error two error"});
  m->presentFind();
  m->setFindQuery("error");
  // One millisecond short of the wait, no search has started, and the label already says that one
  // is due.
  actor.advance(79ms);
  actor.runUntilIdle();
  EXPECT_EQ(m->findResultLabel(), "Searching\u2026");
  settle();
  EXPECT_EQ(m->findResultLabel(), "1 of 3");
  EXPECT_EQ(m->findResultHelp(), "3 matches in 2 lines");
  EXPECT_TRUE(m->canNavigateFindMatches());
  // Steps wrap around at both ends: one back from the first of three is the third. Seven forward
  // from the first is index 0 + 7, modulo 3, which is index 1 and shown as "2 of 3".
  m->selectFindMatch(-1);
  EXPECT_EQ(m->findResultLabel(), "3 of 3");
  m->selectFindMatch(1);
  EXPECT_EQ(m->findResultLabel(), "1 of 3");
  m->selectFindMatch(7);
  EXPECT_EQ(m->findResultLabel(), "2 of 3");
  EXPECT_EQ(m->findNavigationRevision(), 0u);

  // Case sensitivity and mode are part of the query.
  m->toggleFindCaseSensitivity();
  // The lines hold "error" in lower case, so the query finds nothing while case counts.
  m->setFindQuery("ERROR");
  settle();
  EXPECT_EQ(m->findResultLabel(), "No matches");
  m->toggleFindCaseSensitivity();
  m->toggleFindMode();
  // In "error two" the dot takes the first "r", "r+" the second, and "or t" the rest. "error one"
  // has no "t" after the space, so one match is left.
  m->setFindQuery("e.r+or t");
  settle();
  EXPECT_EQ(m->findResultLabel(), "1 of 1");
  // With a single match the step lands on the one already selected. The label cannot show that,
  // and the revision goes to 1, where the steps above, each to a different match, left it at 0.
  m->selectFindMatch(1);
  EXPECT_EQ(m->findNavigationRevision(), 1u);

  // Dismissing forgets the query but keeps the mode.
  m->dismissFind();
  EXPECT_FALSE(m->isFindPresented());
  EXPECT_EQ(m->findQuery(), "");
  EXPECT_EQ(m->findResultLabel(), "");
  EXPECT_EQ(m->findResultHelp(), "Find in the current log transcript");
  m->presentFind();
  EXPECT_EQ(m->findMode(), ServerLogSearchMode::regularExpression);
  EXPECT_FALSE(m->isFindUpdating());
}

TEST_F(Find, KeepsTheSelectionWhileLinesArrive) {
  find("hit");
  EXPECT_EQ(m->findResultLabel(), "No matches");
  add({"hit", "hit", "miss", "hit hit", "hit"});
  settle();
  // Matches arrive without a keystroke; the first was already taken by the empty result.
  EXPECT_EQ(m->findResultLabel(), "5 matches");
  // With nothing selected, a step forward takes the first match. From there two more steps give
  // the third.
  m->selectFindMatch(1);
  EXPECT_EQ(m->findResultLabel(), "1 of 5");
  m->selectFindMatch(2);
  EXPECT_EQ(m->findResultLabel(), "3 of 5");
  // The two new matches come after the selected one, so it keeps its place and only the total
  // grows from 5 to 7.
  add({"hit", "x hit"});
  settle();
  EXPECT_EQ(m->findResultLabel(), "3 of 7");
  // Three back from index 2 is -1, which wraps to index 6, the seventh match.
  m->selectFindMatch(-3);
  EXPECT_EQ(m->findResultLabel(), "7 of 7");
}

TEST_F(Find, ErrorsAndBounds) {
  add({"a.c", "abc"});
  m->presentFind();
  m->toggleFindMode();
  m->setFindQuery("(");
  settle();
  EXPECT_EQ(m->findResultLabel(), "Invalid regular expression");
  EXPECT_EQ(m->findResultHelp(), "Invalid regular expression");
  EXPECT_FALSE(m->canNavigateFindMatches());

  m->setFindQuery(std::string(1025, 'a'));
  settle();
  const std::string tooLong = ServerLogSearchError{ServerLogSearchError::Kind::queryTooLong, 1024}.message();
  EXPECT_EQ(m->findResultLabel(), tooLong);
  EXPECT_NE(tooLong.find("1024"), std::string::npos);
  // The bound is inclusive: 1024 bytes are searched and find nothing, where 1025 gave an error.
  m->setFindQuery(std::string(1024, 'a'));
  settle();
  EXPECT_EQ(m->findResultLabel(), "No matches");

  // A mode change while a search runs: only the new mode's result is applied.
  m->setFindQuery("a.c");
  actor.advance(ServerLogViewerViewModel::findDebounce);
  // The query means different things in the two modes. As an expression "a.c" matches both lines;
  // as plain text it matches the first alone, so "1 of 1" proves that the result of the expression
  // was not applied.
  m->toggleFindMode();
  settle();
  EXPECT_EQ(m->findResultLabel(), "1 of 1");
}

TEST_F(Find, TheMatchBoundTruncates) {
  add(std::vector<std::string>(20000, "x"));
  find("x");
  EXPECT_EQ(m->findResultLabel(), "1 of 20000");
  // Exactly 20000 matches are complete. One line more sets the flag, and the label then shows the
  // bound with a plus sign instead of the true number.
  EXPECT_FALSE(m->searchResult().isTruncated);
  add({"x"});
  settle();
  EXPECT_TRUE(m->searchResult().isTruncated);
  EXPECT_EQ(m->findResultLabel(), "1 of 20000+");
  EXPECT_EQ(m->findResultHelp(), "Find reached the bounded 20000-match display limit across the transcript.");
  m->setFindQuery("");
  m->setFindQuery("x");
  // A step of zero while the search is still due must not disturb the result, which again starts
  // at the first match.
  m->selectFindMatch(0);
  settle();
  EXPECT_EQ(m->findResultLabel(), "1 of 20000+");
}

TEST_F(Find, ANewStreamSearchesTheShownQueryAgain) {
  add({"alpha"});
  find("alpha");
  EXPECT_EQ(m->findResultLabel(), "1 of 1");
  deliver(*m, {ended("server_exited")});
  ASSERT_TRUE(runUntil([&] { return !m->activeInstance(); }));
  m->update(scan({"inst-b"}));
  // The new stream empties the transcript, so the old match is dropped at once and a search for
  // the same query becomes due. The engine sends nothing this time, which is why the result is "No
  // matches".
  EXPECT_TRUE(m->isFindUpdating());
  EXPECT_FALSE(m->selectedFindMatch());
  settle();
  EXPECT_EQ(m->findQuery(), "alpha");
  EXPECT_EQ(m->findResultLabel(), "No matches");
}

TEST_F(Find, NothingSearchesAfterClose) {
  add({"alpha"});
  find("alpha");
  EXPECT_EQ(m->findResultLabel(), "1 of 1");
  m->close();
  EXPECT_FALSE(m->isFindUpdating());
  // After close the query can still be set, but no search becomes due, so settle() returns at
  // once. The label no longer shows the match found for the earlier query.
  m->setFindQuery("alph");
  settle();
  EXPECT_EQ(m->findResultLabel(), "No matches");
}

}  // namespace
}  // namespace velmora::mac
