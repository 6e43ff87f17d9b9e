// The at-least-once promise of the notification outboxes under SIGKILL: a driver is killed at
// each durable write stage of an admission, of a drain (claims, completions, removals) and of a
// generic send (reservations); then the outbox must be readable and a clean drain must bring
// every channel the event at least once, and the relay never twice.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitoring/native_notifications.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "platform/spawn.hpp"
#include "support/crash_fixture.hpp"
#include "support/notification_fakes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using testing::FakeBotApi;
using testing::FakeRelay;
using testing::start_peer;

struct DriverRun {
  bool killed = false;
  int exit_status = -1;
};

struct CrashFixture {
  testing::TempDir dir;
  std::filesystem::path state = dir / "state";
  std::filesystem::path root = state / "lifecycle-notification-sessions";
  std::shared_ptr<const testing::TestDeviceSigner> signer =
      std::make_shared<testing::TestDeviceSigner>(std::string(testing::kCrashDeviceId), testing::kCrashDeviceSeed);
  testing::RunningPeer<FakeBotApi> bot = start_peer<FakeBotApi>();
  testing::RunningPeer<FakeRelay> relay = start_peer<FakeRelay>(signer);

  DriverRun run(std::string_view mode, long kill_at) const {
    platform::SpawnRequest request;
    request.program = testing::helper_path("outbox_crash_driver").string();
    request.argv = {"outbox_crash_driver", std::string(mode), root.string(),
                    bot.origin(),          relay.origin(),    std::to_string(kill_at)};
    for (const auto& entry : platform::current_environment()) {
      if (!entry.starts_with("VELMORA_SERVER_READINESS_STATE_DIR=")) request.env.push_back(entry);
    }
    request.env.push_back("VELMORA_SERVER_READINESS_STATE_DIR=" + state.string());
    auto child = platform::spawn(request);
    EXPECT_TRUE(child);
    DriverRun out;
    if (!child) return out;
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  // Every record file left is whole: a crash leaves at most temporary files.
  void expect_readable_records() const {
    if (!std::filesystem::exists(state)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.ends_with(".tmp") || name.ends_with(".lock") || !name.ends_with(".json")) {
        continue;
      }
      EXPECT_FALSE(nlohmann::json::parse(testing::read_file(entry.path()), nullptr, false).is_discarded())
          << entry.path();
    }
  }

  // A killed sender's reservation lease runs 60 s: dated a minute back, as if it had run out.
  void expire_generic_reservations() const {
    if (!std::filesystem::exists(state)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      auto claim = nlohmann::json::parse(testing::read_file(entry.path()), nullptr, false);
      if (!claim.is_object() || claim.value("state", "") != "pending" || !claim.contains("reservation_id")) continue;
      claim["updated_at_unix_ms"] = claim["updated_at_unix_ms"].get<std::uint64_t>() - 61'000;
      std::ofstream(entry.path(), std::ios::trunc) << claim.dump() << "\n";
    }
  }

