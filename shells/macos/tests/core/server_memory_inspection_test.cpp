// The server memory inspection client: its records and heap labels, its command lines, the
// streamed batch decoder, and its runs of the (fake) engine.

#include <gtest/gtest.h>

#include <fstream>

#include "server_memory/server_memory_inspection.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using Target = ServerMemoryInspectionTarget;
using Inspection = ServerMemoryTargetInspection;

// The changes are keyed by JSON field and hold raw JSON text, so a string value must bring its own
// quotes, as in "\"high\"", while null and numbers are written bare.
std::string inspectionJSON(const Target& target, const testing::JSONFields& changes = {}) {
  return testing::serverMemoryInspectionJSON(target.projectRoot, target.applicationName, target.environment, changes);
}

// Without a report the line is still a valid answer for its index, one that yields no inspection.
// The line ends in "}" and a newline, which the line limit and cancellation tests rely on when
// they cut or pad it.
std::string entryLine(std::int64_t index, const std::optional<std::string>& report,
                      const std::string& schema = "server_memory_inspection_batch_entry.v1") {
  return testing::serverMemoryBatchEntryLine(index, report, schema);
}

// Each target gets its own root, "/p/0", "/p/1" and so on, so a root alone identifies a target in
// Recorded::summary.
std::vector<Target> targetsOf(std::size_t count) {
  std::vector<Target> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"/p/" + std::to_string(i), "Server", "local"});
  return out;
}

// Keeps what a batch reports in arrival order, duplicates included, so comparing a whole summary
// also catches a target reported twice or out of turn.
struct Recorded {
  std::vector<std::pair<Target, std::optional<Inspection>>> results;
  // The handler captures this, so the Recorded must outlive the decoder or call that uses it and
  // must not be moved meanwhile.
  ServerMemoryInspectionResultHandler handler() {
    return [this](const Target& t, const std::optional<Inspection>& i) { results.emplace_back(t, i); };
  }
  // Per target in arrival order: true when it came with an inspection.
  std::vector<std::pair<std::string, bool>> summary() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [t, i] : results) out.emplace_back(t.projectRoot, i.has_value());
    return out;
  }
};

TEST(ServerMemoryInspection, RecordsAndHeapLabels) {
  const Target target{"/p", "Server", "local"};
  const auto minimal = decodeDocument(inspectionJSON(target), Inspection::decode);
  ASSERT_TRUE(minimal) << minimal.error().description;
  // Fields missing from the document decode to empty optionals rather than to zero or an error.
  EXPECT_FALSE(minimal->observedDemandBytes || minimal->adaptiveCandidateXMXBytes || minimal->serverMaxHeapBytes ||
               minimal->effectiveRecommendedXMXBytes || minimal->currentLiveLaunch);
  EXPECT_EQ(minimal->target(), target);
  EXPECT_EQ(minimal->key.runtimeRegime, "jdk17");
  // An optional field may also be an explicit null, as the recommended size is here. The live
  // launch is a nested object, decoded as a unit.
  const auto full = decodeDocument(
      inspectionJSON(target, {{"observed_demand_bytes", "100"},
                              {"current_live_launch", R"({"pid":7,"process_instance_id":"i-1",)"
                                                      R"("configured_xms_bytes":1,"configured_xmx_bytes":2})"},
                              {"effective_recommended_xmx_bytes", "null"},
                              {"confidence", R"("high")"}}),
      Inspection::decode);
  ASSERT_TRUE(full) << full.error().description;
  EXPECT_EQ(full->observedDemandBytes, 100u);
  EXPECT_EQ(full->currentLiveLaunch, (ServerMemoryCurrentLiveLaunch{7, "i-1", 1, 2}));
  EXPECT_EQ(full->confidence, ServerMemoryRecommendationConfidence::high);
  // Each change is applied alone to an otherwise valid document, so a refusal can be put down to
  // that one field. Confidence is matched by exact case, a required field such as reason does not
  // take null, a byte count cannot be negative, 1 is no boolean, and a live launch with just its
  // pid is incomplete.
  for (const auto& bad : testing::JSONFields{{"confidence", R"("High")"},
                                             {"confidence", R"("none")"},
                                             {"reason", ""},
                                             {"reason", "null"},
                                             {"headroom_bytes", "-1"},
                                             {"actionable", "1"},
                                             {"current_live_launch", R"({"pid":7})"}}) {
    EXPECT_FALSE(decodeDocument(inspectionJSON(target, {bad}), Inspection::decode)) << bad.first << bad.second;
  }
  // The unknown key "x" is ignored, but every count is required: the next document lacks
  // remaining_profiles and is refused.
  EXPECT_EQ(decodeDocument(R"({"removed_profiles":1,"removed_launches":4,"remaining_profiles":0,"x":1})",
                           ServerMemoryResetReport::decode),
            (ServerMemoryResetReport{1, 4, 0}));
  EXPECT_FALSE(decodeDocument(R"({"removed_profiles":1,"removed_launches":4})", ServerMemoryResetReport::decode));

  // Spellings of one root share an id; the fields themselves are compared as they stand.
  const Target spelled{"/p/./x/", "Server", "local"};
  EXPECT_EQ(spelled.id(), (Target{"/p/x", "Server", "local"}).id());
  // The id joins the normalized root, application and environment with NUL bytes. They are
  // appended as single characters because a NUL inside a C string literal would end the text
  // there.
  EXPECT_EQ(spelled.id(), std::string("/p/x") + '\0' + "Server" + '\0' + "local");
  EXPECT_NE(spelled, (Target{"/p/x", "Server", "local"}));

  // The unit is chosen from the raw size before rounding: 1073741823 is one byte short of a GiB,
  // so it stays in MiB and rounds to "1024 MiB", not "1 GiB". One decimal is kept unless it is
  // zero: 1288490188 is about 1.19999 GiB and reads "1.2 GiB".
  for (const auto& [bytes, label] : std::vector<std::pair<std::uint64_t, std::string>>{
           {536870912, "512 MiB"},
           {1610612736, "1.5 GiB"},
           {2147483648, "2 GiB"},
           {1073741823, "1024 MiB"},
           {1073741824, "1 GiB"},
           {1288490188, "1.2 GiB"},
           {0, "0 MiB"},
           {1572864, "1.5 MiB"},
           {2684354560, "2.5 GiB"},
           {1126170624, "1 GiB"}}) {  // 1.0488 GiB rounds to a zero decimal
    EXPECT_EQ(Inspection::heapLabel(bytes), label) << bytes;
  }
}

