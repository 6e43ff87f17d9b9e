// The lifecycle notification drain and the native notification batches: command lines, report
// checks, failure classes, and recorded runs replayed by the fake engine.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "runner/engine_binary_locator.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using Ack = NativeMacOSLifecycleNotificationAcknowledgement;
using Reason = NativeMacOSLifecycleNotificationSuppressionReason;
using C = ProcessScannerClient;

// Drives the notification client at two levels: first its static functions, which build command
// lines and decode reports from JSON text, then whole calls that launch the fake engine. The JSON
// helpers return a valid document and take field changes, so a case shows just what it breaks. A
// report is checked for its own fields and then for their agreement with each other or with the
// request. The replay test depends on its order: the environment must name the fake engine before
// the locator resolves it, and a recording must be in place before its call.
std::string adapter(const std::string& name, const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"adapter", '"' + name + '"'},
                              {"lifecycle_inspected", "1"},
                              {"lifecycle_delivered", "1"},
                              {"lifecycle_suppressed", "0"},
                              {"lifecycle_failed", "0"},
                              {"generic_inspected", "0"},
                              {"generic_delivered", "0"},
                              {"generic_suppressed", "0"},
                              {"generic_busy", "0"},
                              {"generic_failed", "0"}},
                             changes);
}

// The defaults agree with each other: three adapters that each inspected and delivered one event
// give the totals of 3. A case that changes an adapter may have to change the totals too, or it
// can fail on their comparison instead of on the rule it is meant to show.
std::string drainJSON(const testing::JSONFields& changes = {},
                      std::vector<std::string> adapters = {adapter("telegram"), adapter("webex"), adapter("teams")}) {
  std::string list;
  for (const auto& a : adapters) list += (list.empty() ? "" : ",") + a;
  return testing::jsonObject({{"schema_version", R"("velmora_notification_adapter_drain.v3")"},
                              {"inspected", "3"},
                              {"delivered", "3"},
                              {"skipped_by_current_config", "0"},
                              {"failed", "0"},
                              {"generic_inspected", "0"},
                              {"generic_delivered", "0"},
                              {"generic_suppressed", "0"},
                              {"generic_busy", "0"},
                              {"generic_failed", "0"},
                              {"adapters", "[" + list + "]"}},
                             changes);
}

// Folds the outcome into one text, so a table row can expect acceptance or a particular refusal.
// Errors other than input errors come back as their description.
std::string inputErrorOf(const EngineResult<LifecycleNotificationDrainReport>& result) {
  if (result) return "accepted";
  const auto* input = std::get_if<ProcessScannerClientInputError>(&result.error());
  return input ? input->message : describe(result.error());
}

// The two texts separate two stages: this one is for a wrong schema, a count out of range or a
// wrong set of adapters, the next for totals that contradict the adapters.
const std::string kInvalid = "Engine returned an invalid lifecycle notification drain report.";
const std::string kInconsistent = "Engine returned an inconsistent lifecycle notification drain report.";

