// The native app's outbox commands through the built engine, as the child of a fake signed app,
// with events admitted by the real startup monitor of a driver run under the same app.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/spawn.hpp"
#include "support/native_app_bundle.hpp"
#include "support/notification_fakes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kCanaries[] = {"CANARY-bot-token-1111", "CANARY-chat-2222", "CANARY-relay-3333"};

struct AppFixture {
  TempDir dir;
  NativeAppBundle app = make_native_app_bundle(dir / "Applications");
  std::filesystem::path state = dir / "state";
  std::filesystem::path home = dir / "home";
  std::map<std::string, std::optional<std::string>> env{{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()},
                                                        {"HOME", home.string()}};

  ProgramRun engine(const std::vector<std::string>& args) const {
    return run_under_app(app.executable, engine_path(), args, env);
  }

  // A private configuration: Telegram through a relay that is never reached (the device proof is
  // unavailable: its folder, in the fixture's own directory, holds no identity), Teams on or off.
  std::filesystem::path config(const std::string& name, bool teams) const {
    const auto private_dir = dir / "config";
    std::filesystem::create_directories(private_dir);
    std::filesystem::permissions(private_dir, std::filesystem::perms(0700));
    const auto path = private_dir / name;
    write_file(path,
               "[notifications.telegram]\nenabled = true\ndelivery = \"server\"\nserver_url = \"http://127.0.0.1:9\"\n"
               "client_id = \"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"\ndevice_state_dir = \"" +
                   (dir / "no-device-state").string() + "\"\nauth_token = \"" +
                   std::string(kCanaries[2]) + "\"\nbot_token = \"" + std::string(kCanaries[0]) + "\"\nchat_id = \"" +
                   std::string(kCanaries[1]) + "\"\n[notifications.teams]\nenabled = " + (teams ? "true" : "false") +
                   "\n",
               0600);
    return path;
  }
};

