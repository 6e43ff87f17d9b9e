// The session snapshot's wire shape: the mode learned from advertised capabilities, the request
// reduced to it, the fallbacks after a rejected field, the friendly mismatch text, and freshness.

#include <gtest/gtest.h>

#include "remote_control/device_session_wire.hpp"

namespace velmora::mac {
namespace {

namespace Wire = AccountDeviceSessionWireCompatibility;
using Mode = AccountDeviceSessionWireMode;

// Builds a snapshot in which each instance sets every field that an older wire mode may drop, so a
// field that survives or vanishes shows up in the tests below. The device actions mix three "ide."
// actions with two others, because the legacy shape treats the two groups differently. Passing 0
// gives a snapshot with no instances at all.
AccountDeviceSessionPublishRequest richRequest(std::size_t instances = 1) {
  AccountDeviceSessionPublishRequest request{.deviceID = "d", .active = true, .displayName = "Mac",
                                             .allowedActionIDs = {"device.refresh_snapshot", "ide.start", "ide.stop",
                                                                  "other", "ide.restart"},
                                             .capturedAt = "2026-01-01T10:00:00.000Z"};
  for (std::size_t i = 0; i < instances; ++i) {
    request.ideInstances.push_back({.id = "ide-000000000000000" + std::to_string(i), .title = "Claims",
                                    .product = "ClaimCenter", .applicationName = "cc", .usedBytes = 7, .active = true,
                                    .status = "ready", .availableActionIDs = {{"ide.stop", "ide.restart"}},
                                    .stopIntent = RemoteLifecycleStopIntent::stopServer,
                                    .titleSemantics = AccountDeviceIDEInstance::customOrFallbackTitleSemantics});
  }
  return request;
}

// Wraps a status code and a body text as the call error that the fallback and mismatch checks
// read; both parts matter to them.
AccountCallError status(int code, std::string message) { return AccountClientError::httpStatus(code, std::move(message)); }

TEST(AccountDeviceSessionWire, ModesFromCapabilitiesOnlyGrow) {
  // No advertised capability list at all means the legacy mode.
  EXPECT_EQ(Wire::mode(std::nullopt), Mode::legacy());
  // Unknown capability names are skipped, so a newer service cannot break the parse.
  EXPECT_EQ(Wire::mode(std::vector<std::string>{Wire::projectSizeCapability, "something_else"}), Mode{Mode::projectSizeV1});
  EXPECT_EQ(Wire::mode(std::vector<std::string>{Wire::titleSemanticsCapability, Wire::projectSizeCapability,
                                                Wire::lifecycleActionsCapability, Wire::lifecycleStopIntentCapability}),
            Mode::current());
  AccountDeviceSessionWireState state;
  EXPECT_TRUE(state.observe(std::vector<std::string>{Wire::titleSemanticsCapability, Wire::projectSizeCapability}));
  // Observing returns whether the mode grew. The second list names a subset of what is already
  // known, so it reports false and takes nothing away.
  EXPECT_FALSE(state.observe(std::vector<std::string>{Wire::projectSizeCapability}));
  // The value 3 is the two bits for title semantics and project size together; the shorter second
  // list did not clear either of them.
  EXPECT_EQ(state.mode, Mode{3});
  // Reset is the way back down: after it the state knows no capability and must observe a list
  // again.
  state.reset();
  EXPECT_EQ(state.mode, Mode::legacy());
}

TEST(AccountDeviceSessionWire, LegacyShapeDropsEveryNewerField) {
  const auto legacy = Wire::request(richRequest(), Mode::legacy());
  const auto& instance = legacy.ideInstances[0];
  // The legacy shape has no field to say that a title is custom or a fallback, so the real title
  // "Claims" is replaced by a fixed neutral one.
  EXPECT_EQ(instance.title, "Unnamed Instance");
  EXPECT_FALSE(instance.titleSemantics || instance.usedBytes || instance.availableActionIDs || instance.stopIntent);
  // The three "ide." entries go from the device's own list as well, while the refresh action and
  // the unrelated "other" stay in their order.
  EXPECT_EQ(legacy.allowedActionIDs, (std::vector<std::string>{"device.refresh_snapshot", "other"}));
  EXPECT_EQ(instance.status, "ready");
  // Actions without the stop intent keep the action list only.
  const auto actions = Wire::request(richRequest(), Mode{Mode::lifecycleActionsV1});
  EXPECT_TRUE(actions.ideInstances[0].availableActionIDs);
  EXPECT_FALSE(actions.ideInstances[0].stopIntent);
  // In the current mode the reduction changes nothing, which makes it usable for every mode
  // without a special case.
  EXPECT_EQ(Wire::request(richRequest(), Mode::current()), richRequest());
}

TEST(AccountDeviceSessionWire, FallbacksStepDownOneRejectedFieldAtATime) {
  // The leading space, the capital D and the trailing newline are deliberate: the rejection text
  // has to match regardless of case and surrounding whitespace.
  const auto invalid = status(400, " Device session snapshot is invalid\n");
  // This message names no field, so each call removes the newest remaining one and returns both
  // the reduced request and its mode. Feeding both back in gives the chain current, 7, 3, 1,
  // legacy: first the stop intent goes, then the action list, then the title semantics and project
  // size one by one.
  auto first = Wire::fallbackRequest(richRequest(), Mode::current(), invalid);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mode, Mode{7});
  EXPECT_FALSE(first->request.ideInstances[0].stopIntent);
  auto second = Wire::fallbackRequest(first->request, first->mode, invalid);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mode, Mode{3});
  auto third = Wire::fallbackRequest(second->request, second->mode, invalid);
  EXPECT_EQ(third->mode, Mode{1});
  auto fourth = Wire::fallbackRequest(third->request, third->mode, invalid);
  EXPECT_EQ(fourth->mode, Mode::legacy());
  // Legacy has nothing left to remove, so the chain ends with no fallback and a caller that loops
  // on the result terminates.
  EXPECT_FALSE(Wire::fallbackRequest(fourth->request, fourth->mode, invalid));
  // Without instances there is no instance field to blame, so a retry would send the same content
  // again; no fallback is offered even in the current mode.
  EXPECT_FALSE(Wire::fallbackRequest(richRequest(0), Mode::current(), invalid));