TEST(ServerMemoryInspection, CommandLines) {
  using ErrorKind = ServerMemoryInspectionClientError::Kind;
  // The spaces around and inside the root must reach the engine untouched. Each value is an
  // argument of its own, so nothing is trimmed or quoted.
  const Target target{" /p/a b/ ", "Server", "local"};
  EXPECT_EQ(ServerMemoryInspectionClient::arguments(target),
            (Args{"inspect-server-memory", "--project-root", " /p/a b/ ", "--application-name", "Server",
                  "--environment", "local"}));
  EXPECT_EQ(ServerMemoryInspectionClient::resetArguments(target).front(), "reset-server-memory");
  // The quote and the non-ASCII letter test the JSON encoding: slashes come out as "\/", the quote
  // is escaped, and é stays as plain UTF-8. The batch command takes all its targets in this one
  // argument.
  const auto batch = ServerMemoryInspectionClient::batchArguments({{"/p/x", "A\"", "é"}, {"/q", "B", "dev"}});
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (Args{"inspect-server-memory-batch", "--targets-json",
                          R"([{"project_root":"\/p\/x","application_name":"A\"","environment":"é"},)"
                          R"({"project_root":"\/q","application_name":"B","environment":"dev"}])"}));

  // A batch takes 1 to 32 targets. Zero and 33 give the same error, and 32 still passes.
  const auto invalidCount = ServerMemoryInspectionClientError{ErrorKind::invalidResponse, "invalid target count"};
  EXPECT_EQ(ServerMemoryInspectionClient::batchArguments({}), std::unexpected(invalidCount));
  EXPECT_EQ(ServerMemoryInspectionClient::batchArguments(targetsOf(33)), std::unexpected(invalidCount));
  EXPECT_TRUE(ServerMemoryInspectionClient::batchArguments(targetsOf(32)));

  // One target whose JSON is exactly the limit, then one byte more.
  const std::string empty = R"([{"project_root":"","application_name":"A","environment":"e"}])";
  // The JSON around an empty root is 62 bytes, so 65474 letters fill it to 65536. The filler must
  // be a character that JSON leaves unescaped; a slash would take two bytes and spoil the sum.
  Target big{std::string(65536 - empty.size(), 'r'), "A", "e"};
  const auto atLimit = ServerMemoryInspectionClient::batchArguments({big});
  ASSERT_TRUE(atLimit);
  // Index 2 is the JSON text, after the command name and its flag. The limit applies to that text,
  // not to the whole command line.
  EXPECT_EQ((*atLimit)[2].size(), 65536u);
  big.projectRoot += 'r';
  EXPECT_EQ(ServerMemoryInspectionClient::batchArguments({big}),
            std::unexpected(ServerMemoryInspectionClientError{ErrorKind::invalidResponse, "target input too large"}));
}