std::vector<std::string> event_ids_of_lines(const std::string& err) {
  std::vector<std::string> ids;
  const std::regex line(
      R"re(VELMORA_LIFECYCLE_EVENT_JSON:\{"schema_version":"velmora_lifecycle_event.v1","event_id":"(lifecycle-[0-9a-f]{64})")re");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

void expect_no_canary(const std::string& text, std::string_view where) {
  for (const std::string_view canary : kCanaries) EXPECT_EQ(text.find(canary), std::string::npos) << where;
}

TEST(NativeNotificationsE2e, RunOnlyUnderTheSignedNativeApp) {
  AppFixture f;
  // Run straight from the test: its parent is no app.
  const auto direct = run_under_app(helper_path("native_app_parent"), engine_path(),
                                    {"list-native-macos-lifecycle-notifications"}, f.env);
  EXPECT_EQ(direct.exit_status, 1);
  EXPECT_EQ(direct.err, "lifecycle notification authority requires the native Velmora app\n");
  // Another executable name, a bundle whose record does not match, a group-writable bundle.
  const auto other = make_native_app_bundle(f.dir / "other", "OtherApp");
  EXPECT_EQ(run_under_app(other.executable, engine_path(), {"list-native-macos-lifecycle-notifications"}, f.env).err,
            "lifecycle notification authority requires the native Velmora app\n");
  const auto tampered = make_native_app_bundle(f.dir / "tampered");
  write_file(tampered.bundle / "Contents/_CodeSignature/CodeResources.json",
             R"({"executable_sha256":")" + std::string(64, '0') + R"("})", 0644);
  EXPECT_EQ(run_under_app(tampered.executable, engine_path(), {"list-native-macos-lifecycle-notifications"}, f.env).err,
            "lifecycle notification authority requires the signed native app\n");
  const auto writable = make_native_app_bundle(f.dir / "writable");
  std::filesystem::permissions(writable.bundle / "Contents/MacOS", std::filesystem::perms(0775));
  EXPECT_EQ(run_under_app(writable.executable, engine_path(),
                          {"ack-native-macos-lifecycle-notification", "--event-id", "lifecycle-" + std::string(64, '0'),
                           "--outcome", "delivered"},
                          f.env)
                .err,
            "lifecycle notification authority requires the signed native app\n");
  EXPECT_FALSE(std::filesystem::exists(f.state));  // nothing touched
}

// The app is proven once per launch, from the image it runs: an update that replaces the bundle
// under the running app (its executable moved aside, a new one sealed in its place) leaves the next
// command of that same app proven, though its image has no path any more and the new seal is not
// its own. A new launch of the replaced bundle is checked in full again.
TEST(NativeNotificationsE2e, AnUpdateOfTheBundleUnderTheRunningAppLeavesItProven) {
  AppFixture f;
  const auto contents = f.app.bundle / "Contents";
  const auto update = "mv '" + f.app.executable.string() + "' '" + (f.dir / "old-VelmoraMac").string() + "' && cp '" +
                      (f.dir / "old-VelmoraMac").string() + "' '" + f.app.executable.string() + "' && printf x >> '" +
                      f.app.executable.string() + "' && printf '{\"executable_sha256\":\"" + std::string(64, 'a') +
                      "\"}' > '" + (contents / "_CodeSignature/CodeResources.json").string() + "'";
  auto env = f.env;
  env["VELMORA_TEST_APP_BETWEEN_RUNS"] = update;
  const auto ran = run_under_app(f.app.executable, engine_path(), {"list-native-macos-lifecycle-notifications"}, env);
  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(std::filesystem::exists(f.home / "Library/Caches/Velmora/NativeApp/parent-proof"));
  // The updated bundle's new launch: its seal does not match, so it is refused.
  EXPECT_EQ(f.engine({"list-native-macos-lifecycle-notifications"}).err,
            "lifecycle notification authority requires the signed native app\n");
}

TEST(NativeNotificationsE2e, AStartupMonitorsEventsAreAdmittedAnnouncedListedAcknowledgedAndDrained) {
  AppFixture f;
  const auto project = f.dir / "project";
  std::filesystem::create_directories(project / "modules/configuration");
  write_file(project / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  const auto log = project / "server.log";
  write_file(log, "an old run\n");
  // The fake server logs its failure to start once the monitor follows the log.
  platform::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  platform::SpawnRequest server;
  server.program = helper_path("fake_process").string();
  server.argv = {"fake_server"};
  server.env = {"FAKE_SERVER=failed", "FAKE_SERVER_DELAY_MS=1500"};
  server.out = platform::Stdio::from_fd(log_fd.get());
  auto server_child = platform::spawn(server);
  ASSERT_TRUE(server_child);

  const auto driver = run_under_app(
      f.app.executable, helper_path("notification_driver"),
      {std::string(kSession), project.string(), "Server", log.string(), f.config("admit.toml", true).string()}, f.env);
  ::kill(server_child->pid, SIGKILL);
  ASSERT_EQ(driver.exit_status, 0) << driver.err;
  const auto announced = event_ids_of_lines(driver.err);
  ASSERT_EQ(announced.size(), 2u) << driver.err;  // started, then failed
  expect_no_canary(driver.out + driver.err, "driver output");

  // The app lists both native notifications and acknowledges each once.
  const auto listed = f.engine({"list-native-macos-lifecycle-notifications"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  const auto batch = nlohmann::json::parse(listed.out);
  ASSERT_EQ(batch["notifications"].size(), 2u) << listed.out;
  EXPECT_EQ(batch["notifications"][0]["event_type"], "startup_started");
  EXPECT_EQ(batch["notifications"][1]["event_type"], "startup_failed");
  std::set<std::string> listed_ids;
  for (const auto& n : batch["notifications"]) listed_ids.insert(n["event_id"]);
  EXPECT_EQ(listed_ids, std::set<std::string>(announced.begin(), announced.end()));
  for (const std::string& id : announced) {
    const auto first =
        f.engine({"ack-native-macos-lifecycle-notification", "--event-id", id, "--outcome", "delivered"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(nlohmann::json::parse(first.out)["changed"], true);
    const auto second =
        f.engine({"ack-native-macos-lifecycle-notification", "--event-id", id, "--outcome", "delivered"});
    EXPECT_EQ(nlohmann::json::parse(second.out)["changed"], false);
  }
  EXPECT_EQ(nlohmann::json::parse(f.engine({"list-native-macos-lifecycle-notifications"}).out)["notifications"].size(),
            0u);
  const auto conflicting = f.engine({"ack-native-macos-lifecycle-notification", "--event-id", announced[0], "--outcome",
                                     "suppressed", "--reason", "preference-disabled"});
  EXPECT_EQ(conflicting.err, "native macOS notification acknowledgement conflicts with its completed outcome\n");

  // The drain: Teams now switched off is suppressed; Telegram fails (no device proof here) and is
  // rescheduled.
  const auto drained = f.engine({"--config", f.config("drain.toml", false).string(), "drain-lifecycle-notifications"});
  ASSERT_EQ(drained.exit_status, 0) << drained.err;
  const auto report = nlohmann::json::parse(drained.out);
  EXPECT_EQ(report["schema_version"], "velmora_notification_adapter_drain.v3");
  EXPECT_EQ(report["inspected"], 4);
  EXPECT_EQ(report["skipped_by_current_config"], 2);
  EXPECT_EQ(report["failed"], 2);
  EXPECT_EQ(report["adapters"][0]["lifecycle_failed"], 2);
  EXPECT_EQ(report["adapters"][2]["lifecycle_suppressed"], 2);
  const auto again = f.engine({"--config", f.config("drain.toml", false).string(), "drain-lifecycle-notifications"});
  EXPECT_EQ(nlohmann::json::parse(again.out)["inspected"], 0);  // rescheduled into the future

  // No credential reached an output or a stored file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.state)) {
    if (entry.is_regular_file()) expect_no_canary(read_file(entry.path()), entry.path().string());
  }
  expect_no_canary(listed.out + listed.err + drained.out + drained.err, "engine output");
}

}  // namespace
}  // namespace velmora::testing
