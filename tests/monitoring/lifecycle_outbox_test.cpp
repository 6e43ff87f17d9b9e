/*
 * Exercises, on real files in temporary directories, how a lifecycle notification is admitted
 * once, kept as one outbox record per channel and settled by a claim. The tests work through the
 * Outbox fixture: admit leaves a manifest, records and a commit file, acquire_pending hands out a
 * record with its guard, and moving that guard into a completion or a reschedule ends the attempt.
 * Discovery lists the due records and finishes admissions that were cut short. Each fixture has
 * its own directory, but the steps inside a test build on the files left by earlier ones, so their
 * order matters.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "monitoring/adapter_claims.hpp"
#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "platform/wall_clock.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using Outcome = NativeMacosLifecycleNotificationOutcome;
using Reason = NativeMacosLifecycleNotificationSuppressionReason;
using testing::TempDir;
using testing::write_file;

// Gives an id of 74 characters: the 10 of "lifecycle-" and 64 decimal digits padded with zeros,
// which also pass as lowercase hex. For n = 10 there are 62 zeros before the "10". n must not be
// negative, as a minus sign would end up in the digits.
std::string event_id(int n) {
  std::string hex = std::to_string(n);
  return "lifecycle-" + std::string(64 - hex.size(), '0') + hex;
}

// The id is put into the message as well, so that it agrees with the id given to the admission.
// Only the body can vary, which lets a test offer the same event with changed content.
messaging::OutboundMessage lifecycle_message(const std::string& id, std::string body = "Started") {
  messaging::OutboundMessage message;
  message.body = std::move(body);
  message.message = "Zedorizid server is ready";
  message.source = "startup-monitor";
  message.event_type = bridge::MonitoringEventType::ServerReady;
  message.level = bridge::EventLevel::Info;
  message.project_root = "/p";
  message.event_id = id;
  return message;
}

// With this default set, one admission yields two outbox records that are settled independently of
// each other.
const std::vector<ChannelKind> kNativeAndTelegram = {ChannelKind::NativeMacos, ChannelKind::Telegram};

// Members are initialised in the order they stand, so dir must stay first: root is built from dir,
// and adapter from root. The adapter directory is only named here, not created, and the discovery
// test relies on that.
struct Outbox {
  TempDir dir;
  std::filesystem::path root = dir / "sessions";
  std::filesystem::path adapter = adapter_delivery_directory(root);

  // Reduces the result to success or its error, because the tests look at the files rather than at
  // the admitted value.
  Status admit(const std::string& id, const std::vector<ChannelKind>& channels = kNativeAndTelegram,
               std::string body = "Started") {
    auto admitted = admit_lifecycle_notification_event(root, id, channels, lifecycle_message(id, std::move(body)));
    if (!admitted) return admitted.error();
    return ok();
  }
  // Reading gives a result that holds an optional: the first star opens the result, the second the
  // record inside. Neither is checked, so call this only while the record is known to exist.
  AdapterDeliveryOutboxRecord record(const std::string& id, ChannelKind channel) {
    return **read_adapter_delivery_outbox(adapter_delivery_outbox_path(adapter, id, channel), channel);
  }
};

TEST(AdapterOutbox, NamesRecordsByEventAndChannelAndValidatesTheirBounds) {
  const std::string zeros = event_id(0);
  // The digest covers the event id, one NUL byte and the channel name, so one event gets a
  // different record name for each channel. The NUL is added as a counted string because a plain
  // literal would end at it.
  EXPECT_EQ(adapter_record_digest(zeros, ChannelKind::Telegram),
            digest::sha256_hex(zeros + std::string(1, '\0') + "telegram"));

  AdapterDeliveryOutboxRecord record;
  record.event_id = zeros;
  record.adapter = "native_macos";
  record.created_at_unix_ms = 1;
  record.payload = *AdapterDeliveryOutboxPayload::from_message(lifecycle_message(zeros));
  // The unchanged record has to pass first; otherwise a refusal below could come from the starting
  // record and not from the changed field.
  ASSERT_TRUE(record.validate(ChannelKind::NativeMacos));
  struct Case {
    std::function<void(AdapterDeliveryOutboxRecord&)> change;
    ChannelKind channel;
    bool valid;
  };
  // Pairs on both sides of a limit fix it exactly: attempt_count 31 passes and 32 fails, a body of
  // 16,384 characters passes and 16,385 fails. An empty message is refused for the native channel
  // but allowed for Telegram; that case changes adapter too, so that the record fits the channel
  // it is checked against.
  const Case cases[] = {
      {[](auto& r) { r.attempt_count = 31; }, ChannelKind::NativeMacos, true},
      {[](auto& r) { r.attempt_count = 32; }, ChannelKind::NativeMacos, false},
      {[](auto& r) { r.payload.message.clear(); }, ChannelKind::NativeMacos, false},
      {[](auto& r) {
         r.payload.message.clear();
         r.adapter = "telegram";
       },
       ChannelKind::Telegram, true},
      {[](auto& r) { r.payload.body = std::string(16'384, 'b'); }, ChannelKind::NativeMacos, true},
      {[](auto& r) { r.payload.body = std::string(16'385, 'b'); }, ChannelKind::NativeMacos, false},
      {[](auto& r) { r.payload.body.clear(); }, ChannelKind::NativeMacos, false},
      {[](auto& r) { r.payload.timestamp = std::string(129, 't'); }, ChannelKind::NativeMacos, false},
      {[](auto& r) { r.payload.level = bridge::EventLevel::Warning; }, ChannelKind::NativeMacos, false},
      {[](auto& r) { r.event_id = "lifecycle-" + std::string(64, 'A'); }, ChannelKind::NativeMacos, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A new copy for each case keeps one change from leaking into the next.
    AdapterDeliveryOutboxRecord changed = record;
    cases[i].change(changed);
    EXPECT_EQ(changed.validate(cases[i].channel).has_value(), cases[i].valid) << "case " << i;
  }
  // Absent retry members read as 0; an extra member is refused.
  auto text = *serialize_adapter_outbox_record(record);
  const auto without = text.replace(text.find(",\"attempt_count\":0,\"next_attempt_at_unix_ms\":0"), 45, "");
  EXPECT_EQ(parse_adapter_outbox_record(without)->attempt_count, 0u);
  EXPECT_FALSE(parse_adapter_outbox_record(text.substr(0, text.size() - 1) + ",\"extra\":1}"));
}

TEST(AdapterOutbox, ReadsOnlySafeRecordsUnderTheirOwnName) {
  Outbox box;
  ASSERT_TRUE(box.admit(event_id(1)));
  const auto path = adapter_delivery_outbox_path(box.adapter, event_id(1), ChannelKind::Telegram);
  const std::string bytes = testing::read_file(path);
  // Under another record's name.
  const auto other = adapter_delivery_outbox_path(box.adapter, event_id(2), ChannelKind::Telegram);
  // The bytes are a valid record of event 1, so the refusal can only come from the mismatch
  // between the file name and the event id inside.
  write_file(other, bytes, 0600);
  EXPECT_EQ(read_adapter_delivery_outbox(other, ChannelKind::Telegram).error().text(),
            "lifecycle notification outbox path is invalid");
  // A symbolic link, and a file over 65,536 bytes.
  std::filesystem::remove(other);
  // The link leads to event 1's record under event 2's name. The error is the one for an unsafe
  // file and not the one for a wrong path, so the file type is checked before the name.
  std::filesystem::create_symlink(path, other);
  EXPECT_EQ(read_adapter_delivery_outbox(other, ChannelKind::Telegram).error().text(),
            "lifecycle notification outbox record is unsafe");
  std::filesystem::remove(other);
  // One byte over the limit. Spaces are no record at all, yet the error is the one for an unsafe
  // file, so the size is checked before the content is parsed.
  write_file(other, std::string(65'537, ' '), 0600);
  EXPECT_EQ(read_adapter_delivery_outbox(other, ChannelKind::Telegram).error().text(),
            "lifecycle notification outbox record is unsafe");
}

// A guard is used up by the call that settles it, even if that call is refused, so the test
// acquires again after each refusal. The record stays pending through the refused outcomes and
// leaves the outbox only with a valid completion.
TEST(AdapterClaims, SettleOnceWithTheOutcomesEachChannelAllows) {
  Outbox box;
  const std::string id = event_id(3);
  ASSERT_TRUE(box.admit(id));
  auto native = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::NativeMacos);
  ASSERT_TRUE(native);
  // Suppression is for the remote channels; the native channel takes the app's reasons.
  EXPECT_EQ(std::move(native->guard).suppress().error().text(), "notification adapter completion outcome is invalid");
  // The right side runs while native still holds the old guard. This does not block only because
  // the refused call has already given up the channel lock.
  native = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::NativeMacos);
  ASSERT_TRUE(native);
  // Delivered must come without a reason and Suppressed must come with one; this call and the next
  // refused one each break one half of that rule.
  EXPECT_FALSE(std::move(native->guard).complete(Outcome::Delivered, Reason::AuthorizationDenied));
  native = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::NativeMacos);
  EXPECT_FALSE(std::move(native->guard).complete(Outcome::Suppressed, std::nullopt));
  native = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::NativeMacos);
  ASSERT_TRUE(std::move(native->guard).complete(Outcome::Suppressed, Reason::AuthorizationDenied));
  EXPECT_FALSE(std::filesystem::exists(adapter_delivery_outbox_path(box.adapter, id, ChannelKind::NativeMacos)));
  // The outer result is a success and the optional inside is empty: the channel is settled, so
  // there is nothing left to deliver. Callers have to tell this apart from an error.
  EXPECT_FALSE(*AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::NativeMacos));

  // Settling the native channel did not touch the Telegram record of the same event, which can
  // still be acquired.
  auto telegram = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::Telegram);
  ASSERT_TRUE(telegram);
  ASSERT_TRUE(std::move(telegram->guard).commit());
  const auto claim = *read_adapter_delivery_claim_record(
      adapter_delivery_claim_path(box.adapter, id, ChannelKind::Telegram), id, ChannelKind::Telegram);
  ASSERT_TRUE(claim);
  // commit takes no outcome argument and stores Delivered.
  EXPECT_EQ(claim->outcome, Outcome::Delivered);
  // A claim without "outcome" reads as delivered; an extra member is ignored.
  const auto claim_file = adapter_delivery_claim_path(box.adapter, id, ChannelKind::Telegram);
  write_file(claim_file,
             R"({"schema_version":"velmora_notification_adapter_delivery.v1","event_id":")" + id +
                 R"(","adapter":"telegram","delivered_at_unix_ms":5,"extra":true})",
             0600);
  EXPECT_TRUE(*read_adapter_delivery_claim(claim_file, id, ChannelKind::Telegram));
}

TEST(AdapterClaims, ReschedulesWithBackoffAndProviderDelays) {
  struct Case {
    std::uint32_t count;
    // The wait the provider asked for, in milliseconds; nullopt leaves the backoff alone.
    std::optional<std::uint64_t> provider;
    // The count stops at 31, the highest that validate accepts, so a record that keeps failing
    // stays valid.
    std::uint32_t new_count;
    std::uint64_t delay;
  };
  // The delay is 30,000 ms doubled for each earlier attempt, up to one hour: 6 attempts give
  // 30,000 x 64 = 1,920,000, while 7 would give 3,840,000 and are held to 3,600,000. A provider
  // delay counts only when it is longer, so 10,000 still gives 30,000. It is itself held to one
  // day, so 172,800,000 becomes 86,400,000.
  const Case cases[] = {
      {0, std::nullopt, 1, 30'000},      {6, std::nullopt, 7, 1'920'000}, {7, std::nullopt, 8, 3'600'000},
      {31, std::nullopt, 31, 3'600'000}, {0, 10'000, 1, 30'000},          {7, 7'200'000, 8, 7'200'000},
      {0, 172'800'000, 1, 86'400'000},
  };
  Outbox box;
  const std::string id = event_id(4);
  ASSERT_TRUE(box.admit(id));
  for (const Case& c : cases) {
    auto pending = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::Telegram);
    ASSERT_TRUE(pending);
    AdapterDeliveryOutboxRecord record = pending->record;
    // Setting the count on a copy stands in for earlier attempts. reschedule works from the record
    // it is given, so one event serves all the cases.
    record.attempt_count = c.count;
    ASSERT_TRUE(std::move(pending->guard).reschedule(record, 1'000'000, c.provider));
    const auto after = box.record(id, ChannelKind::Telegram);
    EXPECT_EQ(after.attempt_count, c.new_count) << c.count;
    EXPECT_EQ(after.next_attempt_at_unix_ms, 1'000'000 + c.delay) << c.count;
  }
  // A due time past the largest value saturates; a dropped guard leaves the record as it was.
  auto pending = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::Telegram);
  // The last case left attempt_count at 1, so the backoff is 60,000 ms and the sum would pass the
  // 64-bit limit. Wrapping round would make the record due at once. The stored count becomes 2,
  // which the final check expects.
  ASSERT_TRUE(std::move(pending->guard).reschedule(pending->record, UINT64_MAX - 5, std::nullopt));
  EXPECT_EQ(box.record(id, ChannelKind::Telegram).next_attempt_at_unix_ms, UINT64_MAX);
  { auto dropped = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, ChannelKind::Telegram); }
  EXPECT_EQ(box.record(id, ChannelKind::Telegram).attempt_count, 2u);
}

TEST(AdapterClaims, SerialiseOneChannelAndLetOthersRunInParallel) {
  Outbox box;
  ASSERT_TRUE(box.admit(event_id(5)));
  ASSERT_TRUE(box.admit(event_id(6)));
  // held has to live until the end of the test, since its guard is what keeps the Telegram channel
  // locked.
  auto held = *AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(5), ChannelKind::Telegram);
  ASSERT_TRUE(held);
  // Another event of the same channel waits for the lock (here: until a short limit ends it).
  std::stop_source stop;
  // Without this stop request the next acquire would wait for as long as held lives, and the test
  // would hang. stopper is declared after stop, so it is joined before the stop source it uses is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto waited = AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(6), ChannelKind::Telegram,
                                                                 rt::Interrupt{stop.get_token()});
  ASSERT_FALSE(waited);
  // An interrupted wait is an error and not an empty optional, so it cannot be mistaken for an
  // event with nothing to deliver.
  EXPECT_EQ(waited.error().as<VelmoraError::Io>()->error.kind, IoKind::interrupted);
  // The same event of another channel goes on at once.
  EXPECT_TRUE(*AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(5), ChannelKind::NativeMacos));
}

TEST(AdapterClaims, CleanupPrunesClaimsAndRemovesDeadWritersTempFiles) {
  Outbox box;
  ASSERT_TRUE(box.admit(event_id(7)));
  // The number after the prefix is the writer's process id. 999999999 is far above the ids that
  // Linux and macOS hand out, so no such process runs, while the other file carries this test's
  // own id.
  const std::string dead = ".adapter-outbox.999999999." + std::string(32, 'a') + ".tmp";
  const std::string live = ".adapter-outbox." + std::to_string(::getpid()) + "." + std::string(32, 'b') + ".tmp";
  write_file(box.adapter / dead, "x", 0600);
  write_file(box.adapter / live, "x", 0600);
  const std::uint64_t now = platform::unix_time_millis();
  const auto old_claim = adapter_delivery_claim_path(box.adapter, event_id(8), ChannelKind::Teams);
  // This claim is one second past the retention time, and event 8 was never admitted here, so age
  // alone decides its removal.
  write_file(old_claim,
             R"({"schema_version":"velmora_notification_adapter_delivery.v1","event_id":")" + event_id(8) +
                 R"(","adapter":"teams","delivered_at_unix_ms":)" +
                 std::to_string(now - kLifecycleRetentionMillis - 1000) + "}",
             0600);
  // The stamp was written 21,599,999 ms ago: no cleanup; 21,600,000 ms: cleanup.
  write_file(box.adapter / ".cleanup-stamp", std::to_string(now - 21'599'000) + "\n", 0600);
  (void)*AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(7), ChannelKind::Telegram);
  // The stamp is 1,000 ms short of the interval, which leaves the acquire about a second to run
  // before cleanup would fall due.
  EXPECT_TRUE(std::filesystem::exists(box.adapter / dead));
  // An age of exactly six hours, 21,600,000 ms, already counts as due. The guard from the acquire
  // before was a temporary that ended with its statement, so the channel is free for the next one.
  write_file(box.adapter / ".cleanup-stamp", std::to_string(now - 21'600'000) + "\n", 0600);
  (void)*AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(7), ChannelKind::Telegram);
  EXPECT_FALSE(std::filesystem::exists(box.adapter / dead));
  EXPECT_TRUE(std::filesystem::exists(box.adapter / live));
  EXPECT_FALSE(std::filesystem::exists(old_claim));
}

TEST(AdapterClaims, ACompletionAtTheClaimBoundRemovesTheOldestAndKeepsTheRest) {
  Outbox box;
  ASSERT_TRUE(box.admit(event_id(1)));
  const std::uint64_t now = platform::unix_time_millis();
  // Writes a Teams claim by hand with a chosen delivery time. Event 1 uses the native and Telegram
  // channels, so its real claims never share a file with these.
  const auto claim_of = [&](int n, std::uint64_t at) {
    write_file(adapter_delivery_claim_path(box.adapter, event_id(n), ChannelKind::Teams),
               R"({"schema_version":"velmora_notification_adapter_delivery.v1","event_id":")" + event_id(n) +
                   R"(","adapter":"teams","delivered_at_unix_ms":)" + std::to_string(at) + "}",
               0600);
  };
  // Counts the claims of all channels by their file name prefix, which leaves out other files in
  // the directory, such as the outbox records.
  const auto claims = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(box.adapter))
      count += entry.path().filename().string().starts_with("delivery-") ? 1 : 0;
    return count;
  };
  // Below the bound, a completion reads no claim: an expired one waits for the six-hourly cleanup.
  claim_of(2, now - kLifecycleRetentionMillis - 1000);
  auto first = *AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(1), ChannelKind::NativeMacos);
  ASSERT_TRUE(std::move(first->guard).commit());
  // These are event 2's expired claim and the native claim just written.
  EXPECT_EQ(claims(), 2u);

  // Past the bound (8,193 claims), the expired one and then the oldest make room: 8,192 remain,
  // the new one among them.
  const int filled = static_cast<int>(kAdapterClaimCapacity) - 1;
  // Times rise with n, so event 3 is the oldest claim that has not expired, and even the last, n =
  // 8,193, lies before now. The 8,191 claims and the 2 present make 8,193. The next completion
  // adds one, then events 2 and 3 go, which leaves 8,192.
  for (int n = 3; n < 3 + filled; ++n) claim_of(n, now - 100'000 + static_cast<std::uint64_t>(n));
  ASSERT_EQ(claims(), kAdapterClaimCapacity + 1);
  auto second = *AdapterDeliveryClaimGuard::acquire_pending(box.root, event_id(1), ChannelKind::Telegram);
  ASSERT_TRUE(std::move(second->guard).commit());
  EXPECT_EQ(claims(), kAdapterClaimCapacity);
  for (const int gone : {2, 3})
    EXPECT_FALSE(std::filesystem::exists(adapter_delivery_claim_path(box.adapter, event_id(gone), ChannelKind::Teams)));
  EXPECT_TRUE(std::filesystem::exists(adapter_delivery_claim_path(box.adapter, event_id(4), ChannelKind::Teams)));
  EXPECT_TRUE(*read_adapter_delivery_claim(adapter_delivery_claim_path(box.adapter, event_id(1), ChannelKind::Telegram),
                                           event_id(1), ChannelKind::Telegram));
}

TEST(LifecycleAdmission, AdmitsOnceAndRefusesChangedEvents) {
  Outbox box;
  const std::string id = event_id(10);
  // The channels are given out of order and with a duplicate; the manifest holds them sorted and
  // once each, so the later call with another order counts as the same set.
  ASSERT_TRUE(box.admit(id, {ChannelKind::Teams, ChannelKind::NativeMacos, ChannelKind::Teams}));
  const auto manifest_path = lifecycle_admission_manifest_path(box.adapter, id);
  const std::string manifest = testing::read_file(manifest_path);
  EXPECT_NE(manifest.find(R"("eligible_adapters":["native_macos","teams"])"), std::string::npos);
  // Moves the clock on, so that a second admission that wrote a new creation time would change the
  // bytes compared below.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(box.admit(id, {ChannelKind::NativeMacos, ChannelKind::Teams}));
  EXPECT_EQ(testing::read_file(manifest_path), manifest);  // the first creation time stays

  // An event id is bound to its first channels and content. A smaller set or another body under
  // the same id is refused, not merged.
  EXPECT_EQ(box.admit(id, {ChannelKind::NativeMacos}).error().text(),
            "lifecycle notification admission manifest changed");
  EXPECT_EQ(box.admit(id, {ChannelKind::NativeMacos, ChannelKind::Teams}, "other").error().text(),
            "lifecycle notification admission manifest changed");
  // The sets refused are an empty one, Telegram without the native channel, and one that contains
  // Broadcast.
  for (const auto& channels : std::vector<std::vector<ChannelKind>>{
           {}, {ChannelKind::Telegram}, {ChannelKind::NativeMacos, ChannelKind::Broadcast}}) {
    EXPECT_EQ(box.admit(event_id(11), channels).error().text(),
              "lifecycle notification admission adapter set is invalid");
  }
  messaging::OutboundMessage html = lifecycle_message(event_id(12));
  // This field is the only difference from a message that is accepted, so it alone causes the
  // refusal.
  html.telegram_body_html = "<b>x</b>";
  EXPECT_EQ(admit_lifecycle_notification_event(box.root, event_id(12), kNativeAndTelegram, html).error().text(),
            "lifecycle notification admission payload is not canonical");
  // Upper-case hex has the right length but is refused, as only lowercase digits make a valid id.
  const std::string upper = "lifecycle-" + std::string(64, 'A');
  EXPECT_EQ(
      admit_lifecycle_notification_event(box.root, upper, kNativeAndTelegram, lifecycle_message(upper)).error().text(),
      "lifecycle notification admission manifest is invalid");
  // A refused admission must leave no manifest behind, or later scans would take it for one that
  // had started.
  EXPECT_FALSE(std::filesystem::exists(lifecycle_admission_manifest_path(box.adapter, event_id(12))));
}

TEST(LifecycleAdmission, PrunesClaimedAndExpiredAdmissionsAndKeepsTheRest) {
  Outbox box;
  const std::string id = event_id(20);
  ASSERT_TRUE(box.admit(id));
  for (const ChannelKind channel : kNativeAndTelegram) {
    auto pending = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, channel);
    ASSERT_TRUE(std::move(pending->guard).complete(Outcome::Delivered, std::nullopt));
  }
  ASSERT_TRUE(box.admit(event_id(21)));
  // Taken after the last admit and held until the test ends, so it covers all three prune calls.
  const auto lock = *lock_lifecycle_admission(box.adapter);
  // The result counts the admissions that remain, not those removed: event 20 goes because both
  // its channels have claims, and event 21 stays.
  EXPECT_EQ(*prune_lifecycle_notification_admissions_locked(box.root, platform::unix_time_millis()), 1u);
  EXPECT_FALSE(std::filesystem::exists(lifecycle_admission_manifest_path(box.adapter, id)));
  // The claim outlives its manifest, so a delivered event is still known to be delivered.
  EXPECT_TRUE(std::filesystem::exists(adapter_delivery_claim_path(box.adapter, id, ChannelKind::Telegram)));

  // Unclaimed: kept at exactly 30 days, removed a millisecond later.
  const auto manifest = **read_lifecycle_admission_manifest(box.adapter, event_id(21));
  // The time is passed in and counted from the manifest's own creation time, so the edge is met to
  // the millisecond without waiting.
  EXPECT_EQ(*prune_lifecycle_notification_admissions_locked(box.root,
                                                            manifest.created_at_unix_ms + kLifecycleRetentionMillis),
            1u);
  EXPECT_EQ(*prune_lifecycle_notification_admissions_locked(
                box.root, manifest.created_at_unix_ms + kLifecycleRetentionMillis + 1),
            0u);
  // Expiry takes the queued record away together with its manifest, so an undelivered message does
  // not stay behind without an admission.
  EXPECT_FALSE(std::filesystem::exists(adapter_delivery_outbox_path(box.adapter, event_id(21), ChannelKind::Telegram)));
}

TEST(LifecycleAdmission, ReadmissionOfAClaimedEventMeetsItsOutcome) {
  Outbox box;
  const std::string id = event_id(22);
  ASSERT_TRUE(box.admit(id));
  for (const ChannelKind channel : kNativeAndTelegram) {
    auto pending = *AdapterDeliveryClaimGuard::acquire_pending(box.root, id, channel);
    ASSERT_TRUE(std::move(pending->guard).commit());
  }
  // The claims left by both channels make a repeated admission fail instead of queueing the
  // message for a second delivery.
  EXPECT_EQ(box.admit(id).error().text(), "uncommitted lifecycle notification adapter already has an outcome");
}

TEST(LifecycleAdmission, RefusesUnsafeOrMisnamedManifestsAndBoundsItsCapacity) {
  Outbox box;
  ASSERT_TRUE(box.admit(event_id(30)));
  const auto real = lifecycle_admission_manifest_path(box.adapter, event_id(30));
  const auto misnamed = lifecycle_admission_manifest_path(box.adapter, event_id(31));
  std::filesystem::copy_file(real, misnamed);
  // Event 32 is refused because of the file named for event 31: admission reads the other
  // manifests too, and one bad file blocks it until that file is removed.
  EXPECT_EQ(box.admit(event_id(32)).error().text(), "lifecycle notification admission manifest path is invalid");
  std::filesystem::remove(misnamed);
  std::filesystem::create_symlink(real, misnamed);
  EXPECT_EQ(box.admit(event_id(32)).error().text(), "lifecycle notification admission record is unsafe");
  std::filesystem::remove(misnamed);

  // 8,192 remaining admissions: a new event is refused, a known one still completes.
  const std::string manifest = testing::read_file(real);
  const auto id_at = manifest.find(event_id(30));
  // The ids 100 to 8,290 stay clear of the others used in this test. With event 30 they make 8,192
  // manifests.
  for (int i = 100; i < 100 + 8'191; ++i) {
    std::string copy = manifest;
    // An id is 74 characters long, 10 of prefix and 64 of digits, so the new one replaces the old
    // without shifting the rest of the JSON.
    copy.replace(id_at, 74, event_id(i));
    write_file(lifecycle_admission_manifest_path(box.adapter, event_id(i)), copy, 0600);
  }
  EXPECT_EQ(box.admit(event_id(33)).error().text(), "lifecycle notification admission manifest capacity is exhausted");
  EXPECT_TRUE(box.admit(event_id(30)));
  std::string copy = manifest;
  copy.replace(id_at, 74, event_id(99));
  // This is manifest 8,193. Past the limit even event 30, which was accepted a moment ago, is
  // refused, and with a different error.
  write_file(lifecycle_admission_manifest_path(box.adapter, event_id(99)), copy, 0600);
  EXPECT_EQ(box.admit(event_id(30)).error().text(), "lifecycle notification admission manifest capacity is exceeded");
}

TEST(OutboxDiscovery, CompletesInterruptedAdmissionsAndReturnsDueRecordsInOrder) {
  Outbox box;
  EXPECT_TRUE(discover_adapter_delivery_outbox_records(box.root)->empty());
  // Looking for work must not create the directory; if there is none, the list is simply empty.
  EXPECT_FALSE(std::filesystem::exists(box.adapter));

  for (int i = 0; i < 70; ++i) ASSERT_TRUE(box.admit(event_id(200 + i)));
  // An admission left without records and commit, as a crash after the manifest leaves it.
  ASSERT_TRUE(box.admit(event_id(300)));
  // Only the commit file and the Telegram record are removed. The manifest and the native record
  // stay.
  for (const auto& name : {lifecycle_admission_commit_path(box.adapter, event_id(300)),
                           adapter_delivery_outbox_path(box.adapter, event_id(300), ChannelKind::Telegram)}) {
    std::filesystem::remove(name);
  }
  const auto uncommitted = *read_lifecycle_admission_manifest(box.adapter, event_id(300));
  AdapterDeliveryOutboxRecord native = box.record(event_id(300), ChannelKind::NativeMacos);
  // A record on disk is not enough: without the commit file its admission does not count as
  // complete.
  EXPECT_FALSE(*lifecycle_outbox_has_committed_admission(box.root, native));

  // One record is not due yet.
  AdapterDeliveryOutboxRecord later = box.record(event_id(200), ChannelKind::Telegram);
  // Event 200 was admitted first, so putting it off by a minute should bring event 201 to the
  // front.
  later.next_attempt_at_unix_ms = platform::unix_time_millis() + 60'000;
  ASSERT_TRUE(write_adapter_delivery_outbox(
      adapter_delivery_outbox_path(box.adapter, event_id(200), ChannelKind::Telegram), later));

  const auto telegram = *discover_adapter_delivery_outbox_records_for_channel(box.root, ChannelKind::Telegram);
  // 70 Telegram records are due, 69 from the loop and the restored one of event 300, but one call
  // returns at most 64.
  ASSERT_EQ(telegram.size(), 64u);
  EXPECT_EQ(telegram.front().event_id, event_id(201));
  for (std::size_t i = 1; i < telegram.size(); ++i) {
    // Admissions within the same millisecond share a creation time, so equal neighbours are
    // allowed.
    EXPECT_LE(telegram[i - 1].created_at_unix_ms, telegram[i].created_at_unix_ms);
  }
  // Discovery for a single channel has finished event 300's admission, putting back both the
  // commit file and the missing record.
  EXPECT_TRUE(std::filesystem::exists(lifecycle_admission_commit_path(box.adapter, event_id(300))));
  EXPECT_TRUE(std::filesystem::exists(adapter_delivery_outbox_path(box.adapter, event_id(300), ChannelKind::Telegram)));
  const auto all = *discover_adapter_delivery_outbox_records(box.root);
  // The limit of 64 holds for the whole result and not per channel: 71 native and 70 Telegram
  // records are due here.
  EXPECT_EQ(all.size(), 64u);
}

}  // namespace
}  // namespace velmora::monitoring
