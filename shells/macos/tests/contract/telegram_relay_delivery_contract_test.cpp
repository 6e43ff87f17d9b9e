// Telegram end to end with the real engine, run as the signed app in a mount namespace of its own
// (where the fake account service's CA stands in for the system's, so the engine's relay client
// trusts it): this Mac's device identity made by the engine, which also signs every device proof;
// signed in against the fake, Connect polls to connected and writes the engine's files; a server's
// lifecycle events the engine admits (its start and its verified readiness) are drained with the
// generated configuration and reach the fake Bot API through the relay once each; Remove takes the
// secrets away.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <set>

#include "engine_client/engine_device_proof_provider.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "platform/spawn.hpp"
#include "support/account_devices_fixture.hpp"
#include "support/engine_fixtures.hpp"
#include "support/json_lines.hpp"
#include "support/mac_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace F = NotificationConfigFiles;
using nlohmann::json;
using Phase = TelegramNotificationBindingPhase;

constexpr const char* kSignedRun = "VELMORA_TELEGRAM_SIGNED_RUN";
const std::string kDeviceID = "5d2c3b4a-6e7f-4a8b-9c0d-1e2f3a4b5c6d";

TEST(TelegramRelayDelivery, AServersLifecycleEventsReachTelegramThroughTheRelayOnce) {
  testing::TempDir dir;
  // A mount namespace alone (with the account's home on a tmpfs of its own): in a pid namespace of
  // its own the app would be process 1, whose engine children refuse to sign for it.
  const std::vector<std::string> launcher{"/usr/bin/unshare", "-m", "sh", "-c",
                                          "mount -t tmpfs -o mode=0700 tmpfs \"$0\" || exit 125; exec \"$@\"",
                                          ::getpwuid(::geteuid())->pw_dir};
  const auto ran = testing::runAsTheSignedApp(dir.path(), "TelegramRelayDeliveryRun.DISABLED_*", kSignedRun, 240, launcher);
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

TEST(TelegramRelayDeliveryRun, DISABLED_ConnectDrainAndRemove) {
  if (!std::getenv(kSignedRun)) GTEST_SKIP() << "started by TelegramRelayDelivery only";
  testing::DevicesStore s;
  const fs::path home = s.h.home.path();
  const fs::path deviceState = home / "Device";
  const fs::path outbox = home / "outbox";
  testing::ScopedEnv readiness("VELMORA_SERVER_READINESS_STATE_DIR", outbox.string());
  const std::string engine = testing::engineBinary();

  // The engine makes this Mac's identity; the app's proofs and the relay delivery both sign with it.
  EngineCommandRunner runner;
  EngineCommandRunRequest init;
  init.executableURL = engine;
  init.arguments = {"transfer", "init-device", "--state-dir", deviceState.string(), "--device-id", kDeviceID};
  const auto identity = runner.run(init);
  ASSERT_TRUE(identity) << describe(identity.error());
  s.transferAnswers[0] = identity->stdout;
  EngineRequestSigningWorker worker{std::chrono::seconds(20), std::chrono::seconds(60)};
  const fs::path root = home / "Notifications";
  s.stateDirectory = deviceState.string();
  s.customize = [&](AppStoreDependencies& d) {
    s.h.defaults->set(AccountDeviceIdentityStore::defaultKey, UserDefaults::Value(kDeviceID));
    d.accountDeviceProofProvider = std::make_shared<EngineAccountDeviceRequestProofProvider>(
        engine, deviceState.string(), std::make_shared<EngineCommandRunner>(), worker);
    d.openURL = [](const std::string&) { return true; };
    d.telegramBindingStore = std::make_shared<TelegramNotificationBindingStore>(
        root.string(), deviceState.string(), [] { return std::string(64, 'f'); });
  };
  auto& store = s.make();
  ASSERT_TRUE(s.signInAndRegister());
  ASSERT_EQ(s.devices().currentAccountDeviceID(), kDeviceID);

  store.notifications().connectTelegramNotifications();
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return store.telegramBinding().phase == Phase::connected; }, 
                                    std::chrono::milliseconds(250), 80))
      << store.statusText() << ": " << store.output();
  for (const auto& r : s.service.requests()) {
    if (std::string(r["path"]).rfind("/v1/telegram/", 0) == 0) {
      EXPECT_EQ(r["proof"], "verified") << r["path"];
    }
  }
  const std::string config = store.notifications().effectiveConfigPath("");
  ASSERT_EQ(config, (root / F::configLeaf).string());

  // A configured server becomes ready under the engine's startup monitor, which proves it by
  // signing in on the exact server it finds owning the UI port; its events are admitted into the
  // outbox with the generated configuration. The monitor runs first, so its tail of the log is
  // already watching when the server's ready line comes.
  const std::uint16_t port = testing::freeLoopbackPort();
  const fs::path project =
      testing::makeProject(home / "project", "-Dgw.port=" + std::to_string(port) + " -Dgw.pc.env=local");
  const fs::path java = testing::makeFakeJdk(home / "jdk");
  const fs::path log = project / "server.log";
  testing::writeFile(log, "");
  platform::SpawnRequest monitor;
  monitor.program = velmora::testing::helper_path("notification_driver").string();
  monitor.argv = {monitor.program, "0f8fad5b-d9cb-469f-a165-70867728950e", project.string(), "Server", log.string(),
                  config};
  monitor.env = platform::current_environment();
  auto monitorChild = platform::spawn(monitor);
  ASSERT_TRUE(monitorChild) << monitorChild.error().text();
  std::string monitorErr;
  // Reads the monitor's standard error until `enough` holds or it ends (at most 30 s).
  const auto readMonitorErr = [&](const std::function<bool()>& enough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{monitorChild->stderr_pipe.get(), POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(monitorChild->stderr_pipe.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      monitorErr.append(buffer, static_cast<std::size_t>(n));
    }
  };
  // The "started" event is announced just before the tail begins.
  const auto startedAnnounced = [&] {
    const auto at = monitorErr.find(VelmoraLifecycleEvent::streamPrefix);
    return at != std::string::npos && monitorErr.find('\n', at) != std::string::npos;
  };
  readMonitorErr(startedAnnounced);
  ASSERT_TRUE(startedAnnounced()) << monitorErr;
  testing::ChildProcess server(
      java.string(),
      {java.string(), "-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local", "-Dgw.devroot.dir=" + project.string(),
       testing::kServerMain},
      {"FAKE_LISTEN=127.0.0.1:" + std::to_string(port), "FAKE_SERVER=ready", "FAKE_SERVER_DELAY_MS=300"}, log);
  readMonitorErr([] { return false; });  // to its end
  pollfd exited{monitorChild->pidfd.get(), POLLIN, 0};
  if (::poll(&exited, 1, 30000) <= 0) ::kill(monitorChild->pid, SIGKILL);
  siginfo_t ended{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(monitorChild->pidfd.get()), &ended, WEXITED);
  server.end();
  ASSERT_TRUE(ended.si_code == CLD_EXITED && ended.si_status == 0) << monitorErr;
  // The event lines the engine printed, as the app reads them: the start, then the verified ready.
  std::set<std::string> announced;
  std::string readyID;
  VelmoraLifecycleEventStreamDecoder lines;
  for (const auto& event : lines.consume(monitorErr)) {
    announced.insert(event.eventID);
    if (event.eventType == "server_ready") readyID = event.eventID;
  }
  ASSERT_EQ(announced.size(), 2u) << monitorErr;
  ASSERT_FALSE(readyID.empty()) << monitorErr;

  // The engine's relay client trusts the system's bundle alone: only this namespace sees the
  // fake's CA in its place.
  ASSERT_EQ(::mount(s.service.caFile().c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // The outbox drain's own engine run, twice: each event reaches the chat once.
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  for (int pass = 0; pass < 2; ++pass) {
    const auto drained = client.drainLifecycleNotifications(engine, config, 45, {});
    ASSERT_TRUE(drained) << describe(drained.error());
  }
  const auto sent = testing::readJSONLines(s.service.stateDirectory() / "telegram-bot-api.jsonl");
  std::set<std::string> events;
  for (const auto& call : sent) {
    EXPECT_EQ(call["method"], "sendMessage");
    EXPECT_FALSE(std::string(call["text"]).empty());
    EXPECT_TRUE(events.insert(call["event_id"]).second) << "sent twice: " << call.dump();
    if (call["event_id"] == readyID) {
      EXPECT_EQ(call["text"], "\u2705 Started successfully.") << call.dump();
    }
  }
  EXPECT_EQ(events, announced) << testing::readFile(s.service.stateDirectory() / "telegram-bot-api.jsonl");
  for (const auto& r : s.service.requests()) {
    if (r["path"] == "/v1/events/telegram") {
      EXPECT_EQ(r["proof"], "verified");
    }
  }

  // Disconnect: the secrets file goes, and with Webex and Teams off the configuration too.
  store.notifications().removeTelegramNotifications();
  EXPECT_EQ(store.telegramBinding().phase, Phase::disconnected);
  EXPECT_FALSE(fs::exists(root / F::secretsLeaf));
  EXPECT_FALSE(fs::exists(root / F::configLeaf));
  s.h.release();
}

}  // namespace
}  // namespace velmora::mac
