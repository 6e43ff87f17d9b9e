// Device actions: the executor's checks against this Mac's snapshot and its refresh outcomes, the
// completion message made safe, the records' texts, the conversion into the pending-action form,
// and the four action calls between two registered devices over the fake account service.

#include <gtest/gtest.h>

#include <fstream>

#include "account_devices/account_device_endpoints.hpp"
#include "remote_control/device_action_endpoints.hpp"
#include "remote_control/device_actions.hpp"
#include "support/account_service.hpp"
#include "support/json_lines.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
using Error = AccountDeviceActionExecutionError;
using CompletionStatus = AccountDeviceActionCompletionStatus;
using Result = AccountDeviceActionExecutionResult;
using Executor = AccountDeviceActionExecutor;

// The instance offers just ide.start, while the device list also names ide.stop and ide.restart.
// This gap lets a case pass the device-wide list and still fail on the instance's own list. The
// device id matches the one in actionOf(), so a refusal comes from the field under test.
AccountDeviceSessionPublishRequest snapshot() {
  return {.deviceID = "mac-1",
          .active = true,
          .displayName = "Ann's Mac",
          .ideInstances = {{.id = "ide-0123456789abcdef",
                            .title = "Shop",
                            .product = "Zedorizid",
                            .applicationName = "Application",
                            .active = false,
                            .status = "stopped",
                            .availableActionIDs = std::vector<std::string>{"ide.start"}}},
          .allowedActionIDs = {"device.refresh_snapshot", "ide.start", "ide.stop", "ide.restart"},
          .capturedAt = "2026-12-30T07:00:00.000Z"};
}

// Fixed ids and times, so cases differ by type, target and Application alone. The quarter second
// in createdAt matters: the pending-action test expects it to survive the conversion to
// milliseconds.
AccountDeviceAction actionOf(std::string type, std::optional<std::string> target, std::optional<std::string> application) {
  return {.id = "act-1",
          .targetDeviceID = "mac-1",
          .actionType = std::move(type),
          .targetIDEInstanceID = std::move(target),
          .applicationName = std::move(application),
          .createdAt = "2026-12-30T07:00:00.250Z",
          .expiresAt = "2026-12-30T07:10:00Z"};
}

// Each row goes through validate() against an unchanged snapshot. An empty expectation means the
// action is accepted; otherwise the exact error must match, which also pins which check answers
// first when several could.
TEST(DeviceActions, TheExecutorChecksTheActionAgainstThisMacsSnapshot) {
  const std::string ide = "ide-0123456789abcdef";
  struct Case {
    const char* name;
    AccountDeviceAction action;
    std::optional<Error> expected;
  };
  // The target is trimmed before lookup, so the id inside spaces passes, and a target of one space
  // counts as missing rather than unknown. A refresh must carry neither target nor Application,
  // even when both would be valid for a lifecycle action. The Application name forgives trailing
  // spaces but not another letter case.
  const std::vector<Case> cases{
      {"start, target with spaces", actionOf("ide.start", "  " + ide + " ", "Application"), std::nullopt},
      {"unknown action", actionOf("ide.pause", ide, "Application"), Error::unknownAction},
      {"refresh with a target", actionOf("device.refresh_snapshot", ide, std::nullopt), Error::unknownIDETarget},
      {"refresh with an Application", actionOf("device.refresh_snapshot", std::nullopt, "Application"),
       Error::changedApplicationTarget},
      {"stop not offered", actionOf("ide.stop", ide, "Application"), Error::notLocallyAllowed},
      {"no target", actionOf("ide.start", " ", "Application"), Error::missingIDETarget},
      {"unknown target", actionOf("ide.start", "ide-ffffffffffffffff", "Application"), Error::unknownIDETarget},
      {"no Application", actionOf("ide.start", ide, std::nullopt), Error::missingApplicationTarget},
      {"trailing spaces", actionOf("ide.start", ide, "Application  "), std::nullopt},
      {"other letter case", actionOf("ide.start", ide, "application"), Error::changedApplicationTarget},
  };
  const Executor executor;
  for (const auto& c : cases) {
    const auto valid = executor.validate(c.action, snapshot());
    // error() may be read only when the result holds an error, so the success branch yields an
    // empty optional instead.
    EXPECT_EQ(valid ? std::nullopt : std::optional<Error>(valid.error()), c.expected) << c.name;
  }
  // The reverse of "stop not offered": the instance still offers ide.start, but the device list
  // has lost it. An action must stand in both lists to be accepted.
  auto limited = snapshot();
  limited.allowedActionIDs = {"device.refresh_snapshot"};
  EXPECT_EQ(executor.validate(actionOf("ide.start", ide, "Application"), limited).error(), Error::notLocallyAllowed);
}