TEST(ServerMemoryInspection, BatchDecoderGivesTheSameResultsForAnySplit) {
  // The answers come in the order 2, 0, 1 and are expected in that order: the decoder reports a
  // line when it is complete and doesn't sort by index.
  const auto targets = targetsOf(3);
  const std::string output =
      entryLine(2, inspectionJSON(targets[2])) + entryLine(0, std::nullopt) + entryLine(1, inspectionJSON(targets[1]));
  const std::vector<std::pair<std::string, bool>> expected{{"/p/2", true}, {"/p/0", false}, {"/p/1", true}};
  // The sizes cover the whole output at once, single bytes, and two steps that cut lines at
  // arbitrary places, so partial lines have to be buffered between calls.
  for (const std::size_t chunkSize : {output.size(), std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
    Recorded recorded;
    ServerMemoryInspectionBatchDecoder decoder(targets, recorded.handler());
    for (std::size_t at = 0; at < output.size(); at += chunkSize)
      decoder.receive(std::string_view(output).substr(at, chunkSize));
    // Everything is already reported before finish, which then has nothing left to add. The second
    // check would catch targets being reported again.
    EXPECT_EQ(recorded.summary(), expected) << chunkSize;
    decoder.finish();
    EXPECT_EQ(recorded.summary(), expected) << chunkSize;
    EXPECT_EQ(recorded.results[0].second, decodeDocument(inspectionJSON(targets[2]), Inspection::decode).value());
  }
}

TEST(ServerMemoryInspection, BatchDecoderAbandonsTheStreamAtABadLine) {
  const auto targets = targetsOf(3);
  const std::string good0 = entryLine(0, inspectionJSON(targets[0]));
  // This valid line follows the bad one and must be ignored. If it were read, "/p/2" would be
  // reported ahead of "/p/1", so the order expected below is what shows that the stream was
  // abandoned.
  const std::string later = entryLine(2, std::nullopt);
  // Differs from target 1 in the environment alone, which is enough for its report to be refused
  // under index 1.
  Target otherEnvironment = targets[1];
  otherEnvironment.environment = "dev";
  struct Case {
    std::string name;
    std::string badLine;
  };
  for (const Case& c : std::vector<Case>{
           {"repeated index", entryLine(0, std::nullopt)},
           {"negative index", entryLine(-1, std::nullopt)},
           {"index past the targets", entryLine(3, std::nullopt)},
           {"wrong line tag", entryLine(1, std::nullopt, "server_memory_inspection_batch_entry.v2")},
           {"report of another profile", entryLine(1, inspectionJSON(otherEnvironment))},
           {"report with a wrong tag",
            entryLine(1, inspectionJSON(targets[1], {{"schema_version", R"("server_memory_target_inspection.v2")"}}))},
           {"not JSON", "{\"schema_version\"\n"},
           {"empty line", "\n"},
       }) {
    Recorded recorded;
    ServerMemoryInspectionBatchDecoder decoder(targets, recorded.handler());
    decoder.receive(good0 + c.badLine + later);
    // The failure shows as soon as the bad line is received, without waiting for finish.
    EXPECT_TRUE(decoder.failed()) << c.name;
    decoder.finish();
    // The answer before the bad line stands. finish then reports the unanswered targets in target
    // order, each without an inspection.
    EXPECT_EQ(recorded.summary(),
              (std::vector<std::pair<std::string, bool>>{{"/p/0", true}, {"/p/1", false}, {"/p/2", false}}))
        << c.name;
  }

  // A report spelling the root differently still matches its target.
  Recorded spelled;
  ServerMemoryInspectionBatchDecoder spelledDecoder(targets, spelled.handler());
  spelledDecoder.receive(entryLine(1, inspectionJSON({"/p/./1/", "Server", "local"})));
  EXPECT_FALSE(spelledDecoder.failed());
  ASSERT_EQ(spelled.results.size(), 1u);
  EXPECT_TRUE(spelled.results[0].second);
}

TEST(ServerMemoryInspection, BatchDecoderLineLimit) {
  const auto targets = targetsOf(1);
  std::string line = entryLine(0, std::nullopt);
  // The padding goes in before the closing "}" and newline, where JSON allows spaces, so the line
  // stays valid and length is the one thing being tested. The size of 65536 includes the newline.
  line.insert(line.size() - 2, std::string(ServerMemoryInspectionBatchDecoder::maximumLineBytes - line.size(), ' '));
  ASSERT_EQ(line.size(), 65536u);
  Recorded atLimit;
  ServerMemoryInspectionBatchDecoder decoder(targets, atLimit.handler());
  decoder.receive(line);
  EXPECT_FALSE(decoder.failed());
  EXPECT_EQ(atLimit.results.size(), 1u);

  Recorded over;
  ServerMemoryInspectionBatchDecoder overDecoder(targets, over.handler());
  // Replacing the newline with a space leaves 65536 bytes of unfinished line. That is still within
  // the limit, so the decoder must go on waiting and not fail yet.
  overDecoder.receive(line.substr(0, line.size() - 1) + " ");
  EXPECT_FALSE(overDecoder.failed());
  overDecoder.receive("}\n");  // the 65,537th byte
  EXPECT_TRUE(overDecoder.failed());
  // Failing does not itself report the open targets; that is left to finish, so a caller must call
  // it after a failure too.
  EXPECT_TRUE(over.results.empty());
  overDecoder.finish();
  EXPECT_EQ(over.summary(), (std::vector<std::pair<std::string, bool>>{{"/p/0", false}}));
}

// Runs the real client and command runner against a fake engine that is steered through
// environment variables: one names the actions to play, the other the file that receives its
// arguments.
class ServerMemoryInspectionClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ServerMemoryInspectionClient client{std::make_shared<EngineCommandRunner>()};
  const Target target{"/p", "Server", "local"};
  std::string engine = testing::fakeEngine();

  // Records a run under the given name in the temporary directory and returns the value for
  // FAKE_ENGINE_ACTIONS. Cases within one test pass different names to keep their recordings
  // apart.
  std::string play(const std::string& name, const std::string& stdoutText, int status = 0) {
    return testing::recordedRun(dir.path() / name, stdoutText, "", {}, status);
  }
};