TEST(LifecycleNotificationDrain, CommandLineAndReportChecks) {
  // A blank config path gives an empty command line, which a caller must take as a refusal; a
  // usable path is trimmed first.
  EXPECT_TRUE(C::drainLifecycleNotificationsArguments(" \n").empty());
  EXPECT_EQ(C::drainLifecycleNotificationsArguments(" /c.toml "),
            (Args{"--config", "/c.toml", "drain-lifecycle-notifications", "--pretty"}));

  const auto ok = C::decodeLifecycleNotificationDrainReport(drainJSON());
  ASSERT_TRUE(ok) << inputErrorOf(ok);
  EXPECT_TRUE(ok->hasActivity());
  // The bounds on a count hold for the totals and for the adapters alike. The three adapters must
  // appear once each, in whatever order. Failures are compared one way: the adapters below sum to
  // 1 + 0 + 1 = 2, so a total of 3 passes and a total of 1 does not. A skipped count of 2
  // contradicts adapters that report no suppression.
  const struct {
    std::string json;
    std::string expected;
  } cases[] = {
      {drainJSON({{"schema_version", R"("velmora_notification_adapter_drain.v2")"}}), kInvalid},
      {drainJSON({{"inspected", "1000001"}}), kInvalid},
      {drainJSON({{"failed", "-1"}}), kInvalid},
      {drainJSON({}, {adapter("telegram"), adapter("webex"), adapter("teams", {{"generic_busy", "1000001"}})}),
       kInvalid},
      {drainJSON({}, {adapter("telegram"), adapter("webex")}), kInvalid},
      {drainJSON({}, {adapter("telegram"), adapter("webex"), adapter("teams"), adapter("teams")}), kInvalid},
      {drainJSON({}, {adapter("telegram"), adapter("telegram"), adapter("teams")}), kInvalid},
      {drainJSON({}, {adapter("teams"), adapter("telegram"), adapter("webex")}), "accepted"},
      {drainJSON({{"failed", "3"}}, {adapter("telegram", {{"lifecycle_failed", "1"}}), adapter("webex"),
                                     adapter("teams", {{"lifecycle_failed", "1"}})}),
       "accepted"},
      {drainJSON({{"failed", "1"}}, {adapter("telegram", {{"lifecycle_failed", "1"}}), adapter("webex"),
                                     adapter("teams", {{"lifecycle_failed", "1"}})}),
       kInconsistent},
      {drainJSON({{"skipped_by_current_config", "2"}}), kInconsistent},
  };
  for (const auto& c : cases) EXPECT_EQ(inputErrorOf(C::decodeLifecycleNotificationDrainReport(c.json)), c.expected);
  // A name outside the known three already fails while the JSON is decoded, so this case has no
  // row among the two messages above.
  EXPECT_FALSE(C::decodeLifecycleNotificationDrainReport(
      drainJSON({}, {adapter("slack"), adapter("webex"), adapter("teams")})));  // decoding error

  const auto unattributed = C::decodeLifecycleNotificationDrainReport(
      drainJSON({{"failed", "3"}}, {adapter("telegram", {{"lifecycle_failed", "1"}}), adapter("webex"),
                                    adapter("teams", {{"lifecycle_failed", "1"}})}));
  // The total of 3 less the 1 + 0 + 1 of the adapters leaves 1 failure that no adapter accounts
  // for.
  EXPECT_EQ(unattributed->unattributedLifecycleFailures(), 1);
  EXPECT_EQ(unattributed->unattributedGenericFailures(), 0);

  LifecycleNotificationAdapterDrainOutcome outcome;
  EXPECT_FALSE(outcome.hasActivity());
  // Busy by itself counts as activity but not as a failure: the sum further down is 2 + 1 = 3,
  // with the busy entry left out.
  outcome.genericBusy = 1;
  EXPECT_TRUE(outcome.hasActivity());
  outcome.lifecycleFailed = 2;
  outcome.genericFailed = 1;
  EXPECT_EQ(outcome.failureCount(), 3);
  EXPECT_FALSE(LifecycleNotificationDrainReport{}.hasActivity());
}

TEST(LifecycleNotificationDrain, FailureKinds) {
  using Kind = LifecycleNotificationDrainFailureKind;
  const auto engine = [](auto c) { return EngineCallError(EngineCommandError{std::move(c)}); };
  EXPECT_EQ(classify(CancellationError{}), Kind::cancelled);
  EXPECT_EQ(classify(DecodingError{"x"}), Kind::invalidReport);
  EXPECT_EQ(classify(ProcessScannerClientInputError{kInvalid}), Kind::invalidReport);
  EXPECT_EQ(classify(engine(EngineCommandError::BinaryNotFound{"x"})), Kind::helperUnavailable);
  // A bad cancellation file is classed with a missing binary, whereas a failed write to standard
  // input is a local failure and a non-zero exit is the helper's own refusal.
  EXPECT_EQ(classify(engine(EngineCommandError::InvalidCooperativeCancellationFile{"x"})), Kind::helperUnavailable);
  EXPECT_EQ(classify(engine(EngineCommandError::StandardInputWriteFailed{"x"})), Kind::localFailure);
  EXPECT_EQ(classify(engine(EngineCommandError::NonZeroExit{1, ""})), Kind::helperRejected);
  EXPECT_EQ(classify(engine(EngineCommandError::TimedOut{})), Kind::timedOut);
  EXPECT_EQ(classify(PlatformError{}), Kind::localFailure);
  EXPECT_EQ(rawValue(Kind::helperUnavailable), "helper_unavailable");
}

const std::string kEventID = "lifecycle-" + std::string(64, 'c');

// The id is a separate parameter, so a batch can hold events that differ in nothing else. No
// timestamp is sent, and the event is accepted without it.
std::string eventJSON(const std::string& id = kEventID, const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("velmora_lifecycle_event.v1")"},
                              {"event_id", '"' + id + '"'},
                              {"event_type", R"("server_ready")"},
                              {"level", R"("info")"},
                              {"source", R"("startup-monitor")"},
                              {"message", R"("Ready")"},
                              {"body", R"("PolicyCenter is ready")"},
                              {"project_name", R"("P")"}},
                             changes);
}

