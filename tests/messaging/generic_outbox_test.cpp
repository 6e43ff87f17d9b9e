/*
 * Checks the on-disk outbox for generic notifications, from payload limits to the retry of failed
 * deliveries. Admission stores a manifest per event, and reserving it for an adapter creates a
 * claim that completion or suppression then updates. The calls depend on that order: reserving
 * needs the admitted manifest, and completing needs the id from the reservation. Tests that touch
 * files use their own temp directory, and ageing is simulated by editing stored times or passing a
 * later time, not by waiting.
 */
#include <gtest/gtest.h>

#include "messaging/generic_claims.hpp"
#include "messaging/generic_payload.hpp"
#include "platform/wall_clock.hpp"
#include "support/temp_dir.hpp"

namespace velmora::messaging {
namespace {

using testing::TempDir;
using testing::write_file;
using Reserved = GenericAdapterReservation::Reserved;

// The default argument is evaluated per call, so calls without an id produce different events.
OutboundMessage generic_message(std::string id = CanonicalNotificationEventId::new_generic().text()) {
  OutboundMessage message;
  message.title = "Velmora";
  message.body = "Telegram notifications are connected.";
  message.event_id = std::move(id);
  return message;
}

// Works only for a reservation that holds `Reserved`; std::get throws for the other outcomes.
std::string reserved_id(const Result<GenericAdapterReservation>& reservation) {
  return std::get<Reserved>(reservation->value).reservation_id;
}

TEST(GenericPayload, CanonicalisesAndBoundsItsTexts) {
  // The marker counts towards the limit: 244 characters plus the 12 of " [truncated]" make 256. A
  // text of exactly 256 stays whole. Likewise the body below keeps 16'372 characters plus 12,
  // which is 16'384.
  EXPECT_EQ(*durable::canonical_optional_text(std::string(300, 't'), 256), std::string(244, 't') + " [truncated]");
  EXPECT_EQ(*durable::canonical_optional_text(std::string(256, 't'), 256), std::string(256, 't'));
  EXPECT_EQ(*durable::canonical_body(std::string(16'385, 'b')), std::string(16'372, 'b') + "\n[truncated]");
  // Tabs, line breaks and outer spaces survive in a body, but a blank body or one with other
  // control characters is refused.
  EXPECT_EQ(*durable::canonical_body("  a\tb\r\nc  "), "  a\tb\r\nc  ");
  for (const std::string& body : {std::string(" \t "), std::string("a\x1b"), std::string("a\u0085")}) {
    EXPECT_FALSE(durable::canonical_body(body)) << body;
  }
  // Unlike a body, a short text must not contain a line break.
  EXPECT_FALSE(durable::canonical_optional_text(std::string("a\nb"), 256));
  EXPECT_FALSE(durable::canonical_timestamp(std::string(129, '1')));
  // When the limit is shorter than the marker, the marker itself is cut, so the result still has
  // no more than 4 characters.
  EXPECT_EQ(durable::truncate_chars_with_marker("abcdef", 4, " [truncated]"), " [tr");

  GenericNotificationPayload payload;
  payload.body = "b";
  EXPECT_TRUE(payload.validate());
  EXPECT_EQ(*durable::generic_payload_json(payload),
            R"({"title":null,"message":null,"body":"b","telegram_body_html":null,"source":null,"event_type":null,)"
            R"("level":null,"project_name":null,"project_root":null,"application_name":null,"log_path":null,)"
            R"("timestamp":null,"correlation_id":null,"details":null})");
  // Validation refuses padding instead of trimming it. Each field is reset before the next one is
  // tried, so a refusal has a single cause.
  payload.title = " padded";
  EXPECT_FALSE(payload.validate());
  payload.title.reset();
  payload.telegram_body_html = std::string(4096, 'h');
  EXPECT_TRUE(payload.validate());
  payload.telegram_body_html = std::string(4097, 'h');
  EXPECT_FALSE(payload.validate());
  payload.telegram_body_html.reset();
  payload.details = std::string(131'072, 'd');
  EXPECT_FALSE(payload.validate());
}

TEST(GenericOutbox, AdmitsOnceAndRefusesWhatItCannotKeep) {
  TempDir dir;
  const auto outbox = dir / "generic";
  const OutboundMessage message = generic_message();
  // Webex is passed twice and before Telegram; the stored adapters are sorted and without
  // duplicates.
  const auto first =
      admit_in_state_dir(outbox, message, {ChannelKind::Webex, ChannelKind::Telegram, ChannelKind::Webex});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->eligible_adapters, (std::vector<std::string>{"telegram", "webex"}));
  // Admitting the same event again returns the stored manifest with its first creation time, and
  // the order of the channels does not matter. A different set of channels for that id is a
  // changed payload.
  const auto again = admit_in_state_dir(outbox, message, {ChannelKind::Telegram, ChannelKind::Webex});
  EXPECT_EQ(again->created_at_unix_ms, first->created_at_unix_ms);
  EXPECT_EQ(admit_in_state_dir(outbox, message, {ChannelKind::Telegram}).error().text(),
            "generic notification event id payload changed");

  TempDir fresh;
  // Lifecycle ids do not belong in this outbox, even when they are well formed.
  OutboundMessage lifecycle = generic_message("lifecycle-" + std::string(64, 'a'));
  EXPECT_EQ(admit_in_state_dir(fresh / "g", lifecycle, {ChannelKind::Telegram}).error().text(),
            "generic notification identity is invalid");
  EXPECT_EQ(admit_in_state_dir(fresh / "g", generic_message(), {ChannelKind::NativeMacos}).error().text(),
            "generic notification manifest is invalid");
  OutboundMessage no_id = generic_message();
  no_id.event_id.reset();
  EXPECT_EQ(admit_in_state_dir(fresh / "g", no_id, {ChannelKind::Telegram}).error().text(),
            "canonical notification event id is missing");
  EXPECT_FALSE(std::filesystem::exists(fresh / "g"));  // refusals write nothing

  // A manifest under another event's name, or too large, stops every admission.
  const auto path = manifest_path(outbox, first->event_id);
  write_file(manifest_path(outbox, CanonicalNotificationEventId::new_generic().text()), testing::read_file(path), 0600);
  EXPECT_EQ(admit_in_state_dir(outbox, generic_message(), {ChannelKind::Teams}).error().text(),
            "generic notification manifest is invalid");
}

TEST(GenericOutbox, PrunesOldManifestsWithTheirClaimsAndDeadWritersTempFiles) {
  TempDir dir;
  const auto outbox = dir / "generic";
  auto manifest = *admit_in_state_dir(outbox, generic_message(), {ChannelKind::Telegram});
  // Reserving creates the claim file that pruning must later remove along with the manifest.
  ASSERT_TRUE(reserve_in_state_dir(outbox, manifest, ChannelKind::Telegram));
  const std::string dead = ".outbox.999999999." + std::string(32, 'f') + ".tmp";
  write_file(outbox / dead, "x", 0600);
  // Held in a named variable until the test ends, because prune_locked leaves the locking to its
  // caller.
  const auto lock = *lock_outbox(outbox);
  // A manifest whose age equals the retention time is already pruned. The result counts it alone:
  // the temp file is removed too but not counted, and the second call finds nothing left.
  EXPECT_EQ(*prune_locked(outbox, manifest.created_at_unix_ms + kGenericRetentionMillis), 1u);
  EXPECT_FALSE(std::filesystem::exists(outbox / dead));
  EXPECT_EQ(*prune_locked(outbox, manifest.created_at_unix_ms + kGenericRetentionMillis + 1), 0u);
  EXPECT_FALSE(std::filesystem::exists(claim_path(outbox, manifest.event_id, ChannelKind::Telegram)));
  EXPECT_FALSE(std::filesystem::exists(manifest_path(outbox, manifest.event_id)));
}

TEST(GenericClaims, ReserveUnderALeaseAndCompleteWithBackoff) {
  TempDir dir;
  const auto outbox = dir / "generic";
  const auto manifest = *admit_in_state_dir(outbox, generic_message(), {ChannelKind::Telegram, ChannelKind::Teams});
  const auto first = reserve_in_state_dir(outbox, manifest, ChannelKind::Telegram);
  ASSERT_TRUE(std::holds_alternative<Reserved>(first->value));
  // A second reservation during the lease is no error; it reports that the delivery is in flight.
  EXPECT_TRUE(std::holds_alternative<GenericAdapterReservation::InFlight>(
      reserve_in_state_dir(outbox, manifest, ChannelKind::Telegram)->value));

  // A reservation older than 60 s is taken over; the old holder's completion then fails.
  auto claim = **read_claim(outbox, manifest, ChannelKind::Telegram);
  // Sets the stored time back by 60'001 ms, one past the lease, and writes the claim to its own
  // path so that the next reservation reads it.
  claim.updated_at_unix_ms -= 60'001;
  ASSERT_TRUE(
      write_json_atomically(claim_path(outbox, manifest.event_id, ChannelKind::Telegram), *generic_claim_json(claim)));
  const auto taken = reserve_in_state_dir(outbox, manifest, ChannelKind::Telegram);
  ASSERT_TRUE(std::holds_alternative<Reserved>(taken->value));
  // Taking over an expired reservation counts as a new attempt.
  EXPECT_EQ((**read_claim(outbox, manifest, ChannelKind::Telegram)).attempt_count, 2u);
  EXPECT_EQ(complete_in_state_dir(outbox, manifest, ChannelKind::Telegram, reserved_id(first),
                                  GenericAdapterCompletion::success())
                .error()
                .text(),
            "generic notification adapter reservation changed");

  // A failure after the second attempt waits 120 s; a provider delay of two days, 24 h.
  const std::uint64_t before = platform::unix_time_millis();
  ASSERT_TRUE(complete_in_state_dir(outbox, manifest, ChannelKind::Telegram, reserved_id(taken),
                                    GenericAdapterCompletion::failed(30'000)));
  const auto retryable = **read_claim(outbox, manifest, ChannelKind::Telegram);
  EXPECT_EQ(retryable.state, GenericClaimState::Retryable);
  EXPECT_GE(retryable.next_attempt_at_unix_ms, before + 120'000);
  EXPECT_LE(retryable.next_attempt_at_unix_ms, platform::unix_time_millis() + 120'000);
  EXPECT_TRUE(std::holds_alternative<GenericAdapterReservation::NotDue>(
      reserve_in_state_dir(outbox, manifest, ChannelKind::Telegram)->value));
  // The backoff is 60 s after one attempt and 120 s after two; continued doubling would reach
  // 3'840 s at the seventh, but the result stops at 3'600 s. A provider delay may exceed that
  // hour, up to a day.
  EXPECT_EQ(generic_retry_delay_millis(1, std::nullopt), 60'000u);
  EXPECT_EQ(generic_retry_delay_millis(7, std::nullopt), 3'600'000u);
  EXPECT_EQ(generic_retry_delay_millis(1, 172'800'000), 86'400'000u);

  // Suppression keeps the attempt count and is final.
  ASSERT_TRUE(suppress_in_state_dir(outbox, manifest, ChannelKind::Telegram));
  EXPECT_EQ((**read_claim(outbox, manifest, ChannelKind::Telegram)).attempt_count, 2u);
  EXPECT_TRUE(std::holds_alternative<GenericAdapterReservation::Settled>(
      reserve_in_state_dir(outbox, manifest, ChannelKind::Telegram)->value));
  // Webex was not among the channels at admission, so the manifest has no place for its claim.
  EXPECT_EQ(reserve_in_state_dir(outbox, manifest, ChannelKind::Webex).error().text(),
            "generic notification manifest is invalid");
  // Teams still needs delivery: the manifest is pending.
  EXPECT_EQ(pending_in_state_dir(outbox)->size(), 1u);
}

TEST(GenericClaims, UpgradeVersionOneClaimsAndRefuseBrokenOnes) {
  TempDir dir;
  const auto outbox = dir / "generic";
  const auto manifest = *admit_in_state_dir(outbox, generic_message(), {ChannelKind::Telegram});
  const auto path = claim_path(outbox, manifest.event_id, ChannelKind::Telegram);
  // Common start of a version 1 claim, tied to the manifest by event id and digest; the cases
  // below add the state and close the object.
  const std::string head = R"({"schema_version":"velmora_generic_notification_claim.v1","event_id":")" +
                           manifest.event_id + R"(","adapter":"telegram","manifest_sha256":")" +
                           *manifest_digest(manifest) + R"(","updated_at_unix_ms":5,)";
  // Version 1 has no attempt count, and a pending claim is read as one attempt. Reading also
  // writes: the file on disk becomes version 2.
  write_file(path, head + R"("state":"pending","reservation_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", 0600);
  const auto upgraded = **read_claim(outbox, manifest, ChannelKind::Telegram);
  EXPECT_EQ(upgraded.attempt_count, 1u);
  EXPECT_NE(testing::read_file(path).find("velmora_generic_notification_claim.v2"), std::string::npos);
  // A version 1 claim in the retryable state is refused with or without the attempt fields, as is
  // JSON that is not an object.
  for (const std::string& broken : {head + R"("state":"retryable"})", std::string("[1]"),
                                    head + R"("state":"retryable","attempt_count":1,"next_attempt_at_unix_ms":5})"}) {
    write_file(path, broken, 0600);
    EXPECT_EQ(read_claim(outbox, manifest, ChannelKind::Telegram).error().text(),
              "generic notification adapter claim is invalid")
        << broken;
  }
}

TEST(GenericClaims, ListsTheOldestSixtyFourManifestsThatNeedDelivery) {
  TempDir dir;
  const auto outbox = dir / "generic";
  std::vector<GenericNotificationManifest> manifests;
  for (int i = 0; i < 70; ++i)
    manifests.push_back(*admit_in_state_dir(outbox, generic_message(), {ChannelKind::Teams}));
  // Delivering the first manifest leaves 69 that need delivery, still more than the 64 that are
  // listed.
  const auto delivered = reserve_in_state_dir(outbox, manifests[0], ChannelKind::Teams);
  ASSERT_TRUE(complete_in_state_dir(outbox, manifests[0], ChannelKind::Teams, reserved_id(delivered),
                                    GenericAdapterCompletion::success()));
  const auto pending = *pending_in_state_dir(outbox);
  ASSERT_EQ(pending.size(), 64u);
  for (std::size_t i = 1; i < pending.size(); ++i) {
    // Equal times are allowed, since several admissions can fall within one millisecond.
    EXPECT_LE(pending[i - 1].created_at_unix_ms, pending[i].created_at_unix_ms);
  }
  // The delivered manifest was admitted first, so it would be among the oldest if settled ones
  // were not left out.
  EXPECT_TRUE(
      std::none_of(pending.begin(), pending.end(), [&](const auto& m) { return m.event_id == manifests[0].event_id; }));
}

}  // namespace
}  // namespace velmora::messaging