TEST_F(ServerMemoryInspectionClientTest, InspectAndReset) {
  using ErrorKind = ServerMemoryInspectionClientError::Kind;
  const auto argv = dir.path() / "argv";
  // Stays set for the whole test, so the file holds the arguments of the latest run, one per line.
  testing::ScopedEnv argvFile("FAKE_ENGINE_ARGV_FILE", argv.string());
  {
    // Blank space around the document is accepted. Each block sets its own actions, so the setting
    // must live as long as the client call inside it.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", play("ok", "\n  " + inspectionJSON(target) + "\n\n"));
    const auto inspection = client.inspect(engine, target);
    ASSERT_TRUE(inspection);
    EXPECT_EQ(inspection->reason, "learning");
    EXPECT_EQ(testing::readFile(argv),
              "inspect-server-memory\n--project-root\n/p\n--application-name\nServer\n--environment\nlocal\n");
  }
  // Gives nullopt on success. If the error is of the other kind, a runner error, std::get throws
  // and the test fails instead of comparing the wrong thing.
  const auto clientError = [](const auto& result) {
    return result ? std::nullopt : std::optional(std::get<ServerMemoryInspectionClientError>(result.error()));
  };
  {
    // Output of nothing but blanks is reported as an empty response, not as malformed JSON.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", play("blank", "   \n"));
    EXPECT_EQ(clientError(client.inspect(engine, target)),
              (ServerMemoryInspectionClientError{ErrorKind::emptyResponse, ""}));
  }
  {
    testing::ScopedEnv actions(
        "FAKE_ENGINE_ACTIONS",
        play("v2", inspectionJSON(target, {{"schema_version", R"("server_memory_target_inspection.v2")"}})));
    EXPECT_EQ(clientError(client.inspect(engine, target)),
              (ServerMemoryInspectionClientError{ErrorKind::invalidResponse,
                                                 "unsupported schema server_memory_target_inspection.v2"}));
  }
  {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", play("bad", inspectionJSON(target, {{"confidence", "1"}})));
    const auto error = clientError(client.inspect(engine, target));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::invalidResponse);
    // The message must name the offending field; its remaining wording is left open.
    EXPECT_NE(error->message.find("confidence"), std::string::npos) << error->message;
  }
  {
    // The output is a valid inspection, but exit status 3 wins: the client returns the runner's
    // error and drops the document.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", play("failed", inspectionJSON(target), 3));
    const auto failed = client.inspect(engine, target);
    ASSERT_FALSE(failed);
    // The error is nested: first the runner's side of the client's error, then the engine command
    // error inside it, then its non-zero exit case carrying the status.
    const auto* runnerError = std::get_if<EngineCallError>(&failed.error());
    ASSERT_TRUE(runnerError);
    const auto* exit = std::get<EngineCommandError>(*runnerError).as<EngineCommandError::NonZeroExit>();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 3);
  }
  {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS",
                               play("reset", R"({"removed_profiles":1,"removed_launches":2,"remaining_profiles":3})"));
    EXPECT_EQ(client.reset(engine, target), (ServerMemoryResetReport{1, 2, 3}));
    // The first 20 characters are the command name and its newline. Finding them at the start also
    // shows that the file was rewritten, not appended to, since the inspect runs.
    EXPECT_EQ(testing::readFile(argv).substr(0, 20), "reset-server-memory\n");
  }
}

