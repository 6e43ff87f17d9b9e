// The server action safety proof: its command line, its report and the availability rules, and
// the client operation over the fake engine.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using A = ServerActionSafetyAvailability;

// Follows a safety check from the engine's arguments through its JSON report to the verdict on
// stopping or restarting. reportJSON() gives a report that passes, for pid 42 and this instance
// id, and the tests change a field or two to provoke a refusal. report() decodes it, A::from turns
// it into an availability, and the last test sends the same JSON through the client by way of the
// fake engine. A report is judged in two ways: by its own content, and against the process the
// caller asked about.
const std::string kID(64, 'a');

// The values are raw JSON text, so a string has to bring its own quotes while numbers, true and
// null stand bare. A change replaces the field of the same name or adds a new one, as
// matched_marker does below.
std::string reportJSON(const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("server_action_safety.v2")"},
                              {"action", R"("stop-server")"},
                              {"verified_pid", "42"},
                              {"verified_process_instance_id", '"' + kID + '"'},
                              {"allowed", "true"},
                              {"reason", R"("process_identity_verified")"},
                              {"message", R"("ok")"},
                              {"log_path", "null"}},
                             changes);
}

// When decoding fails, the expectation is recorded and a default report is returned, so the
// calling test runs on and reports its own mismatches too.
ServerActionSafetyReport report(const testing::JSONFields& changes = {}) {
  auto decoded = decodeDocument(reportJSON(changes), ServerActionSafetyReport::decode);
  EXPECT_TRUE(decoded) << decoded.error().description;
  return decoded.value_or(ServerActionSafetyReport{});
}

TEST(ServerActionSafety, CommandLine) {
  // A blank config path leaves out --config entirely. Project root and application name keep their
  // spaces, since these can be part of a real name, and a tail of 0 lines is raised to 1.
  EXPECT_EQ(
      ProcessScannerClient::checkServerActionSafetyArguments(" /p ", " App", "  ", 42, kID,
                                                             ServerActionSafetyAction::restartServer, 0),
      (Args{"check-server-action-safety", "--project-root", " /p ", "--application-name", " App", "--expected-pid",
            "42", "--expected-process-instance-id", kID, "--action", "restart-server", "--tail-lines", "1"}));
  // Unlike the project root, the config path is trimmed before it is passed on.
  const auto withConfig = ProcessScannerClient::checkServerActionSafetyArguments(
      "/p", "App", " /c.toml ", 1, kID, ServerActionSafetyAction::stopServer, 400);
  EXPECT_EQ(Args(withConfig.begin(), withConfig.begin() + 3),
            (Args{"--config", "/c.toml", "check-server-action-safety"}));
  EXPECT_EQ(withConfig.back(), "400");
  EXPECT_EQ(ProcessScannerClient::checkServerActionSafetyArguments("/p", "A", "", 1, kID,
                                                                   ServerActionSafetyAction::stopServer, -5)
                .back(),
            "1");
}

TEST(ServerActionSafety, ReportDecoding) {
  // A reason this client does not know is kept with its text instead of failing the whole report.
  const auto decoded = report({{"reason", R"("something_new")"}, {"matched_marker", R"("m")"}});
  EXPECT_EQ(decoded.reason.kind(), ServerActionSafetyReason::Case::unknown);
  EXPECT_EQ(decoded.reason.text(), "something_new");
  EXPECT_FALSE(decoded.logPath);
  EXPECT_EQ(decoded.matchedMarker, "m");
  // Each change is tried alone. An unknown action is refused, unlike an unknown reason, and a
  // reason that is no string fails as well. 4294967296 is one more than 32 unsigned bits can hold,
  // so it must be rejected and not wrapped to 0.
  const testing::JSONFields bad{{"action", R"("force-stop-server")"},
                                {"verified_pid", "4294967296"},
                                {"reason", "7"},
                                {"allowed", R"("true")"},
                                {"message", "null"}};
  for (const auto& change : bad) {
    EXPECT_FALSE(decodeDocument(reportJSON({change}), ServerActionSafetyReport::decode)) << change.first;
  }
}