  // An exact unknown-field message names its instance; one past the end is not a rejection.
  const auto unknownAt = [](int index) {
    return status(400, "Failed to deserialize the JSON body: ide_instances[" + std::to_string(index) +
                           "].used_bytes: unknown field `used_bytes`, expected one of ...");
  };
  const auto three = richRequest(3);
  // The index is zero-based, so 2 is the last of the three instances.
  EXPECT_EQ(Wire::exactUnknownIDEInstanceFieldRejectionIndex(unknownAt(2), "used_bytes"), 2u);
  // A message that names its field removes just that field: project size goes and title semantics
  // stays, whatever the usual order of steps.
  EXPECT_EQ(Wire::fallbackRequest(three, Mode{Mode::projectSizeV1 | Mode::titleSemanticsV1}, unknownAt(2))->mode,
            Mode{Mode::titleSemanticsV1});
  EXPECT_FALSE(Wire::fallbackRequest(three, Mode{Mode::projectSizeV1}, unknownAt(5)));
  // The text would match, but a 500 is a server failure and not a verdict on the request's shape,
  // so the status code has to agree too.
  EXPECT_FALSE(Wire::fallbackRequest(three, Mode{Mode::projectSizeV1}, status(500, "device session snapshot is invalid")));
  // This text gives no instance path and names two other fields, so no index can be read from it.
  EXPECT_FALSE(Wire::exactUnknownIDEInstanceFieldRejectionIndex(
      status(400, "failed to deserialize: unknown field a, unknown field b"), "used_bytes"));