TEST_F(ServerMemoryInspectionClientTest, BatchReportsEveryTargetOnceWhateverTheRunDoes) {
  const auto targets = targetsOf(5);
  // Two answers, then a non-zero exit: the other three are reported without an inspection.
  {
    // The output ends in the middle of a line, with no newline, so that fragment never counts as
    // an answer. Targets 1 and 0 keep their arrival order, and the rest follow in target order.
    testing::ScopedEnv actions(
        "FAKE_ENGINE_ACTIONS",
        play("partial",
             entryLine(1, inspectionJSON(targets[1])) + entryLine(0, inspectionJSON(targets[0])) + "{\"schema", 2));
    Recorded recorded;
    client.inspectBatch(engine, targets, recorded.handler());
    EXPECT_EQ(recorded.summary(),
              (std::vector<std::pair<std::string, bool>>{
                  {"/p/1", true}, {"/p/0", true}, {"/p/2", false}, {"/p/3", false}, {"/p/4", false}}));
  }
  // A refused request starts no engine.
  {
    const auto argv = dir.path() / "batch-argv";
    testing::ScopedEnv argvFile("FAKE_ENGINE_ARGV_FILE", argv.string());
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", play("unused", ""));
    Recorded recorded;
    // 33 is one over the batch limit. The caller still hears about each target, and the missing
    // argument file proves that no engine ran. An empty batch has nothing to report.
    client.inspectBatch(engine, targetsOf(33), recorded.handler());
    EXPECT_EQ(recorded.results.size(), 33u);
    EXPECT_FALSE(std::filesystem::exists(argv));
    Recorded none;
    client.inspectBatch(engine, {}, none.handler());
    EXPECT_TRUE(none.results.empty());
  }
  // Cancelled while the engine still runs: the answer that arrived stands, the rest come without.
  {
    // Actions are separated by real newlines, so the one ending the entry is cut off and written
    // as a backslash and "n" instead. The sleep then keeps the engine alive after its answer.
    testing::ScopedEnv actions(
        "FAKE_ENGINE_ACTIONS",
        "out:" + entryLine(0, std::nullopt).substr(0, entryLine(0, std::nullopt).size() - 1) + "\\n\nsleep:30000");
    std::stop_source stop;
    Recorded recorded;
    const auto handler = [&](const Target& t, const std::optional<Inspection>& i) {
      recorded.results.emplace_back(t, i);
      // Stopping from inside the handler guarantees that the first answer has arrived before the
      // cancellation. The handler runs again for the second target, and a repeated stop request
      // has no effect.
      stop.request_stop();
    };
    const auto started = std::chrono::steady_clock::now();
    client.inspectBatch(engine, targetsOf(2), handler, stop.get_token());
    // The bound fails if the call sits through the engine's sleep instead of ending on the stop
    // request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Both are false for different reasons: the engine answered target 0 without a report, while
    // target 1 was still open when the run was cancelled.
    EXPECT_EQ(recorded.summary(), (std::vector<std::pair<std::string, bool>>{{"/p/0", false}, {"/p/1", false}}));
  }
}

}  // namespace
}  // namespace velmora::mac