// Stands in for the snapshot store. The failure is taken by value, so the coroutine frame owns it;
// the counter is a pointer into the caller's loop and must outlive the task.
Async<std::expected<void, Executor::RefreshFailure>> refreshAnswer(std::optional<Executor::RefreshFailure> failure,
                                                                  int* calls) {
  ++*calls;
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, Executor::RefreshFailure>{};
}

// The action comes by value because the lambda's argument ends when the lambda returns, while the
// coroutine may still need its copy.
Async<Result> lifecycleAnswer(AccountDeviceAction action, std::vector<std::string>* ran) {
  ran->push_back(action.actionType);
  co_return Result(CompletionStatus::completed, "Start accepted.");
}

// Carries the awaited result out to an optional that plain test code can read once the actor is
// idle. The executor is a local of this coroutine, so it lives in the frame until execute() has
// finished; a temporary in the caller would not give that guarantee.
Async<void> executeInto(TaskHandle task, AccountDeviceAction action, std::optional<Executor::RefreshFailure> failure,
                        int* refreshes, std::vector<std::string>* ran, std::optional<Result>* out) {
  const Executor executor;
  // The failure is captured by value and the counter by pointer, so the callback can be moved into
  // execute() and still count into the test's own variable.
  Executor::RefreshSnapshot refresh = [failure, refreshes](TaskHandle) { return refreshAnswer(failure, refreshes); };
  Executor::ExecuteLifecycle lifecycle = [ran](TaskHandle, AccountDeviceAction a) {
    return lifecycleAnswer(std::move(a), ran);
  };
  auto running = executor.execute(task, std::move(action), snapshot(), std::move(refresh), std::move(lifecycle));
  *out = co_await std::move(running);
}

// Runs execute() to its end with fake callbacks. Refusals by validation and failures of the
// refresh both come back as a completion with a failed status, not as a separate error channel, so
// there is a result to report in either case.
TEST(DeviceActions, ExecutionEndsInACompletionWithASafeMessage) {
  struct Case {
    const char* name;
    AccountDeviceAction action;
    std::optional<Executor::RefreshFailure> refreshFailure;
    Result expected;
    // How often the refresh callback must have run. Zero for the unknown action shows that
    // validation stops it before any work, and zero for ide.start shows that lifecycle actions
    // take the other callback.
    int refreshes;
  };
  const auto refresh = actionOf("device.refresh_snapshot", std::nullopt, std::nullopt);
  // A refresh failure holds either free text or an executor error. Free text is not passed on: the
  // membership message becomes the fixed "Snapshot refresh failed." An executor error keeps its
  // own wording, as with notImplemented.
  const std::vector<Case> cases{
      {"refreshed", refresh, std::nullopt, Result(CompletionStatus::completed, "Snapshot refreshed."), 1},
      {"store's own refusal", refresh, Executor::RefreshFailure(std::string("Fresh project membership is unavailable.")),
       Result(CompletionStatus::failed, "Snapshot refresh failed."), 1},
      {"executor's error", refresh, Executor::RefreshFailure(Error::notImplemented),
       Result(CompletionStatus::failed, "Device action is not available on this Mac."), 1},
      // "supported" holds "port": the text is replaced.
      {"unknown action", actionOf("ide.pause", std::nullopt, std::nullopt), std::nullopt,
       Result(CompletionStatus::failed, "Device action could not be completed."), 0},
      {"lifecycle", actionOf("ide.start", "ide-0123456789abcdef", "Application"), std::nullopt,
       Result(CompletionStatus::completed, "Start accepted."), 0},
  };
  for (const auto& c : cases) {
    // A fresh actor and fresh counters for each row, so no count or result carries over from the
    // row before.
    ManualMainActor actor;
    int refreshes = 0;
    std::vector<std::string> ran;
    std::optional<Result> result;
    startTask(actor, [&](TaskHandle task) { return executeInto(task, c.action, c.refreshFailure, &refreshes, &ran, &result); });
    // The task writes through pointers to the locals above, so it has to finish here, before they
    // are read and before they go out of scope at the end of the iteration.
    actor.runUntilIdle();
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
    EXPECT_EQ(refreshes, c.refreshes) << c.name;
  }

  // Blank text becomes no message at all. A run of whitespace shrinks to one space, so two
  // newlines and a space between "Server" and "started" leave a single one. 161 letters are cut to
  // 160. A forbidden fragment replaces the whole text, not just the word: "REPORT" contains "port"
  // in another letter case, and that is enough.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> messages{
      {std::nullopt, std::nullopt},
      {" \n\t ", std::nullopt},
      {"Server\n\n started", "Server started"},
      {std::string(161, 'a'), std::string(160, 'a')},
      {"Weekly REPORT sent", "Device action could not be completed."},
      {"Bad jdbc:h2 link", "Device action could not be completed."},
  };
  for (const auto& [in, out] : messages) EXPECT_EQ(Executor::sanitizedCompletionMessage(in), out) << in.value_or("nil");
}

