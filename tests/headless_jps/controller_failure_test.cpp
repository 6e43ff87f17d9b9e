/*
 * Decodes the failure line of the JPS controller, first from hand-made lines and then from a real
 * controller process. The second test writes the embedded controller source to a temporary
 * directory, compiles it there with the host's javac and runs the class with the host's java. Both
 * programs go through run_bounded_controller_javac, which returns their exit status and captured
 * output.
 */
#include "headless_jps/controller_failure.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "headless_jps/bounded_javac.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsControllerFailure, FailureLinesDecodeOrAreRefused) {
  EXPECT_EQ(decode_controller_failure("VLJPS\tFAILURE\t" + text::base64url_encode(std::string_view("no session"))),
            "no session");
  // A line of another kind gives an empty string, which sets it apart from a failure line that
  // cannot be decoded.
  EXPECT_EQ(decode_controller_failure("VLJPS\tREADY\tx"), "");
  // One payload carries padding and another the characters +/, which the URL-safe alphabet lacks.
  // Each gives the same fixed message instead of partly decoded text.
  for (const std::string bad : {"VLJPS\tFAILURE\tbm8=", "VLJPS\tFAILURE\t+/", "VLJPS\tFAILURE\t_w"}) {
    EXPECT_EQ(decode_controller_failure(bad), "JPS controller reported an undecodable failure") << bad;
  }
}

TEST(HeadlessJpsControllerRealJvm, TheStandInControllerReportsOneFailureAndExitsWithOne) {
  testing::TempDir dir;
  testing::write_file(dir / "VelmoraJpsController.java", controller_source(), 0600);
  EXPECT_EQ(testing::read_file(dir / "VelmoraJpsController.java"),
            testing::read_file(fs::path(VELMORA_RESOURCE_DIR) / "headless_jps/VelmoraJpsController.java"));
  // The controller compiles against the builder's class path, as the controller cache does.
  std::string classpath;
  for (const fs::path& entry :
       testing::fake_ide_builder_libraries(fs::path(VELMORA_FAKE_IDE_DIR) / "FakeIdea.app/Contents")) {
    // No colon goes before the first entry, because Java reads an empty class path entry as the
    // current directory.
    classpath += (classpath.empty() ? "" : ":") + entry.string();
  }
  platform::SpawnRequest javac;
  javac.program = "/usr/bin/javac";
  javac.argv = {"javac",   "-J-Xms32m", "-J-Xmx256m",        "-classpath",
                classpath, "-d",        dir.path().string(), (dir / "VelmoraJpsController.java").string()};
  javac.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  const BoundedJavacRun compiled = run_bounded_controller_javac(javac);
  ASSERT_TRUE(compiled) << compiled.error().error;
  ASSERT_EQ(compiled->exit_status, 0) << compiled->stderr_text;

  // Copied for its environment; the program and arguments are replaced.
  platform::SpawnRequest java = javac;
  java.program = "/usr/bin/java";
  java.argv = {"java", "-classpath", dir.path().string(), "VelmoraJpsController"};
  const BoundedJavacRun ran = run_bounded_controller_javac(java);
  ASSERT_TRUE(ran) << ran.error().error;
  // The status is in wait form, where an exit code of 1 is usually stored as 256, so it has to be
  // unpacked before the comparison.
  EXPECT_EQ(WEXITSTATUS(ran->exit_status), 1);
  std::string line = ran->stdout_text;
  ASSERT_TRUE(line.ends_with("\n"));
  // The decoder takes the line without its newline.
  line.pop_back();
  EXPECT_EQ(decode_controller_failure(line), "the standalone JPS build controller is not built in this engine");
}

}  // namespace
}  // namespace velmora::headless_jps
