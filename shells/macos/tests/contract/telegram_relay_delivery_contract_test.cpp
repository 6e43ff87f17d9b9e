// Telegram end to end with the real engine, run as the signed app in a mount namespace of its own
// (where the fake account service's CA stands in for the system's, so the engine's relay client
// trusts it): this Mac's device identity made by the engine, which also signs every device proof;
// signed in against the fake, Connect polls to connected and writes the engine's files; a
// server's lifecycle events the engine admits are drained with the generated configuration and reaches
// the fake Bot API through the relay once each; Remove takes the secrets away.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>

#include <fstream>

#include "engine_client/engine_device_proof_provider.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "platform/spawn.hpp"
#include "support/account_devices_fixture.hpp"
#include "support/engine_fixtures.hpp"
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

std::vector<json> jsonLines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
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
  const std::string config = store.effectiveConfigPath("");
  ASSERT_EQ(config, (root / F::configLeaf).string());

  // A server starts (and fails) under the engine's startup monitor; its events are admitted into
  // the outbox with the generated configuration.
  const fs::path project = home / "project";
  testing::writeFile(project / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  const fs::path log = project / "server.log";
  testing::writeFile(log, "");
  platform::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  platform::SpawnRequest server;
  server.program = velmora::testing::helper_path("fake_process").string();
  server.argv = {"fake_server"};
  server.env = {"FAKE_SERVER=failed", "FAKE_SERVER_DELAY_MS=500"};
  server.out = platform::Stdio::from_fd(logFd.get());
  auto serverChild = platform::spawn(server);
  ASSERT_TRUE(serverChild);
  EngineCommandRunRequest monitor;
  monitor.executableURL = velmora::testing::helper_path("notification_driver").string();
  monitor.arguments = {"0f8fad5b-d9cb-469f-a165-70867728950e", project.string(), "Server", log.string(), config};
  monitor.timeoutSeconds = 30;
  const auto monitored = runner.run(monitor);
  ::kill(serverChild->pid, SIGKILL);
  ASSERT_TRUE(monitored) << describe(monitored.error());
  // The event lines the engine printed, as the app reads them.
  std::set<std::string> announced;
  VelmoraLifecycleEventStreamDecoder lines;
  for (const auto& event : lines.consume(monitored->stderr)) announced.insert(event.eventID);
  ASSERT_EQ(announced.size(), 2u) << monitored->stderr;  // started, then failed

  // The engine's relay client trusts the system's bundle alone: only this namespace sees the
  // fake's CA in its place.
  // sees the fake's CA in place of the system's bundle.
  ASSERT_EQ(::mount(s.service.caFile().c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // The outbox drain's own engine run, twice: each event reaches the chat once.
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  for (int pass = 0; pass < 2; ++pass) {
    const auto drained = client.drainLifecycleNotifications(engine, config, 45, {});
    ASSERT_TRUE(drained) << describe(drained.error());
  }
  const auto sent = jsonLines(s.service.stateDirectory() / "telegram-bot-api.jsonl");
  std::set<std::string> events;
  for (const auto& call : sent) {
    EXPECT_EQ(call["method"], "sendMessage");
    EXPECT_FALSE(std::string(call["text"]).empty());
    EXPECT_TRUE(events.insert(call["event_id"]).second) << "sent twice: " << call.dump();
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