// Follows one action through its log text, its decoding and its conversion. The checks share the
// same record, which gains more fields on the way, so their order matters.
TEST(DeviceActions, RecordsHideTargetsAndBecomePendingActions) {
  auto action = actionOf("ide.stop", "ide-0123456789abcdef", "Application");
  action.status = AccountDeviceActionStatus::delivered;
  // The log text keeps the ids, type and status needed to follow an action, but masks the instance
  // and the Application even though both are set here.
  EXPECT_EQ(action.description(),
            "AccountDeviceAction(id: act-1, targetDeviceID: mac-1, actionType: ide.stop, targetIDEInstanceID: "
            "[redacted], applicationName: [redacted], status: delivered)");
  // An absent message prints as nil, which keeps it apart from an empty one.
  EXPECT_EQ(AccountDeviceActionCompletionRequest({"mac-1", CompletionStatus::failed, std::nullopt}).description(),
            "AccountDeviceActionCompletionRequest(deviceID: mac-1, status: failed, message: nil)");
  // A record with the status "lost" gives no value at all rather than an action with a default
  // status.
  EXPECT_FALSE(decodeDocument("{\"id\":\"a\",\"target_device_id\":\"d\",\"action_type\":\"ide.stop\",\"status\":\"lost\","
                              "\"created_at\":\"x\",\"expires_at\":\"y\"}",
                              AccountDeviceAction::decode));

  // Fields the remote lifecycle flow adds to a stop. They are set after the description check, so
  // that text was produced without them.
  action.progressProtocol = RemoteLifecycleProgressProtocol::version;
  action.stopIntent = RemoteLifecycleStopIntent::stopServer;
  action.sourceAvailableActionIDs = std::vector<std::string>{"ide.stop"};
  action.intentObservedAtUnixMs = 1'798'614'000'000;
  // The second argument becomes the pending action's client id, and "ide.stop" turns into the stop
  // value of the server action.
  const auto pending = telegramRemotePendingAction(action, "mac-1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->clientID, "mac-1");
  EXPECT_EQ(pending->action, TelegramRemoteServerAction::stop);
  // 07:00:00 UTC on that day is 1,798,614,000,000 ms; the .250 in createdAt adds the last 250.
  // Rounding to whole seconds would fail here.
  EXPECT_EQ(pending->createdAtUnixMs, 1'798'614'000'250);
  EXPECT_EQ(pending->stopIntent, RemoteLifecycleStopIntent::stopServer);
  EXPECT_FALSE(pending->telegramMessage);
  // A snapshot refresh has no server action to map to, so the conversion refuses it by type, with
  // a different text from the one for a bad target.
  EXPECT_EQ(telegramRemotePendingAction(actionOf("device.refresh_snapshot", std::nullopt, std::nullopt), "m").error(),
            "Device action is not supported.");
  EXPECT_EQ(telegramRemotePendingAction(actionOf("ide.start", "ide-1", std::nullopt), "m").error(),
            "Device action target is unavailable.");
  // Target and Application are both present here, so the unreadable date alone causes the refusal.
  // It shares its text with a missing Application, so the message does not tell the two apart.
  auto undated = actionOf("ide.start", "ide-1", "Application");
  undated.createdAt = "yesterday";
  EXPECT_EQ(telegramRemotePendingAction(undated, "m").error(), "Device action target is unavailable.");
}

// Two registered devices of one account: this Mac, and another that asks it for things.
struct TwoDevices {
  static JSON user() { return {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}}; }
  // The outer braces make a JSON array with one session object in it. One pair of braces fewer
  // would hand over a bare object.
  static JSON sessions() { return {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}; }
  // Members are initialised in the order they are declared. The service must come first because
  // the trust setting needs its CA file and both clients need its origin.
  testing::FakeAccountService service{{{"users", {user()}}, {"sessions", sessions()}}};
  // Set before the clients are built, so that their TLS connections can accept the certificate of
  // the local service.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  // Shared ownership, because the client signs with this source while the tests keep asking it for
  // the device id and public key.
  std::shared_ptr<testing::SoftwareDeviceProofSource> macSigner = std::make_shared<testing::SoftwareDeviceProofSource>();
  std::shared_ptr<testing::SoftwareDeviceProofSource> otherSigner = std::make_shared<testing::SoftwareDeviceProofSource>();
  AccountClient mac =
      *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), macSigner);
  AccountClient other =
      *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), otherSigner);

  // Both devices register with the token "at-1", which belongs to user u1, and that makes them two
  // devices of one account. Each sends the public key of the signer its own client uses, so later
  // proofs can be checked against it.
  TwoDevices() {
    for (const auto& [client, signer] : {std::pair{&mac, macSigner}, std::pair{&other, otherSigner}}) {
      const auto registered = AccountDeviceEndpoints::registerDevice(
          *client,
          {.deviceID = signer->deviceID(), .displayName = "Mac", .platform = "macos",
           .requestSigningPublicKey = signer->publicKey()},
          "at-1");
      // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
      // used in a constructor. The error text is evaluated only on failure, when error() is valid
      // to read.
      EXPECT_TRUE(registered) << describe(registered.error());
    }
  }
  // Builds a complete script each time: the account and its session first, then the extra keys,
  // which replace a default of the same name. Without the defaults a test would have to repeat
  // them to keep its token known.
  void script(JSON extra) {
    JSON s = {{"users", {user()}}, {"sessions", sessions()}};
    for (auto& [key, value] : extra.items()) s[key] = value;
    service.setScript(s);
  }
  // Reads the file anew on every call, so a second call sees lines the service has written since
  // the first.
  std::vector<JSON> lines(const std::string& leaf) const { return testing::readJSONLines(service.stateDirectory() / leaf); }
};

