// The Telegram remote-control records: the session document's round trip and its exact-stop rule,
// the observation times, the pending action's target match and response forms, and the
// completions an action's last event reports.

#include <gtest/gtest.h>

#include "remote_control/telegram_remote_control.hpp"

namespace velmora::mac {
namespace {

using Action = TelegramRemoteServerAction;
using Decision = TelegramRemoteControlObservationPublicationDecision;

// Parses the text and hands the root value to T::decode, so a syntax error and a refused field
// come back through the same Decoded result. T appears in no parameter, so callers have to name
// it.
template <class T>
Decoded<T> read(const std::string& text) {
  return decodeDocument(text, [](const json::Value& v) { return T::decode(v); });
}

// Only the actions and the stop intent vary, since the exact-stop rule is tested by changing them.
// The id, the Application name and the single server stay fixed.
TelegramRemoteControlIDE buildIDE(std::vector<Action> actions, std::optional<RemoteLifecycleStopIntent> intent) {
  return {.id = "ide-0123456789abcdef",
          .title = "Shop",
          .productName = "Zedorizid",
          .applicationName = "Application",
          .serverStatus = TelegramRemoteServerStatus::starting,
          .actions = std::move(actions),
          .stopIntent = intent,
          .servers = {{"ide-0123456789abcdef-server-1", "Server", "Server", TelegramRemoteServerStatus::starting}}};
}

TEST(TelegramRemoteControl, SessionDocumentAndExactStop) {
  TelegramRemoteControlSessionPayload payload{.clientID = "client-1",
                                              .displayName = "Studio Mac",
                                              .active = true,
                                              .observedAtUnixMs = 1000,
                                              .ides = {buildIDE({Action::start}, std::nullopt)},
                                              .standaloneServers = {{"standalone-server-1", "Server", "Standalone Server",
                                                                     TelegramRemoteServerStatus::ready}}};
  const auto text = payload.text();
  ASSERT_TRUE(text);
  // An absent intent is left out of the document altogether, not written as null.
  EXPECT_EQ(text->find("stop_intent"), std::string::npos);
  // rfind with position 0 can only match at the start, so this is a prefix check. It also fixes
  // the key order: the schema version first, then the client id.
  EXPECT_EQ(text->rfind("{\"schema_version\":\"telegram_control_session.v1\",\"client_id\":\"client-1\"", 0), 0u);
  // Reading the text back must give an equal record, including the nested IDE and the standalone
  // server.
  EXPECT_EQ(*read<TelegramRemoteControlSessionPayload>(*text), payload);

  namespace Policy = TelegramBuildStopProjectionPolicy;
  // The one shape that counts as an exact stop: stop as the sole action, with the intent to cancel
  // a build the app owns.
  const auto exact = buildIDE({Action::stop}, RemoteLifecycleStopIntent::cancelAppOwnedBuild);
  payload.ides = {exact};
  EXPECT_TRUE(Policy::isExactStopOnly(payload, exact.id, "Application"));
  // The id still matches, but the Application name has to match as well.
  EXPECT_FALSE(Policy::isExactStopOnly(payload, exact.id, "Other"));
  // Each entry departs from the accepted shape in one respect: a second matching IDE, an
  // additional action, a missing intent, or the intent to stop a server instead of a build.
  const std::vector<std::pair<const char*, std::vector<TelegramRemoteControlIDE>>> notExact{
      {"two of them", {exact, exact}},
      {"stop and restart", {buildIDE({Action::stop, Action::restart}, RemoteLifecycleStopIntent::cancelAppOwnedBuild)}},
      {"no intent", {buildIDE({Action::stop}, std::nullopt)}},
      {"server stop", {buildIDE({Action::stop}, RemoteLifecycleStopIntent::stopServer)}},
  };
  for (const auto& [name, ides] : notExact) {
    payload.ides = ides;
    EXPECT_FALSE(Policy::isExactStopOnly(payload, exact.id, "Application")) << name;
  }
  // The accepted IDE is put back first, so the inactive flag is the only reason left for the
  // refusal.
  payload.ides = {exact};
  payload.active = false;
  EXPECT_FALSE(Policy::isExactStopOnly(payload, exact.id, "Application"));
}

TEST(TelegramRemoteControl, ObservationTimesOnlyMoveForward) {
  TelegramRemoteControlObservationState state;
  // Each result is the larger of the given time and the last allocated time plus one. So 100 gives
  // 100, a repeated 100 gives 101, a clock that went back to 50 gives 102, and 500 jumps ahead to
  // 500.
  EXPECT_EQ(state.next(100), 100);
  EXPECT_EQ(state.next(100), 101);
  EXPECT_EQ(state.next(50), 102);
  EXPECT_EQ(state.next(500), 500);
  // Nothing is confirmed yet, so even time 1 may be published, although 500 has already been
  // allocated. The decision looks at confirmed times, not allocated ones.
  EXPECT_EQ(state.publicationDecision(1), Decision::publish);
  state.confirm(100);
  // Measured against the confirmed 100: an equal time is already confirmed, an earlier one is
  // stale, and a later one is to be published.
  EXPECT_EQ(state.publicationDecision(100), Decision::alreadyConfirmed);
  EXPECT_EQ(state.publicationDecision(99), Decision::stale);
  EXPECT_EQ(state.publicationDecision(101), Decision::publish);
  // A confirmation that arrives late must not move the mark back from 100 to 90, or times already
  // settled would be published again.
  state.confirm(90);
  EXPECT_EQ(state.latestConfirmedUnixMs, 100);
  // At the largest value there is no next millisecond. The state stays there, since adding one
  // would overflow a signed integer.
  TelegramRemoteControlObservationState top{.latestAllocatedUnixMs = std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(top.next(5), std::numeric_limits<std::int64_t>::max());
}

TEST(TelegramRemoteControl, PendingActionsAndCompletions) {
  // A missing key, a null and an action word this app does not know ("pause") all read as no
  // pending action, and none of them is a decoding error.
  EXPECT_FALSE(read<TelegramRemotePendingActionResponse>("{}")->action);
  EXPECT_FALSE(read<TelegramRemotePendingActionResponse>("{\"action\":null}")->action);
  EXPECT_FALSE(read<TelegramRemotePendingActionResponse>(
      "{\"action\":{\"action_id\":\"a\",\"client_id\":\"c\",\"ide_id\":\"i\",\"action\":\"pause\",\"created_at_unix_ms\":1}}"));
  const auto decoded = read<TelegramRemotePendingActionResponse>(
      "{\"action\":{\"action_id\":\"a\",\"client_id\":\"c\",\"ide_id\":\"ide-1\",\"action\":\"stop\","
      "\"created_at_unix_ms\":70,\"stop_intent\":\"stop_server\",\"progress_protocol\":\"remote_lifecycle_progress.v2\"}}");
  ASSERT_TRUE(decoded && decoded->action);
  TelegramRemotePendingAction action = *decoded->action;
  // The document gives no separate observation time for the intent, so the creation time 70 stands
  // in for it.
  EXPECT_EQ(action.effectiveIntentObservedAtUnixMs(), 70);
  EXPECT_EQ(action.stopIntent, RemoteLifecycleStopIntent::stopServer);
  EXPECT_FALSE(action.matchesApplicationTarget("ide-1", "Application"));  // no Application named
  // The name is trimmed before it is compared, so the leading space and the line break do not
  // prevent a match.
  action.applicationName = " Application\n";
  EXPECT_TRUE(action.matchesApplicationTarget("ide-1", "Application"));
  EXPECT_FALSE(action.matchesApplicationTarget("ide-2", "Application"));
  // A blank name counts as no name. It matches nothing, not even an equally blank target.
  action.applicationName = "  ";
  EXPECT_FALSE(action.matchesApplicationTarget("ide-1", "  "));

  const TelegramRemoteActionCompletionPayload bare{"c", TelegramRemoteActionCompletionStatus::accepted};
  // Without a message the key is omitted, and reading the short form back gives an equal record.
  EXPECT_EQ(*bare.text(), "{\"client_id\":\"c\",\"status\":\"accepted\"}");
  EXPECT_EQ(*read<TelegramRemoteActionCompletionPayload>(*bare.text()), bare);

  // Builds a final event, third in its sequence, with the given outcome. The message is optional
  // because the completion text has two sources: the event itself or a default sentence.
  const auto ended = [](RemoteLifecycleTerminalOutcome outcome, std::optional<std::string> message = {}) {
    return *RemoteLifecycleProgressEvent::make("0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b01", 3,
                                               RemoteLifecycleActionProgress::terminal(outcome), std::move(message));
  };
  using Outcome = RemoteLifecycleTerminalOutcome;
  using Status = TelegramRemoteActionCompletionStatus;
  // The event has no message, so the sentence is made from the action's label: "Restart" becomes
  // "Restarted."
  EXPECT_EQ(remoteLifecycleCompletion("c", ended(Outcome::succeeded), "Restart"),
            (TelegramRemoteActionCompletionPayload{"c", Status::accepted, "Restarted."}));
  // An action that finished before its cancellation took effect did its work, so it is reported as
  // accepted.
  EXPECT_EQ(remoteLifecycleCompletion("c", ended(Outcome::completedBeforeCancellation), "Stop").status, Status::accepted);
  // A superseded action is reported as failed, and here the event's own message is used as it
  // stands.
  EXPECT_EQ(remoteLifecycleCompletion("c", ended(Outcome::superseded, "Replaced."), "Stop"),
            (TelegramRemoteActionCompletionPayload{"c", Status::failed, "Replaced."}));
}

}  // namespace
}  // namespace velmora::mac
