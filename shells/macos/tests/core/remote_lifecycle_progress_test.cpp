// The remote lifecycle progress protocol: one event's rules, the successor and stream rules, the
// two bodies on the wire (flat keys, the current protocol only) and the step texts.

#include <gtest/gtest.h>

#include "remote_control/remote_lifecycle_progress.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {
namespace {

using Error = RemoteLifecycleProgressValidationError;
using Progress = RemoteLifecycleActionProgress;
using Event = RemoteLifecycleProgressEvent;
using Reason = RemoteLifecycleQueuedReason;
using Outcome = RemoteLifecycleTerminalOutcome;

const std::string kID1 = "0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b01";
const std::string kID2 = "0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b02";
const std::string kID3 = "0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b03";

Event event(std::string id, std::uint64_t sequence, Progress progress, std::optional<std::string> message = {}) {
  auto made = Event::make(std::move(id), sequence, progress, std::move(message));
  EXPECT_TRUE(made.has_value());
  return *made;
}

std::optional<Error> errorOf(const RemoteLifecycleProgressCheck& check) {
  if (check) return std::nullopt;
  return check.error();
}

TEST(RemoteLifecycleProgress, OneEventsRules) {
  const auto requested = Progress::requested();
  struct Case {
    const char* name;
    Event event;
    std::optional<Error> expected;
  };
  Event base = event(kID1, 1, requested);
  const auto with = [&](auto change) {
    Event e = base;
    change(e);
    return e;
  };
  const std::vector<Case> cases{
      {"canonical", base, std::nullopt},
      {"upper-case id", with([](Event& e) { e.eventID = "0D8B2A52-4B8F-4C3A-9D59-1E7A8F3C2B01"; }), Error::invalidEventID},
      {"braces", with([](Event& e) { e.eventID = "{" + kID1 + "}"; }), Error::invalidEventID},
      {"no hyphen", with([](Event& e) { e.eventID = "0d8b2a524b8f-4c3a-9d59-1e7a8f3c2b01"; }), Error::invalidEventID},
      {"unknown protocol", with([](Event& e) { e.progressProtocol = "remote_lifecycle_progress.v3"; }), Error::invalidShape},
      {"sequence 0", with([](Event& e) { e.sequence = 0; }), Error::invalidSequence},
      {"240 characters", with([](Event& e) { e.message = std::string(239, 'a') + "é"; }), std::nullopt},
      {"241 characters", with([](Event& e) { e.message = std::string(241, 'a'); }), Error::invalidShape},
      {"leading space", with([](Event& e) { e.message = " Start requested."; }), Error::invalidShape},
      {"trailing newline", with([](Event& e) { e.message = "Start requested.\n"; }), Error::invalidShape},
      {"tab inside", with([](Event& e) { e.message = "Start\trequested."; }), Error::invalidShape},
      {"empty message", with([](Event& e) { e.message = ""; }), Error::invalidShape},
      {"requested with an outcome", with([](Event& e) { e.terminalOutcome = Outcome::failed; }), Error::invalidShape},
      {"queued without reason", with([](Event& e) { e.phase = RemoteLifecycleProgressPhase::queued; }), Error::invalidShape},
      {"completed before cancellation under v1", with([](Event& e) {
         e.progressProtocol = RemoteLifecycleProgressProtocol::legacyVersion;
         e.phase = RemoteLifecycleProgressPhase::terminal;
         e.terminalOutcome = Outcome::completedBeforeCancellation;
       }),
       Error::invalidShape},
      {"completed before cancellation under v2", with([](Event& e) {
         e.phase = RemoteLifecycleProgressPhase::terminal;
         e.terminalOutcome = Outcome::completedBeforeCancellation;
       }),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.event.validate()), c.expected) << c.name;

  EXPECT_EQ(Event::make(kID1, 1, Progress::queued(Reason::legacyV1DatabaseActivityDetected)).error(), Error::invalidShape);
  EXPECT_FALSE(RemoteLifecycleProgressProtocol::isSupported(std::nullopt));
  EXPECT_FALSE(RemoteLifecycleProgressProtocol::isSupported(RemoteLifecycleProgressProtocol::legacyVersion));
  EXPECT_TRUE(RemoteLifecycleProgressProtocol::isSupported(RemoteLifecycleProgressProtocol::version));
}

TEST(RemoteLifecycleProgress, SuccessorsAndStreams) {
  const Event requested = event(kID1, 1, Progress::requested());
  const Event safety = event(kID2, 2, Progress::queued(Reason::safetyVerification));
  const Event dispatched = event(kID2, 2, Progress::dispatchStarted());
  const Event ended = event(kID2, 2, Progress::terminal(Outcome::succeeded));
  struct Case {
    const char* name;
    Event next;
    Event previous;
    std::optional<Error> expected;
  };
  const std::vector<Case> cases{
      {"the same event again", requested, requested, std::nullopt},
      {"same sequence, other message", event(kID1, 1, Progress::requested(), "Start requested."), requested,
       Error::sequenceConflict},
      {"a gap", event(kID3, 3, Progress::dispatchStarted()), requested, Error::invalidSequence},
      {"a lower number", requested, event(kID2, 2, Progress::dispatchStarted()), Error::invalidSequence},
      {"reused event id", event(kID1, 2, Progress::dispatchStarted()), requested, Error::invalidEventID},
      {"queued, then another reason", event(kID3, 3, Progress::queued(Reason::velmoraOperation)), safety, std::nullopt},
      {"queued twice for one reason", event(kID3, 3, Progress::queued(Reason::safetyVerification)), safety,
       Error::sequenceConflict},
      {"dispatched, then queued", event(kID3, 3, Progress::queued(Reason::velmoraOperation)), dispatched, Error::regression},
      {"queued, then requested", event(kID3, 3, Progress::requested()), safety, Error::regression},
      {"dispatched twice", event(kID3, 3, Progress::dispatchStarted()), dispatched, Error::sequenceConflict},
      {"after terminal", event(kID3, 3, Progress::terminal(Outcome::failed)), ended, Error::terminalIsImmutable},
      {"requested to terminal", event(kID2, 2, Progress::terminal(Outcome::rejected)), requested, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.next.validateSuccessor(c.previous)), c.expected) << c.name;

  Event legacy = event(kID2, 2, Progress::dispatchStarted());
  legacy.progressProtocol = RemoteLifecycleProgressProtocol::legacyVersion;
  EXPECT_EQ(errorOf(legacy.validateSuccessor(requested)), Error::invalidShape);

  EXPECT_EQ(errorOf(Event::validateStream({})), Error::invalidSequence);
  EXPECT_EQ(errorOf(Event::validateStream({dispatched})), Error::invalidSequence);
  EXPECT_EQ(errorOf(Event::validateStream({safety})), Error::invalidSequence);
  EXPECT_EQ(errorOf(Event::validateStream({requested, dispatched, event(kID1, 3, Progress::terminal(Outcome::failed))})),
            Error::invalidEventID);
  EXPECT_EQ(errorOf(Event::validateStream({requested, safety, event(kID3, 3, Progress::dispatchStarted())})), std::nullopt);
}

TEST(RemoteLifecycleProgress, BodiesTravelFlatAndOnlyUnderTheCurrentProtocol) {
  const AccountDeviceLifecycleProgressRequest requested{"device-1", event(kID1, 1, Progress::requested())};
  const auto text = requested.text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"device_id\":\"device-1\",\"progress_protocol\":\"remote_lifecycle_progress.v2\",\"event_id\":\"" +
                       kID1 + "\",\"sequence\":1,\"phase\":\"requested\"}");