using testing::clientErrorKind;

// Follows one refresh from its creation on the other device to its completion on this Mac, and
// compares what the service recorded with what the calls returned.
TEST(DeviceActionEndpoints, CreatePollProgressAndCompleteBetweenTwoDevices) {
  TwoDevices d;
  namespace E = AccountDeviceActionEndpoints;
  const std::string macID = d.macSigner->deviceID();
  const auto created = E::createDeviceAction(d.other, macID, AccountDeviceActionID::refreshSnapshot, std::nullopt, "at-1");
  ASSERT_TRUE(created) << describe(created.error());  // answered 201
  // With no target given, the key is left out of the body instead of being sent as null.
  EXPECT_EQ(d.service.requests().back()["body"], "{\"action_type\":\"device.refresh_snapshot\"}");
  EXPECT_EQ(d.service.requests().back()["proof"], "verified");

  // The receiving device polls with its own client. The id must equal the created one, and the
  // status must already read delivered.
  const auto next = E::pollNextDeviceAction(d.mac, macID, "at-1");
  ASSERT_TRUE(next && next->action) << (next ? "no action" : describe(next.error()));
  EXPECT_EQ(next->action->id, created->action.id);
  EXPECT_EQ(next->action->status, AccountDeviceActionStatus::delivered);
  EXPECT_EQ(d.service.requests().back()["target"], "/v1/account/devices/actions/next?device_id=" + macID);
  EXPECT_FALSE(E::pollNextDeviceAction(d.mac, macID, "at-1")->action);  // nothing more queued

  const auto event = *RemoteLifecycleProgressEvent::make("0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b01", 1,
                                                         RemoteLifecycleActionProgress::requested(), "Refresh requested.");
  ASSERT_TRUE(E::updateDeviceActionProgress(d.mac, next->action->id, macID, event, "at-1"));
  // The status passes through unchanged, but the text does not: the service records the generic
  // sentence in place of the one about the token, so the replacement happens before the request is
  // sent.
  const auto completed = E::completeDeviceAction(d.mac, next->action->id, macID, CompletionStatus::failed,
                                                 "The session token expired", "at-1");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->action.status, AccountDeviceActionStatus::failed);
  const auto progress = d.lines("device-action-progress.jsonl");
  ASSERT_EQ(progress.size(), 1u);
  // Compares parsed JSON rather than text, so the order of keys plays no part.
  EXPECT_EQ(progress[0]["body"], JSON::parse(*AccountDeviceLifecycleProgressRequest{macID, event}.text()));
  const auto completions = d.lines("device-action-completions.jsonl");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["body"]["message"], "Device action could not be completed.");
  // Completes the same action a second time to get a second recorded line. A message of two spaces
  // is dropped, so the body has no message key at all.
  const auto blank = E::completeDeviceAction(d.mac, next->action->id, macID, CompletionStatus::completed, "  ", "at-1");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(d.lines("device-action-completions.jsonl")[1]["body"].contains("message"));

  // An event of the earlier protocol never leaves: the validation error, and no request.
  auto legacy = event;
  legacy.progressProtocol = RemoteLifecycleProgressProtocol::legacyVersion;
  // The count is taken just before the call and compared after it, which is what proves that the
  // refusal happened locally.
  const std::size_t before = d.service.requests().size();
  const auto refused = E::updateDeviceActionProgress(d.mac, next->action->id, macID, legacy, "at-1");
  ASSERT_FALSE(refused);
  // The error is a variant; std::get throws if it holds another kind, so a network error cannot
  // pass for the validation error.
  EXPECT_EQ(std::get<RemoteLifecycleProgressValidationError>(refused.error()),
            RemoteLifecycleProgressValidationError::invalidShape);
  EXPECT_EQ(d.service.requests().size(), before);
}