  // Titles fall back only when every instance says how its title was chosen.
  auto mixed = richRequest(2);
  // One instance without title semantics is enough to block the step, although the other one still
  // has them.
  mixed.ideInstances[1].titleSemantics.reset();
  EXPECT_FALSE(Wire::fallbackRequest(mixed, Mode{Mode::titleSemanticsV1}, invalid));
  // This variant takes no mode, and it keeps the same condition on titles: the single marked
  // instance passes, the mixed pair does not.
  EXPECT_TRUE(Wire::legacyFallbackRequest(richRequest(), invalid));
  EXPECT_FALSE(Wire::legacyFallbackRequest(mixed, invalid));
}

TEST(AccountDeviceSessionWire, FriendlyMismatchTextAndFreshness) {
  const std::string friendly = "Devices could not sync because the app and account server use incompatible versions.";
  // The text applies to a 400 or a 422 whose body speaks of a missing or unknown field, in either
  // letter case. The three refusals below break one condition each: the status, the wording, and
  // an error that has no HTTP status.
  EXPECT_EQ(Wire::friendlySchemaMismatchMessage(status(422, "Missing field `display_name`")), friendly);
  EXPECT_EQ(Wire::friendlySchemaMismatchMessage(status(400, "unknown field")), friendly);
  EXPECT_FALSE(Wire::friendlySchemaMismatchMessage(status(500, "Missing field `display_name`")));
  EXPECT_FALSE(Wire::friendlySchemaMismatchMessage(status(400, "something else")));
  EXPECT_FALSE(Wire::friendlySchemaMismatchMessage(AccountClientError(AccountClientError::Kind::networkUnavailable)));

  const AccountInstant now = *parseAccountTimestamp("2026-01-01T10:00:00Z");
  using AccountDeviceSessionFreshness::isFresh;
  // The window runs from 90 seconds back to 5 seconds ahead, both ends included. 09:58:30 is
  // exactly 90 seconds old and passes, 09:58:29.500 is 90.5 seconds old and fails; 10:00:05 passes
  // as tolerated clock skew and 10:00:06 does not.
  EXPECT_TRUE(isFresh("2026-01-01T09:58:30Z", now));
  EXPECT_FALSE(isFresh("2026-01-01T09:58:29.500Z", now));
  EXPECT_TRUE(isFresh("2026-01-01T10:00:05Z", now));
  EXPECT_FALSE(isFresh("2026-01-01T10:00:06Z", now));
  // A time that cannot be parsed counts as stale, not as an error.
  EXPECT_FALSE(isFresh("soon", now));
  // Just the receipt time is set here, so that is the time the action check measures freshness by.
  // The action must also be listed and the session active; the next three checks change one of
  // these at a time.
  AccountDeviceSession session{.active = true, .allowedActionIDs = {"ide.start"}, .receivedAt = "2026-01-01T09:59:59Z"};
  EXPECT_TRUE(AccountDeviceSessionFreshness::allowsAction(session, "ide.start", now));
  EXPECT_FALSE(AccountDeviceSessionFreshness::allowsAction(session, "ide.stop", now));
  session.active = false;
  EXPECT_FALSE(AccountDeviceSessionFreshness::allowsAction(session, "ide.start", now));
  // The two texts are compared as parsed instants, so the leading space and the zero milliseconds
  // make no difference.
  EXPECT_TRUE(AccountDeviceServerTimestamp::sameInstant("2026-01-01T10:00:00Z", " 2026-01-01T10:00:00.000Z"));

  // The projection ignores capture and receipt times.
  const auto request = richRequest();
  // The session carries no device id, which is why the projection takes "d" separately. The two
  // unreadable times would break the comparison if the projection looked at them.
  const AccountDeviceSession echoed{.active = true, .displayName = "Mac", .ideInstances = request.ideInstances,
                                    .allowedActionIDs = request.allowedActionIDs, .capturedAt = "x", .receivedAt = "y"};
  EXPECT_EQ(AccountDeviceSessionProjection::of(request), AccountDeviceSessionProjection::of("d", echoed));
}

}  // namespace
}  // namespace velmora::mac
