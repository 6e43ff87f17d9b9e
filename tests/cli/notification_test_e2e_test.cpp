// `notifications <channel> test` through the built engine, on the roads that never leave the
// machine: a disabled channel, and a relay channel that cannot prove its device.

#include <gtest/gtest.h>

#include "cli/engine_run.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

TEST(NotificationTestE2e, ReportsAcceptanceOnlyForADeliveredNotification) {
  TempDir dir;
  const auto state = dir / "state";
  const auto config = dir / "config.toml";
  std::filesystem::create_directories(dir / "device");
  write_file(config,
             "[notifications.relay]\nserver_url = \"http://127.0.0.1:9\"\n"
             "client_id = \"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"\ndevice_state_dir = \"" +
                 (dir / "device").string() +
                 "\"\n"
                 "[notifications.teams]\nenabled = true\n[notifications.webex]\nenabled = false\n");
  const EngineOptions options{
      .env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}, {"HOME", (dir / "home").string()}}};
  const auto disabled =
      run_engine({"--config", config.string(), "notifications", "webex", "test", "--body", "b"}, options);
  EXPECT_EQ(disabled.exit_status, 1);
  EXPECT_EQ(disabled.out, "");
  EXPECT_EQ(disabled.err, "Webex notifications are disabled\n");

  // The device directory holds no identity, so Teams cannot sign its relay request: the run fails
  // with the channel's own text, and the notification waits in the generic outbox for a later drain.
  const auto failed = run_engine(
      {"--config", config.string(), "notifications", "teams", "test", "--title", "t", "--body", "canary body"},
      options);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("notification relay device proof is unavailable"), std::string::npos) << failed.err;
  bool kept = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
    kept = kept || (entry.is_regular_file() && read_file(entry.path()).find("canary body") != std::string::npos);
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace velmora::testing
