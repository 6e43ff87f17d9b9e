// A bound Telegram chat's Start and Restart, end to end: a signed-in store connected to the fake
// relay, with the real engine discovering a launchable project and running its fake server. The
// store's relay poll hands each pending action to the remote lifecycle handler: it runs once even
// though the relay hands it out twice, its progress reaches the relay in order ending in a
// terminal event, and the session document published after that shows the new state with a later
// observation time.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/remote_lifecycle_fixture.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
using Phase = TelegramNotificationBindingPhase;

struct TelegramLifecycle {
  testing::RemoteLifecycleFixture f;
  std::filesystem::path notifications = f.home / "Notifications";

  TelegramLifecycle() {
    f.customizeMore = [this](AppStoreDependencies& d) {
      d.openURL = [](const std::string&) { return true; };
      d.telegramBindingStore = std::make_shared<TelegramNotificationBindingStore>(
          notifications.string(), (f.home / "Device").string(), [] { return std::string(64, 'f'); });
    };
    relay(JSON::array());
  }
  void relay(JSON actions) {
    auto script = testing::DevicesStore::script();
    script["device_keys"] = f.s.signer->deviceKeys();
    script["telegram"] = {{"actions", std::move(actions)}};
    f.service->setScript(script);
  }
  JSON action(const std::string& id, const std::string& verb) const {
    return {{"action_id", id},
            {"client_id", f.s.signer->deviceID()},
            {"ide_id", f.ideID},
            {"application_name", "Server"},
            {"action", verb},
            {"created_at_unix_ms", testing::nowUnixMilliseconds()},
            {"progress_protocol", RemoteLifecycleProgressProtocol::version},
            {"hand_out", 2}};
  }
  std::vector<JSON> lines(const std::string& leaf) const {
    std::vector<JSON> out;
    std::ifstream in(f.service->stateDirectory() / leaf);
    for (std::string line; std::getline(in, line);) out.push_back(JSON::parse(line));
    return out;
  }
  // The action's progress events as the service holds them: an event sent again (its reply lost or
  // late, the store retries) is the one it already has, as long as it is the same event byte for byte.
  std::vector<JSON> progress(const std::string& id) const {
    std::vector<JSON> out;
    for (const auto& line : lines("telegram-action-progress.jsonl")) {
      if (line["action_id"] != id) continue;
      const bool again =
          std::any_of(out.begin(), out.end(), [&](const JSON& held) { return held["body"] == line["body"]; });
      if (!again) out.push_back(line);
    }
    return out;
  }
  bool succeeded(const std::string& id) const {
    const auto events = progress(id);
    return !events.empty() && events.back()["body"].value("phase", "") == "terminal" &&
           events.back()["body"].value("terminal_outcome", "") == "succeeded";
  }
  // The project's IDE in a session document.
  static std::optional<JSON> ide(const JSON& document, const std::string& id) {
    for (const auto& entry : document["ides"])
      if (entry["id"] == id) return entry;
    return std::nullopt;
  }
  bool latestOffers(const std::string& verb) const {
    const auto sessions = lines("telegram-sessions.jsonl");
    if (sessions.empty()) return false;
    const auto entry = ide(sessions.back()["body"], f.ideID);
    if (!entry) return false;
    for (const auto& offered : (*entry)["actions"])
      if (offered == verb) return true;
    return false;
  }
};

TEST(StoreTelegramRemoteLifecycle, ABoundChatsRestartRunsOnceReportsProgressAndTheNextSessionShowsIt) {
  TelegramLifecycle t;
  auto& f = t.f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);
  f.s.store->notifications().connectTelegramNotifications();
  ASSERT_TRUE(f.runUntil([&] { return f.s.store->telegramBinding().phase == Phase::connected; }))
      << f.s.store->output();
  ASSERT_TRUE(f.runUntil([&] { return t.latestOffers("start"); }));

  t.relay(JSON::array({t.action("tg-start", "start")}));
  ASSERT_TRUE(f.runUntil([&] { return t.succeeded("tg-start"); }))
      << t.progress("tg-start").size() << " events; " << f.s.store->statusText();
  ASSERT_TRUE(f.runUntil([&] { return f.serverRunning() && t.latestOffers("restart"); }));
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);

  t.relay(JSON::array({t.action("tg-start", "start"), t.action("tg-restart", "restart")}));
  ASSERT_TRUE(f.runUntil([&] { return t.succeeded("tg-restart"); }))
      << t.progress("tg-restart").size() << " events; " << f.s.store->statusText();
  const auto events = t.progress("tg-restart");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["body"]["phase"], "requested");
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["body"]["client_id"], f.s.signer->deviceID());
    EXPECT_EQ(events[i]["body"]["sequence"].get<std::uint64_t>(), i + 1);
    EXPECT_EQ(events[i]["body"]["phase"] == "terminal", i + 1 == events.size());
  }
  const auto terminalAt = events.back()["received_at_unix_ms"].get<std::int64_t>();

  // The next document shows the server up again, observed later than any before the terminal.
  std::optional<JSON> next;
  std::int64_t before = 0;
  ASSERT_TRUE(f.runUntil([&] {
    before = 0;
    next.reset();
    for (const auto& session : t.lines("telegram-sessions.jsonl")) {
      const auto observed = session["body"]["observed_at_unix_ms"].get<std::int64_t>();
      if (session["received_at_unix_ms"].get<std::int64_t>() < terminalAt) {
        before = std::max(before, observed);
      } else if (!next) {
        next = session;
      }
    }
    return next.has_value();
  }));
  EXPECT_GT((*next)["body"]["observed_at_unix_ms"].get<std::int64_t>(), before);
  const auto shown = TelegramLifecycle::ide((*next)["body"], f.ideID);
  ASSERT_TRUE(shown);
  const std::string status = (*shown)["server_status"];
  // The restarted server, seen again (it may still be coming up).
  EXPECT_TRUE(status == "starting" || status == "running" || status == "ready") << status;
  EXPECT_EQ(f.engineRuns("dispatch restart-server"), 1);
  for (const auto& session : t.lines("telegram-sessions.jsonl")) EXPECT_TRUE(session["accepted"].get<bool>());

  // Both actions were handed out again: nothing more ran and nothing more was reported.
  const auto runs = f.engineRuns("dispatch ");
  ASSERT_TRUE(f.runUntil([&] {
    return f.service->requests().size() > 0 && t.lines("telegram-action-progress.jsonl").size() ==
                                                    t.progress("tg-start").size() + events.size();
  }));
  f.s.h.settle();
  for (int i = 0; i < 8; ++i) {
    f.s.h.advance(std::chrono::milliseconds(250));
    f.s.h.settle();
  }
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
  EXPECT_EQ(f.engineRuns("dispatch restart-server"), 1);
  EXPECT_EQ(f.engineRuns("dispatch "), runs);
  EXPECT_EQ(t.progress("tg-restart").size(), events.size());
  EXPECT_TRUE(t.lines("telegram-action-completions.jsonl").empty());
}

}  // namespace
}  // namespace velmora::mac
