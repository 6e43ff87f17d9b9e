// The control ingress's command route on a fixture project: free text becomes a plan that runs
// to its end before the answer, or, when it starts a server, is accepted at once and left as the
// background work.

#include "control/ingress.hpp"
#include "support/temp_dir.hpp"

namespace velmora::control {
namespace {

namespace fs = std::filesystem;

TEST(ControlCommandRoute, RunsAPlanOrHandsAStartToTheBackground) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "modules/configuration");
  testing::write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  fs::create_directories(root / ".idea");
  testing::write_file(root / ".idea/workspace.xml",
                      R"(<project version="4"><component name="RunManager">)"
                      R"(<configuration name="Server" type="Application" factoryName="Application">)"
                      R"(<option name="VM_PARAMETERS" value="-Xmx512m"/>)"
                      R"(</configuration></component></project>)");
  const ZedorizidControlIngress ingress(commands::CommandContext::create(root), executed_command_plans(), std::nullopt);
  const auto command = [&](std::string text) {
    bridge::BotCommandEnvelope envelope;
    envelope.text = std::move(text);
    envelope.correlation_id = "c-1";
    return ingress.handle_command(envelope);
  };

  const auto executed = command("Выключить ProductModel проверку");
  ASSERT_TRUE(executed) << executed.error().text();
  EXPECT_EQ(executed->response.message, "executed `DisableProductModelValidation` with 1 step(s)");
  EXPECT_EQ(executed->response.kind, bridge::ControlEventKind::Command);
  EXPECT_FALSE(executed->background_work);
  EXPECT_NE(testing::read_file(root / ".idea/workspace.xml").find("-Dgw.pm.skipvalidation=true"), std::string::npos);

  const auto started = command("start server with productmodel validation");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->response.message, "accepted `start server with productmodel validation` with 2 planned step(s)");
  ASSERT_TRUE(started->background_work);
  // Nothing has run yet: the switch is still off.
  EXPECT_NE(testing::read_file(root / ".idea/workspace.xml").find("-Dgw.pm.skipvalidation=true"), std::string::npos);
  started->background_work();  // the start itself fails here (no launchable server); its outcome is dropped
  EXPECT_NE(testing::read_file(root / ".idea/workspace.xml").find("-Dgw.pm.skipvalidation=false"), std::string::npos);

  const auto refused = command(" frobnicate ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsupported command text: frobnicate");
  const auto blank = command("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "bot command text must not be empty");
}

}  // namespace
}  // namespace velmora::control