TEST(DeviceActionEndpoints, TheSameActionHandedOutTwiceAndPollsThatFail) {
  TwoDevices d;
  namespace E = AccountDeviceActionEndpoints;
  const std::string macID = d.macSigner->deviceID();
  // The service is told to hand out this one action twice. Both polls must return act-7, so a
  // repeated id is not filtered at this level, and a caller that must not run an action twice has
  // to compare ids itself.
  d.script({{"device_actions",
             {{{"id", "act-7"}, {"target_device_id", macID}, {"action_type", "ide.start"},
               {"target_ide_instance_id", "ide-0123456789abcdef"}, {"application_name", "Application"},
               {"progress_protocol", "remote_lifecycle_progress.v2"}, {"hand_out", 2}}}}});
  for (int i = 0; i < 2; ++i) {
    const auto next = E::pollNextDeviceAction(d.mac, macID, "at-1");
    ASSERT_TRUE(next && next->action) << i;
    EXPECT_EQ(next->action->id, "act-7");
    EXPECT_EQ(next->action->progressProtocol, RemoteLifecycleProgressProtocol::version);
  }
  // The third poll finds the two deliveries used up and succeeds without an action.
  EXPECT_FALSE(E::pollNextDeviceAction(d.mac, macID, "at-1")->action);

  const std::string path = std::string(E::nextActionPath);
  // Three answers for the same path, each good for one request, so the polls below must stay in
  // this order.
  d.script({{"routes", {{{"path", path}, {"status", 200}, {"body", "{\"action\":null}"}, {"times", 1}},
                        {{"path", path}, {"status", 204}, {"body", ""}, {"times", 1}},
                        {{"path", path}, {"status", 200}, {"body", "{}"}, {"delay_ms", 2500}, {"times", 1}}}}});
  EXPECT_FALSE(E::pollNextDeviceAction(d.mac, macID, "at-1")->action);
  // A 204 has no body to decode. An empty queue is expressed by a null action, so this counts as a
  // decoding failure and not as "nothing queued".
  EXPECT_EQ(clientErrorKind(E::pollNextDeviceAction(d.mac, macID, "at-1")), AccountClientError::Kind::decodingFailed);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clientErrorKind(E::pollNextDeviceAction(d.mac, macID, "at-1")),
            AccountClientError::Kind::networkUnavailable);
  // The answer is held back for 2500 ms. Returning in under 2400 shows that the client gave up by
  // itself instead of receiving the late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
}

}  // namespace
}  // namespace velmora::mac