  const TelegramRemoteLifecycleProgressRequest queued{
      "client-1", event(kID2, 2, Progress::queued(Reason::velmoraOperation), "Stop queued.")};
  const auto back = decodeDocument(*queued.text(), [](const json::Value& v) {
    return TelegramRemoteLifecycleProgressRequest::decode(v);
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, queued);

  // A stray outcome on a requested body is ignored; a queued body must name its reason.
  const auto stray = decodeDocument(
      "{\"client_id\":\"c\",\"progress_protocol\":\"remote_lifecycle_progress.v2\",\"event_id\":\"" + kID1 +
          "\",\"sequence\":1,\"phase\":\"requested\",\"terminal_outcome\":\"failed\"}",
      [](const json::Value& v) { return TelegramRemoteLifecycleProgressRequest::decode(v); });
  ASSERT_TRUE(stray);
  EXPECT_FALSE(stray->event.terminalOutcome);
  const auto noReason = decodeDocument(
      "{\"client_id\":\"c\",\"progress_protocol\":\"remote_lifecycle_progress.v2\",\"event_id\":\"" + kID1 +
          "\",\"sequence\":2,\"phase\":\"queued\"}",
      [](const json::Value& v) { return TelegramRemoteLifecycleProgressRequest::decode(v); });
  EXPECT_FALSE(noReason);

  // A stored version 1 event with the old reason reads, but never leaves the app.
  const std::string legacyEvent = "{\"progress_protocol\":\"remote_lifecycle_progress.v1\",\"event_id\":\"" + kID2 +
                                  "\",\"sequence\":2,\"phase\":\"queued\",\"queued_reason\":\"database_activity_detected\"}";
  const auto legacy = decodeDocument(legacyEvent, [](const json::Value& v) { return Event::decode(v); });
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->progress(), Progress::queued(Reason::legacyV1DatabaseActivityDetected));
  EXPECT_EQ(TelegramRemoteLifecycleProgressRequest({"c", *legacy}).text().error(), Error::invalidShape);
  const auto legacyBody = decodeDocument("{\"client_id\":\"c\"," + legacyEvent.substr(1),
                                         [](const json::Value& v) { return TelegramRemoteLifecycleProgressRequest::decode(v); });
  ASSERT_FALSE(legacyBody);
  EXPECT_EQ(std::get<Error>(legacyBody.error()), Error::invalidShape);
}

TEST(RemoteLifecycleProgress, StepTexts) {
  namespace P = RemoteLifecycleProgressPresentation;
  EXPECT_EQ(P::message(" Restart ", Progress::dispatchStarted()), "Restarting.");
  EXPECT_EQ(P::message("Force Stop", Progress::terminal(Outcome::succeeded)), "Stopped.");
  EXPECT_EQ(P::message("Build", Progress::terminal(Outcome::succeeded)), "Build completed.");
  EXPECT_EQ(P::message("Start", Progress::queued(Reason::safetyVerification)),
            "Start queued \u2014 verifying the exact server process.");
  EXPECT_EQ(P::message("Stop", Progress::terminal(Outcome::expired)), P::expiredFallbackMessage);
}

}  // namespace
}  // namespace velmora::mac