  std::size_t bot_deliveries(std::string_view text) const {
    std::size_t count = 0;
    for (const auto& request : bot.peer->requests()) {
      count += request.answered_status == 200 && request.body.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  std::set<std::string> relay_targets() const {
    std::set<std::string> targets;
    for (const auto& request : relay.peer->requests()) {
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (request.answered_status == 200 && body.is_object()) targets.insert(body.value("target", ""));
    }
    return targets;
  }
};

// Runs the driver killed at stage 1, 2, ... until a run gets through; `check` sees each killed
// run's fixture afterwards. Returns how many stages were killed.
template <class Prepare, class Check>
long kill_at_every_stage(std::string_view mode, Prepare prepare, Check check) {
  for (long stage = 1; stage < 200; ++stage) {
    CrashFixture f;
    prepare(f);
    const DriverRun run = f.run(mode, stage);
    if (!run.killed) {
      EXPECT_EQ(run.exit_status, 0) << mode << " stage " << stage;
      return stage - 1;
    }
    SCOPED_TRACE(::testing::Message() << mode << " killed at stage " << stage);
    f.expect_readable_records();
    check(f);
  }
  ADD_FAILURE() << "the driver never got through";
  return 0;
}

TEST(OutboxCrash, AKilledAdmissionIsAllOrNothingAfterDiscovery) {
  const long stages = kill_at_every_stage(
      "admit", [](CrashFixture&) {},
      [](CrashFixture& f) {
        // Discovery settles what the kill interrupted; the drain then delivers.
        ASSERT_TRUE(discover_adapter_delivery_outbox_records(f.root));
        ASSERT_EQ(f.run("drain", 0).exit_status, 0);
        const std::size_t telegram = f.bot_deliveries("Started");
        const auto relayed = f.relay_targets();
        const auto native = list_native_macos_lifecycle_notifications_in_state_dir(f.root);
        ASSERT_TRUE(native) << native.error().text();
        if (telegram == 0) {
          // Killed before the manifest was durable: the event was never admitted anywhere.
          EXPECT_TRUE(relayed.empty());
          EXPECT_TRUE(native->notifications.empty());
        } else {
          EXPECT_EQ(telegram, 1u);
          EXPECT_EQ(relayed, (std::set<std::string>{"teams", "webex"}));
          EXPECT_EQ(native->notifications.size(), 1u);
        }
      });
  EXPECT_GE(stages, 8);
}

TEST(OutboxCrash, AKilledDrainDeliversLaterAtLeastOnceAndTheRelayOnce) {
  const long stages = kill_at_every_stage(
      "drain", [](CrashFixture& f) { ASSERT_EQ(f.run("admit", 0).exit_status, 0); },
      [](CrashFixture& f) {
        const std::size_t before = f.bot_deliveries("Started");
        const auto relay_before = f.relay.peer->delivered_event_ids().size();
        ASSERT_EQ(f.run("drain", 0).exit_status, 0);
        const std::size_t after = f.bot_deliveries("Started");
        EXPECT_GE(after, 1u);
        // A second Bot API delivery only when the kill came after the first was accepted.
        EXPECT_LE(after, before + 1);
        if (before == 0) {
          EXPECT_EQ(after, 1u);
        }
        EXPECT_EQ(f.relay_targets(), (std::set<std::string>{"teams", "webex"}));
        EXPECT_LE(relay_before, 1u);
        EXPECT_EQ(f.relay.peer->delivered_event_ids(),
                  std::set<std::string>{std::string(testing::kCrashLifecycleEventId)});
        // Only the native record, the app's own, is left.
        const auto left = discover_adapter_delivery_outbox_records(f.root);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 1u);
        EXPECT_EQ(left->front().adapter, "native_macos");
      });
  EXPECT_GE(stages, 6);
}

TEST(OutboxCrash, AKilledGenericSendIsDrainedLater) {
  const long stages = kill_at_every_stage(
      "generic", [](CrashFixture&) {},
      [](CrashFixture& f) {
        const std::size_t before = f.bot_deliveries("nightly deploy done");
        f.expire_generic_reservations();
        ASSERT_EQ(f.run("drain", 0).exit_status, 0);
        const std::size_t after = f.bot_deliveries("nightly deploy done");
        if (after == 0) {
          // Killed before the manifest was durable: nothing was admitted.
          EXPECT_TRUE(f.relay_targets().empty());
          return;
        }
        EXPECT_LE(after, before + 1);
        EXPECT_EQ(f.relay_targets(), (std::set<std::string>{"teams", "webex"}));
        EXPECT_EQ(f.relay.peer->delivered_event_ids(),
                  std::set<std::string>{std::string(testing::kCrashGenericEventId)});
      });
  EXPECT_GE(stages, 6);
}

}  // namespace
}  // namespace velmora::monitoring