std::string batchJSON(const std::vector<std::string>& events) {
  std::string list;
  for (const auto& e : events) list += (list.empty() ? "" : ",") + e;
  return R"({"schema_version":"velmora_native_macos_notification_batch.v1","notifications":[)" + list + "]}";
}

// Pads the decimal digits of n with zeros to 64: 12 becomes 62 zeros and 12. Decimal digits are
// hex digits too, so the ids stay canonical, and different numbers give different ids. A negative
// n would put a minus sign into the id.
std::string idOf(int n) {
  std::string hex = std::to_string(n);
  return "lifecycle-" + std::string(64 - hex.size(), '0') + hex;
}

TEST(NativeNotificationBatches, BatchChecks) {
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(eventJSON(idOf(i)));
  const auto full = C::decodeNativeMacOSLifecycleNotifications(batchJSON({many.begin(), many.end() - 1}), 64);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 64u);
  EXPECT_FALSE(C::decodeNativeMacOSLifecycleNotifications(batchJSON(many), 64));
  // Asking for more does not raise the ceiling: 65 events are refused under a limit of 500 as
  // well.
  EXPECT_FALSE(C::decodeNativeMacOSLifecycleNotifications(batchJSON(many), 500));
  EXPECT_EQ(C::decodeNativeMacOSLifecycleNotifications(batchJSON({}), 64)->size(), 0u);
  // A limit below 1 still lets one event through: one passes under -5, two are refused under 0.
  EXPECT_TRUE(C::decodeNativeMacOSLifecycleNotifications(batchJSON({eventJSON()}), -5));
  EXPECT_FALSE(C::decodeNativeMacOSLifecycleNotifications(batchJSON({eventJSON(idOf(1)), eventJSON(idOf(2))}), 0));

  const std::string upper = "lifecycle-" + std::string(63, 'c') + "C";
  // One bad event refuses the whole batch, even after a valid one; nothing is returned in part.
  // The three batches have an uppercase digit in an id, a level that server_ready does not allow,
  // and an id repeated with a different message.
  for (const auto& refused :
       {batchJSON({eventJSON(), eventJSON(upper)}), batchJSON({eventJSON(idOf(1), {{"level", R"("warning")"}})}),
        batchJSON({eventJSON(), eventJSON(kEventID, {{"message", R"("other")"}})})}) {
    const auto result = C::decodeNativeMacOSLifecycleNotifications(refused, 64);
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<ProcessScannerClientInputError>(result.error()).message,
              "Engine returned an invalid native lifecycle notification batch.");
  }
}

TEST(NativeNotificationBatches, AcknowledgementsAndPreferences) {
  EXPECT_EQ(
      C::acknowledgeNativeMacOSLifecycleNotificationArguments(kEventID, Ack::delivered()),
      (Args{"ack-native-macos-lifecycle-notification", "--event-id", kEventID, "--outcome", "delivered", "--pretty"}));
  EXPECT_EQ(
      C::acknowledgeNativeMacOSLifecycleNotificationArguments(kEventID, Ack::suppressed(Reason::authorizationDenied)),
      (Args{"ack-native-macos-lifecycle-notification", "--event-id", kEventID, "--outcome", "suppressed", "--reason",
            "authorization-denied", "--pretty"}));
  // 74 characters is the right length, so here the form of the id is what fails.
  EXPECT_TRUE(C::acknowledgeNativeMacOSLifecycleNotificationArguments(std::string(74, 'x'), Ack::delivered()).empty());
  // The id is checked before the engine is started: its path does not exist, yet the error is
  // about the input and not about a missing binary.
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  const auto refused =
      client.acknowledgeNativeMacOSLifecycleNotification("/nonexistent/engine", "event-1", Ack::delivered(), 15);
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<ProcessScannerClientInputError>(refused.error()).message,
            "A canonical lifecycle event id is required for native acknowledgement.");

  const auto report = [&](const testing::JSONFields& changes) {
    return testing::jsonObject({{"schema_version", R"("velmora_native_macos_notification_ack.v1")"},
                                {"event_id", '"' + kEventID + '"'},
                                {"outcome", R"("delivered")"},
                                {"changed", "true"}},
                               changes);
  };
  // The result holds the changed flag, so it is compared with true or false; EXPECT_TRUE on it
  // would merely tell that the report was accepted.
  EXPECT_EQ(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(report({}), kEventID, Ack::delivered()), true);
  // A null reason counts as none. With a delivered outcome a reason is refused; with a suppressed
  // one it is required and must match the one that was sent.
  EXPECT_EQ(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(report({{"reason", "null"}, {"changed", "false"}}),
                                                                     kEventID, Ack::delivered()),
            false);
  EXPECT_FALSE(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(
      report({{"reason", R"("preference-disabled")"}}), kEventID, Ack::delivered()));
  EXPECT_FALSE(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(
      report({{"outcome", R"("suppressed")"}}), kEventID, Ack::suppressed(Reason::preferenceDisabled)));
  EXPECT_TRUE(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(
      report({{"outcome", R"("suppressed")"}, {"reason", R"("preference-disabled")"}}), kEventID,
      Ack::suppressed(Reason::preferenceDisabled)));
  // The engine names the reason of its record with underscores.
  EXPECT_TRUE(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(
      report({{"outcome", R"("suppressed")"}, {"reason", R"("authorization_not_determined")"}}), kEventID,
      Ack::suppressed(Reason::authorizationNotDetermined)));
  EXPECT_FALSE(C::decodeNativeMacOSLifecycleNotificationAcknowledgement(
      report({{"outcome", R"("suppressed")"}, {"reason", R"("authorization_denied")"}}), kEventID,
      Ack::suppressed(Reason::authorizationNotDetermined)));
  EXPECT_EQ(suppressionReasonFromRawValue("authorization-not-determined"), Reason::authorizationNotDetermined);
  EXPECT_FALSE(suppressionReasonFromRawValue("Authorization-denied"));

  testing::TempDir dir;
  UserDefaults defaults(dir.path() / "d.json");
  using namespace NativeSystemNotificationPreference;
  // With nothing stored, the passed default of true is returned; once false is persisted, the
  // stored value wins over the same default.
  EXPECT_TRUE(load(securityAlertsKey, true, defaults));
  persist(false, securityAlertsKey, defaults);
  EXPECT_FALSE(load(securityAlertsKey, true, defaults));
}

