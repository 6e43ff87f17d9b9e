// The server memory inspection client against the real built engine, in a temporary HOME: one
// target, a streamed batch, a reset, and a missing executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "server_memory/server_memory_inspection.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

class ServerMemoryContract : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ServerMemoryInspectionClient client{std::make_shared<EngineCommandRunner>()};

  // A project whose Application "Server" runs on the fake JDK in the environment "local".
  fs::path makeProfiledProject() {
    const fs::path root = dir.path() / "project";
    testing::makeFakeJdk(dir.path() / "jdk");
    testing::writeFile(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    testing::writeFile(root / ".idea/workspace.xml",
                       R"(<project version="4"><component name="RunManager">)"
                       R"(<configuration name="Server" type="Application" factoryName="Application">)"
                       R"(<option name="MAIN_CLASS_NAME" value=")" +
                           testing::kServerMain +
                           R"("/><option name="VM_PARAMETERS" value="-Xms256m -Dgw.port=8180 -Dgw.pc.env=local"/>)"
                           R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                           R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                           (dir.path() / "jdk").string() + R"("/></configuration></component></project>)");
    return root;
  }
};

TEST_F(ServerMemoryContract, BatchReportsEveryTargetInOrderOfArrival) {
  const fs::path root = makeProfiledProject();
  const std::vector<ServerMemoryInspectionTarget> targets{{root.string() + "/", "Server", "local"},
                                                          {(dir.path() / "none").string(), "Server", "local"}};
  std::map<std::string, bool> results;
  client.inspectBatch(testing::engineBinary(), targets,
                      [&](const ServerMemoryInspectionTarget& t, const std::optional<ServerMemoryTargetInspection>& i) {
                        EXPECT_TRUE(results.emplace(t.projectRoot, i.has_value()).second)
                            << "reported twice: " << t.projectRoot;
                        if (i) {
                          EXPECT_EQ(i->target().id(), t.id());
                        }
                      });
  // The engine answers in its own order; the root spelled with a trailing "/" still matches.
  EXPECT_EQ(results, (std::map<std::string, bool>{{targets[0].projectRoot, true}, {targets[1].projectRoot, false}}));
}

TEST_F(ServerMemoryContract, InspectAndResetOneTarget) {
  const fs::path root = makeProfiledProject();
  const ServerMemoryInspectionTarget target{root.string(), "Server", "local"};
  const auto inspection = client.inspect(testing::engineBinary(), target);
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->schemaVersion, ServerMemoryTargetInspection::schema);
  EXPECT_EQ(inspection->target().id(), target.id());
  EXPECT_EQ(inspection->qualifyingLaunchCount, 0);
  EXPECT_FALSE(inspection->currentLiveLaunch);
  const auto reset = client.reset(testing::engineBinary(), target);
  ASSERT_TRUE(reset) << (std::holds_alternative<EngineCallError>(reset.error())
                             ? describe(std::get<EngineCallError>(reset.error()))
                             : std::get<ServerMemoryInspectionClientError>(reset.error()).message);
  EXPECT_EQ(reset->removedProfiles, 0);
  EXPECT_EQ(reset->remainingProfiles, 0);

  const auto missing = client.inspect((dir.path() / "no-engine").string(), target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<EngineCallError>(missing.error()));
}

}  // namespace
}  // namespace velmora::mac