TEST(ServerActionSafety, AvailabilityRules) {
  EXPECT_EQ(A::from(report()), A::allowed());
  // The report still says allowed with a verified identity; the schema version alone blocks it.
  EXPECT_EQ(A::from(report({{"schema_version", R"("server_action_safety.v1")"}})),
            A::blocked("Stop/restart requires the current Velmora helper."));
  EXPECT_EQ(A::from(report({{"schema_version", R"("")"}})),
            A::blocked("Stop/restart requires the current Velmora helper."));
  // "allowed" is still true here, so the verdict also needs the reason process_identity_verified.
  // The report's message is trimmed and becomes the text for the user.
  EXPECT_EQ(A::from(report(
                {{"reason", R"("process_identity_changed")"}, {"message", R"(" Stop/restart blocked because x. ")"}})),
            A::blocked("Stop/restart blocked because x."));
  // A message of nothing but white space would leave the refusal unexplained, so a fixed text
  // takes its place.
  EXPECT_EQ(A::from(report({{"allowed", "false"}, {"reason", R"("odd")"}, {"message", R"("  \n")"}})),
            A::blocked("Stop/restart is unavailable because the exact server process identity could not be verified."));

  const A changed =
      A::blocked("Stop/restart is unavailable because the server process changed during safety verification.");
  // This form also compares the report with the process the caller asked about. Pid and instance
  // id must both match exactly: one trailing space or a null id already counts as a changed
  // process.
  EXPECT_EQ(A::from(report(), 42, kID), A::allowed());
  EXPECT_EQ(A::from(report(), 0, kID), changed);
  EXPECT_EQ(A::from(report(), 43, kID), changed);
  EXPECT_EQ(A::from(report(), 42, kID + " "), changed);
  EXPECT_EQ(A::from(report({{"verified_process_instance_id", "null"}}), 42, kID), changed);

  EXPECT_EQ(A::checking().disabledReason(), "Checking whether stopping or restarting the server is safe.");
  EXPECT_FALSE(A::allowed().disabledReason());
  EXPECT_TRUE(A::allowed().allowsDestructiveActions());
  EXPECT_FALSE(A::blocked("x").allowsDestructiveActions());
}

TEST(ServerActionSafety, ClientChecksTheIdentityBeforeAndAfterTheRun) {
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  // The pre-check never starts the (here missing) engine.
  for (const std::string& id : {std::string(), kID + " ", "\n" + kID}) {
    // The engine path does not exist, so an attempt to launch it would end in a different error
    // than the one expected. An id with white space at either end is refused, not trimmed.
    const auto refused = client.checkServerActionSafety("/nonexistent/engine", "/p", "App", "", 42, id,
                                                        ServerActionSafetyAction::stopServer, 400);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<ProcessScannerClientInputError>(refused.error()).message,
              "Exact server process identity is required for safety verification.");
  }
  const auto zeroPID = client.checkServerActionSafety("/nonexistent/engine", "/p", "App", "", 0, kID,
                                                      ServerActionSafetyAction::stopServer, 400);
  ASSERT_FALSE(zeroPID);
  EXPECT_TRUE(std::holds_alternative<ProcessScannerClientInputError>(zeroPID.error()));

  const struct {
    std::string report;
    ServerActionSafetyAction action;
    // True when the report answers for another process or action than the one requested, not when
    // it says no. The second row is a refusal about the right process and comes back as a normal
    // result; the third asks for a restart but gets a report about stop-server.
    bool changed;
  } cases[] = {
      {reportJSON(), ServerActionSafetyAction::stopServer, false},
      {reportJSON({{"allowed", "false"}, {"reason", R"("process_identity_unavailable")"}}),
       ServerActionSafetyAction::stopServer, false},
      {reportJSON(), ServerActionSafetyAction::restartServer, true},
      {reportJSON({{"allowed", "false"}, {"verified_pid", ""}}), ServerActionSafetyAction::stopServer, true},
      {reportJSON({{"verified_pid", "41"}}), ServerActionSafetyAction::stopServer, true},
  };
  for (const auto& c : cases) {
    // Sets what the fake engine prints for this round; the scope ends with the loop body, before
    // the next case sets its own.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "out:" + c.report);
    const auto result = client.checkServerActionSafety(testing::fakeEngine(), "/p", "App", "", 42, kID, c.action, 400);
    if (c.changed) {
      ASSERT_FALSE(result) << c.report;
      EXPECT_EQ(std::get<ProcessScannerClientInputError>(result.error()).message,
                "Server process changed during safety verification.");
    } else {
      ASSERT_TRUE(result) << describe(result.error());
      EXPECT_EQ(result->verifiedPID, 42u);
    }
  }
  testing::ScopedEnv notJSON("FAKE_ENGINE_ACTIONS", "out:not json");
  const auto undecodable = client.checkServerActionSafety(testing::fakeEngine(), "/p", "App", "", 42, kID,
                                                          ServerActionSafetyAction::stopServer, 400);
  ASSERT_FALSE(undecodable);
  // Output that is not JSON keeps its own error type, so a caller can tell it from a changed
  // process.
  EXPECT_TRUE(std::holds_alternative<DecodingError>(undecodable.error()));
}

}  // namespace
}  // namespace velmora::mac
