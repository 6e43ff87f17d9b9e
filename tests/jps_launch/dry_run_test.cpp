/*
 * Checks the text that dry_run returns and the values it writes back into the request it is given.
 * The fixture lays out a launch project with one Java source, and run() turns either outcome into
 * a string. The test then changes the server application's make setting or the scope between runs,
 * while the same request carries over from one run to the next.
 */
#include "jps_launch/dry_run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/launch_project.hpp"

namespace velmora::headless_jps::launch_plan {
namespace {

namespace fs = std::filesystem;

class HeadlessJpsDryRun : public ::testing::Test {
 protected:
  HeadlessJpsDryRun() {
    server("Make");
    fs::create_directories(project_.root / "modules/configuration/src/a");
    testing::write_file(project_.root / "modules/configuration/src/a/Main.java", "class Main {}");
    request_.project_root = project_.root;
    // The padding is deliberate: the application is still selected, so spaces around the name do
    // not matter.
    request_.application_name = " Server ";
    request_.ide_app_path = project_.ide.parent_path();
  }
  void server(std::string_view make) const { project_.server_application(make); }
  // Plan and error text come back through the same string, so callers tell them apart by the "Dry
  // run" prefix.
  std::string run(const ServerActivityCheck& server_activity = {}) {
    const auto text = dry_run(request_, server_activity);
    return text ? *text : text.error().text();
  }

  testing::LaunchProject project_;
  HeadlessJpsBuildRequest request_;
};

TEST_F(HeadlessJpsDryRun, DescribesTheBuildWithoutRunningIt) {
  // Both fields start out opposite to what the Make setting leads to, so the checks after the run
  // show that dry_run overwrites them.
  request_.scope = HeadlessJpsBuildScope::Project;
  request_.ignore_gosu_fail_on_error = true;
  const std::string tail =
      ". Provider capability not probed; live compiler ownership and resource admission not checked. No "
      "compiler/server/IDE launch, broker request, cache/output/tuning writes or measured RAM estimate.";
  const std::string head = fmt::format("using IC-{{}} with JDK 21.0.4 ({}) and an exact 2048 MiB BuildMain heap; ",
                                       (project_.jdk / "bin/java").string());
  const std::string make = run();
  EXPECT_TRUE(make.starts_with("Dry run: selected Application Make using IC-")) << make;
  EXPECT_TRUE(make.ends_with("; error checks enabled; Gosu test compilation enabled" + tail)) << make;
  EXPECT_NE(make.find(fmt::format(" with JDK 21.0.4 ({}) and an exact 2048 MiB BuildMain heap",
                                  (project_.jdk / "bin/java").string())),
            std::string::npos)
      << make << head;
  EXPECT_EQ(request_.scope, HeadlessJpsBuildScope::Application);
  EXPECT_FALSE(request_.ignore_gosu_fail_on_error);

  server("MakeIncludingOSGiNoErrorCheck");
  EXPECT_NE(run().find("; selected provider owns no-error-check semantics;"), std::string::npos);
  EXPECT_TRUE(request_.ignore_gosu_fail_on_error);

  // The previous run left the Gosu flag true. A rebuild must set it back to false even though the
  // make setting is unchanged.
  request_.scope = HeadlessJpsBuildScope::ProjectRebuild;
  const std::string rebuild = run([](const fs::path&) { return Result<bool>(false); });
  EXPECT_TRUE(rebuild.starts_with("Dry run: forced all-target rebuild using ")) << rebuild;
  EXPECT_FALSE(request_.ignore_gosu_fail_on_error);
  // A check that answers true stops the rebuild plan, where false let it through.
  EXPECT_FALSE(run([](const fs::path&) { return Result<bool>(true); }).starts_with("Dry run"));
}

}  // namespace
}  // namespace velmora::headless_jps::launch_plan