TEST(LifecycleNotifications, RecordedRunsReplayedThroughTheRunner) {
  using Kind = LifecycleNotificationDrainFailureKind;
  testing::TempDir dir;
  // Must be set before the next statement, because the locator reads the path from the process
  // environment.
  testing::ScopedEnv engine("VELMORA_CLI_PATH", testing::fakeEngine());
  const auto executable =
      EngineBinaryLocator::resolve(EngineBinaryLocator::processEnvironment(), AppBundle::main(), dir.path());
  ASSERT_TRUE(executable);
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  {
    // Each recording has a block and a folder of its own, so the actions of one run do not carry
    // over into the next.
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", testing::recordedRun(dir.path() / "drain", drainJSON()));
    const auto report = client.drainLifecycleNotifications(*executable, "/c.toml", 45);
    // error() may be called here because the streamed text is evaluated just when the assertion
    // fails; on a result that holds a value the call would be undefined behavior.
    ASSERT_TRUE(report) << describe(report.error());
    EXPECT_EQ(report->delivered, 3);
  }
  {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS",
                               testing::recordedRun(dir.path() / "rejected", "", "config refused\n", {}, 1));
    const auto rejected = client.drainLifecycleNotifications(*executable, "/c.toml", 45);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(classify(rejected.error()), Kind::helperRejected);
    // The same recording is active, yet a blank path gives an input error and no rejection, so the
    // path is checked before the launch.
    const auto blank = client.drainLifecycleNotifications(*executable, "  ", 45);
    ASSERT_FALSE(blank);
    EXPECT_TRUE(std::holds_alternative<ProcessScannerClientInputError>(blank.error()));
  }
  {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS",
                               testing::recordedRun(dir.path() / "batch", batchJSON({eventJSON()}), "", {}, 0));
    const auto events = client.listNativeMacOSLifecycleNotifications(*executable, 15);
    ASSERT_TRUE(events) << describe(events.error());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].projectName, "P");
  }
  {
    testing::ScopedEnv actions(
        "FAKE_ENGINE_ACTIONS",
        testing::recordedRun(dir.path() / "ack",
                             R"({"schema_version":"velmora_native_macos_notification_ack.v1","event_id":")" + kEventID +
                                 R"(","outcome":"delivered","changed":false})"));
    const auto changed =
        client.acknowledgeNativeMacOSLifecycleNotification(*executable, kEventID, Ack::delivered(), 15);
    ASSERT_TRUE(changed) << describe(changed.error());
    // The assertion above covers just the success of the call; the flag reported by the engine is
    // a separate value, false here.
    EXPECT_FALSE(*changed);
  }
}

}  // namespace
}  // namespace velmora::mac
