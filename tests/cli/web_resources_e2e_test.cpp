// `run-project-web-resources` on the built engine: the dry run, a completed, a failed and a
// cancelled run of the fixture project's fake gwb with the Debian JDK, each exit status 0 with
// one pretty report, and no wrapper snapshot left in the temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>

#include "cli/engine_run.hpp"
#include "support/temp_dir.hpp"
#include "support/web_resources_project.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Runs the web resources command of the built engine on a fixture project and checks the JSON
// report it prints. Each test gets its own project, home, temporary directory and marker directory
// below one TempDir. A test first adjusts the fixture, for example to exit with a status or sleep,
// then calls run and passes the result to report, which insists on exit status 0 and an empty
// stderr even when the reported status is a failure. Since TMPDIR points into the fixture,
// expect_nothing_left can look for leftovers there without seeing those of other processes.
class WebResourcesEngine : public ::testing::Test {
 protected:
  TempDir tmp;
  WebResourcesProject project{tmp / "project"};
  fs::path private_tmp = tmp / "tmp";
  fs::path markers = tmp / "markers";

  void SetUp() override {
    fs::create_directories(private_tmp);
    ::chmod(private_tmp.c_str(), 0700);
    // The marker directory is private to the owner. The refusal test shows that a cancel file
    // below a 0750 directory is turned down.
    fs::create_directories(markers);
    ::chmod(markers.c_str(), 0700);
    fs::create_directories(tmp / "home");
  }

  // Appends the extra options after the fixed ones and blocks until the engine ends, which is why
  // the cancel test calls it from a thread.
  EngineRun run(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"run-project-web-resources", "--project-root", project.root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_engine(args, {.env = {{"HOME", (tmp / "home").string()}, {"TMPDIR", private_tmp.string()}}});
  }

  // Outcomes such as failed or cancelled are told in the JSON, not by the exit status. The ordered
  // type keeps the keys as printed, so a dump can check their order too.
  static nlohmann::ordered_json report(const EngineRun& result) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return nlohmann::ordered_json::parse(result.out);
  }

  // Looks for both the hidden and the plain name prefix. Other entries in the directory are
  // ignored.
  void expect_nothing_left() const {
    for (const auto& entry : fs::directory_iterator(private_tmp)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".velmora-web-resources-")) << entry.path();
      EXPECT_FALSE(entry.path().filename().string().starts_with("velmora-web-resources-")) << entry.path();
    }
  }
};

TEST_F(WebResourcesEngine, DryRunDescribesTheBoundRunPrivateHome) {
  const auto result = run({"--dry-run"});
  const auto json = report(result);
  // An opening brace, a newline and two spaces show that the report is indented, which the
  // comparison of compact dumps below can't tell.
  EXPECT_EQ(result.out.substr(0, 4), "{\n  ");
  EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"status", "dry_run"},
                                                 {"process_family_settled", true},
                                                 {"project_root", project.root.string()},
                                                 {"stdout",
                                                  "gwb webResources -Dgw.webapp.dir=idea/webapp -Pprod=true\nUses the "
                                                  "configured Project SDK and Node/npm with an owned single-use "
                                                  "Gradle worker.\n"},
                                                 {"stderr", ""}})
                             .dump());
  expect_nothing_left();
}

TEST_F(WebResourcesEngine, ARunCompletesWithTheProjectSdkAndNodeFirstOnPathRealJvm) {
  const auto json = report(run());
  ASSERT_EQ(json["status"], "completed") << json.dump(2);
  const std::string out = json["stdout"];
  EXPECT_NE(out.find("args: ./. webResources -Dgw.webapp.dir=idea/webapp -Pprod=true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd: " + project.root.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("JAVA_HOME=") + std::string(kDebianJdk17) + "\n"), std::string::npos) << out;
  // The match starts at PATH= and ends with the colon, so the project's runtime has to be the
  // first entry, not just one of them.
  EXPECT_NE(out.find("PATH=" + (project.runtime / "bin").string() + ":"), std::string::npos) << out;
  EXPECT_NE(out.find("openjdk version \"17"), std::string::npos) << out;
  EXPECT_NE(out.find("node v18.17.1\n"), std::string::npos) << out;
  // The path is made canonical because the temporary directory may be reached through a link. The
  // registry lies under the velmora-web-resources- prefix, so expect_nothing_left also checks that
  // it is removed.
  EXPECT_NE(out.find("GRADLE_OPTS=-Dorg.gradle.daemon=false '-Dorg.gradle.daemon.registry.base=" +
                     fs::canonical(private_tmp).string() + "/velmora-web-resources-"),
            std::string::npos)
      << out;
  expect_nothing_left();
}

TEST_F(WebResourcesEngine, AnExitStatusWithoutStderrFailsWithTheStatusTextRealJvm) {
  // The wrapper writes nothing to stderr here, so the report fills that field with a text built
  // from the status.
  project.exit_with(3);
  const auto json = report(run());
  EXPECT_EQ(json["status"], "failed");
  EXPECT_EQ(json["stderr"], "Web Resources exited with status 3");
  // A process ended by a signal has no exit code of its own, and the report gives -1 in its place.
  project.kill_itself();
  const auto killed = report(run());
  EXPECT_EQ(killed["status"], "failed");
  EXPECT_EQ(killed["stderr"], "Web Resources exited with status -1");
  expect_nothing_left();
}

TEST_F(WebResourcesEngine, TheMarkerCancelsARunningChildRealJvm) {
  project.sleep_for(30);
  // An ignored interrupt and a grandchild make this the hard case: cancelling has to work without
  // the wrapper's cooperation.
  project.ignore_interrupt();
  project.fork_grandchild();
  const auto marker = markers / "cancel";
  EngineRun result;
  // The thread writes result, so it may be read only after the join below.
  std::thread engine([&] { result = run({"--cancel-file", marker.string()}); });
  // The wrapper has printed its environment once it leaves its start mark.
  const auto started = std::chrono::steady_clock::now();
  // Waiting for the start mark ensures that a running child is cancelled and its first output
  // exists. After 30 seconds the loop gives up and the test goes on to write the marker.
  while (!fs::exists(project.root / ".gwb-started") && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  write_file(marker, "cancel\n", 0600);
  engine.join();
  const auto json = report(result);
  EXPECT_EQ(json["status"], "cancelled") << json.dump(2);
  // What the wrapper printed before the cancel is kept in the report.
  EXPECT_NE(std::string(json["stdout"]).find("args: ./. webResources"), std::string::npos);
  expect_nothing_left();
}

TEST_F(WebResourcesEngine, RefusalsAreFailedReportsPrivateHome) {
  // Group access on the marker's directory is the point here: the run is refused, yet still as a
  // report with exit status 0.
  fs::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0750);
  auto json = report(run({"--cancel-file", (tmp / "open/cancel").string()}));
  EXPECT_EQ(json["status"], "failed");
  EXPECT_EQ(json["project_root"], project.root.string());

  // Without this file the project has no configured SDK. Even a dry run fails then, rather than
  // falling back to a Java found on the host.
  fs::remove(project.root / ".idea/misc.xml");
  json = report(run({"--dry-run"}));
  EXPECT_EQ(json["status"], "failed");
  EXPECT_EQ(json["stderr"], "Web Resources requires a configured IntelliJ Project SDK for `" + project.root.string() +
                                "`; refusing to use ambient Java");
}

}  // namespace
}  // namespace velmora::testing
