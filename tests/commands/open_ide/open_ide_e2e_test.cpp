// `open-ide` end to end: the built engine on a project with the test's own `gwb` wrapper and a
// Studio application bundle. The tests are named RealJvm so each runs in namespaces of its own:
// the operation lease and the broker state live under the account database's home, which the
// test main replaces with a private tmpfs. The Studio Gradle bridge's tests install the bridge into
// an overlay over /etc in a mount namespace of the test's own; one of them runs the flow in-process
// to change what the check right before the spawn must refuse.

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/open_ide/open_ide.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/path_ownership.hpp"
#include "lightweight_ide/inspection_fixture.hpp"
#include "platform/account.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/spawn.hpp"
#include "process/bounded_run_sync.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/real_jvm.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "text/base64url.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Input for the log category checks: one entry for BuildManager at DEBUG and one user entry at
// TRACE. It has to stay in step with kRenderedCategories, which is this text without the first
// entry.
const std::string kUserCategories =
    "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":"
    "\"com.intellij.compiler.server.BuildManager\",\"level\":\"DEBUG\"},{\"category\":\"com.example.Mine\","
    "\"level\":\"TRACE\"}]}]]></component>\n</application>\n";
// Expected bytes after preparation. The comparison catches both a leftover BuildManager entry and
// a lost user category.
const std::string kRenderedCategories =
    "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":"
    "\"com.example.Mine\",\"level\":\"TRACE\"}]}]]></component>\n</application>\n";
// The value corretto-11 differs from the SDK name jdk17, so preparing the Gradle JVM has something
// to change. The launch test searches for this exact token to build its expected file, so it must
// stay in the text.
const std::string kGradleSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project version=\"4\">\n  <component name=\"GradleSettings\">\n"
    "    <option name=\"linkedExternalProjectsSettings\">\n      <GradleProjectSettings>\n"
    "        <option name=\"externalProjectPath\" value=\"$PROJECT_DIR$\" />\n"
    "        <option name=\"gradleJvm\" value=\"corretto-11\" />\n      </GradleProjectSettings>\n"
    "    </option>\n  </component>\n</project>\n";

// Builds a ZIP in memory with a single class entry. Its data is one letter and not bytecode, so
// the JAR can be inspected but the class could not be loaded.
std::string bootstrap_jar() {
  testing::ZipSpec spec;
  testing::ZipEntrySpec entry;
  entry.name = "com/zedorizid/studio/bootstrap/StudioBootstrap.class";
  entry.data = "x";
  spec.entries.push_back(entry);
  return testing::build_zip(spec);
}

// The status stays at -1 when no output could be collected, so a caller's comparison with 0 or 1
// fails too.
struct EngineRun {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// A project with its Studio wrapper, JDK table, Gradle settings, log categories and bootstrap JAR,
// and the Studio application it opens with.
struct OpenIdeProject {
  // The paths are built from each other in declaration order, so dir must stay first. Making base
  // canonical keeps symlinks in the temporary directory out of paths that are compared with the
  // engine's output.
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "project";
  fs::path app = base / "Applications/Zedorizid Studio.app";
  fs::path record = base / "gwb-record";
  fs::path child_pid = base / "gwb-child-pid";

  // Writes a complete project, so a test removes or alters one piece to reach its case. The mode
  // decides how the wrapper is launched: with 0755 it is the program itself, with 0644 the command
  // starts with /bin/sh.
  explicit OpenIdeProject(unsigned wrapper_mode = 0755) {
    testing::write_file_creating_parents(root / "modules/configuration/product.properties",
                                         "product.name=PolicyCenter\n");
    // The mode is set after the copy because copy_file carries over the permissions of the source.
    // The script is steered by the FAKE_GWB_ variables that run() passes.
    fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_studio_gwb.sh", root / "gwb");
    ::chmod((root / "gwb").c_str(), wrapper_mode);
    // This file and the JDK table below form one lookup: misc.xml names the SDK jdk17 and the
    // table maps that name to a home path. Without misc.xml the table entry remains, but nothing
    // selects it.
    testing::write_file_creating_parents(
        root / ".idea/misc.xml",
        "<project version=\"4\"><component name=\"ProjectRootManager\" version=\"2\" project-jdk-name=\"jdk17\" "
        "project-jdk-type=\"JavaSDK\"/></project>\n");
    testing::write_file_creating_parents(
        root / ".idea/options/jdk.table.xml",
        "<application><component name=\"ProjectJdkTable\"><jdk version=\"2\"><name value=\"jdk17\"/><type "
        "value=\"JavaSDK\"/><homePath value=\"" +
            testing::kJdk17Home.string() + "\"/></jdk></component></application>\n");
    testing::write_file_creating_parents(root / ".idea/gradle.xml", kGradleSettings);
    testing::write_file_creating_parents(root / ".idea/settings/config/options/log-categories.xml", kUserCategories);
    // The Git LFS case overwrites this same file with a pointer text and expects a refusal that
    // names this path.
    testing::write_file_creating_parents(root / "studio/plugins/ij-studio/lib/studio-bootstrap.jar", bootstrap_jar());
    testing::write_file_creating_parents(app / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
    testing::write_file_creating_parents(app / "Contents/MacOS/idea", "#!/bin/sh\n", 0755);
    testing::write_file_creating_parents(app / "Contents/Resources/product-info.json",
                                         R"({"version":"2024.1","productCode":"IC","buildNumber":"241.15989.150"})");
  }

  // Runs the built engine as a child process on this project and collects status, output and
  // duration. The mode and the record paths reach the wrapper through the environment. A test's
  // arguments follow the fixed ones, so it lists only what it adds.
  EngineRun run(std::vector<std::string> arguments, const std::string& mode = "exit0",
                const std::vector<std::string>& extra_environment = {}) const {
    platform::SpawnRequest request;
    request.program = velmora::testing::engine_path().string();
    // By convention argv starts with the program itself, so the subcommand is the second element.
    request.argv = {request.program, "open-ide", "--project-root", root.string(), "--ide-app-path", app.string()};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.env = platform::current_environment();
    request.env.push_back("FAKE_GWB_MODE=" + mode);
    request.env.push_back("FAKE_GWB_RECORD=" + record.string());
    request.env.push_back("FAKE_GWB_CHILD_PID=" + child_pid.string());
    request.env.insert(request.env.end(), extra_environment.begin(), extra_environment.end());
    const auto started = std::chrono::steady_clock::now();
    auto output = process::run_std_command_bounded(std::move(request), "Velmora", 1 << 20);
    EngineRun run;
    // Covers the whole engine process from its start, so a limit on it has to leave room for a
    // slow machine.
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!output) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and the default run returned. Callers that assert on the status then stop.
      ADD_FAILURE() << output.error().text();
      return run;
    }
    run.status = output->status;
    run.out = output->stdout_text;
    run.err = output->stderr_text;
    return run;
  }

  // Every file below the project with its bytes.
  std::map<std::string, std::string> files() const {
    // Keys are relative to the root, so two snapshots of one project can be compared directly.
    // Only regular files enter the map: a new empty directory or a changed mode does not show in
    // the comparison.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        out[entry.path().lexically_relative(root).string()] = testing::read_file(entry.path());
    }
    return out;
  }
};

// Keeps the order of the report, so tests can compare a whole sequence or look at the first code.
// A report without a diagnostics key gives an empty list.
std::vector<std::string> diagnostic_codes(const json& report) {
  std::vector<std::string> codes;
  for (const auto& diagnostic : report.value("diagnostics", json::array())) codes.push_back(diagnostic["code"]);
  return codes;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The dry run describes a launch without making it. Equal snapshots prove that no file below the
// project changed, and the absent record proves that the wrapper did not start.
TEST(OpenIdeRealJvm, TheDryRunReportsThePlanAndChangesNothing) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  // With mode 0644 the wrapper cannot be executed directly, which is why the expected command
  // starts with /bin/sh and carries the gwb path as an argument.
  const OpenIdeProject project(0644);
  const auto before = project.files();
  const auto run = project.run({"--dry-run", "--pretty"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_EQ(report["schema_version"], "open_ide.v1");
  EXPECT_EQ(report["dry_run"], true);
  EXPECT_EQ(report["launched"], false);
  EXPECT_EQ(report["command"], json::array({"/bin/sh", (project.root / "gwb").string(), "--no-daemon", "studio"}));
  const std::string jdk = testing::kJdk17Home.string();
  // IDEA_HOME is the application bundle plus Contents, and the four Java variables share the home
  // that the JDK table gives for jdk17. Since the whole object is compared, an additional variable
  // fails the test too.
  EXPECT_EQ(report["environment"], json({{"IDEA_HOME", (project.app / "Contents").string()},
                                         {"JAVA17_AMD64_HOME", jdk},
                                         {"JAVA17_HOME", jdk},
                                         {"JAVA_HOME", jdk},
                                         {"PROJECT_JAVA_HOME", jdk}}));
  EXPECT_EQ(report["runtime_source"], "project_sdk_jdk_table");
  EXPECT_EQ(report["runtime_requested_name"], "jdk17");
  EXPECT_EQ(report["message"], "IDE launch dry-run prepared");
  const auto codes = diagnostic_codes(report);
  // The complete list is compared in order. The codes say "prepared" although the snapshot shows
  // no write, so a code alone does not tell that a file was changed.
  EXPECT_EQ(codes, (std::vector<std::string>{"project_studio_properties_prepared",
                                             "project_debug_log_settings_prepared", "project_gradle_jvm_prepared"}));
  EXPECT_EQ(project.files(), before);
  EXPECT_FALSE(fs::exists(project.record));
}

// Without an SDK name to look up, the dry run still answers and leaves the Java values out, while
// the real run ends with status 1 before the wrapper starts.
TEST(OpenIdeRealJvm, WithoutJavaEvidenceOnlyTheDryRunGoesOn) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  fs::remove(project.root / ".idea/misc.xml");
  const auto dry = project.run({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const auto report = json::parse(dry.out);
  EXPECT_EQ(report["environment"], json({{"IDEA_HOME", (project.app / "Contents").string()}}));
  // The keys must be absent, not null or empty, so a reader can test for their presence.
  for (const char* key : {"java_home", "runtime_source", "runtime_requested_name"}) EXPECT_FALSE(report.contains(key));
  const auto run = project.run({});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "could not determine the required Java runtime from the selected Application, IntelliJ Project SDK, or "
            "bounded Studio profile metadata\n");
  EXPECT_FALSE(fs::exists(project.record));
}

// Follows one launch through to the end: what the wrapper received, what is left on disk, and
// whether a process started by the wrapper survives the engine.
TEST(OpenIdeRealJvm, ARealRunStartsTheWrapperAndLeavesTheFilesAsRendered) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  // In this mode the wrapper leaves a child running and writes its PID to child_pid. The engine
  // must not wait for that child, which is what the limit of five seconds below checks.
  const auto run = project.run({}, "detach");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_EQ(report["launched"], true);
  EXPECT_EQ(report["message"], "IDE launch requested");
  const auto codes = diagnostic_codes(report);
  // Position counts here: the stop of the headless JPS is reported ahead of the preparation steps.
  EXPECT_EQ(codes.front(), "headless_jps_stopped_before_visible_studio");
  EXPECT_TRUE(contains(codes, "project_gradle_jvm_prepared")) << run.out;
  EXPECT_LT(run.took, 5s);

  const std::string jdk = testing::kJdk17Home.string();
  // The record is the wrapper's own view of its arguments, working directory and Java variables,
  // one per line in a fixed order. The first arg line is the path it was started with.
  EXPECT_EQ(testing::read_file(project.record),
            "arg=" + (project.root / "gwb").string() + "\narg=--no-daemon\narg=studio\ncwd=" + project.root.string() +
                "\nIDEA_HOME=" + (project.app / "Contents").string() + "\nJAVA_HOME=" + jdk +
                "\nPROJECT_JAVA_HOME=" + jdk + "\nJAVA17_HOME=" + jdk + "\nJAVA17_AMD64_HOME=" + jdk + "\n");
  const fs::path settings = project.root / ".idea/settings";
  // Both IDE directories lie inside the project's .idea/settings. The blank line between the two
  // properties belongs to the expected bytes.
  EXPECT_EQ(testing::read_file(settings / "idea.properties"),
            "idea.config.path=" + (settings / "config").string() +
                "\n\nidea.system.path=" + (settings / "system").string() + "\n");
  EXPECT_NE(testing::read_file(settings / "config/options/trusted-paths.xml")
                .find("<entry key=\"" + project.root.string() + "\" value=\"true\" />"),
            std::string::npos);
  EXPECT_EQ(testing::read_file(settings / "config/options/log-categories.xml"), kRenderedCategories);
  std::string gradle = kGradleSettings;
  // The 11 is the length of corretto-11. Only this value may differ, so the rest of the file,
  // white space included, has to come back byte for byte.
  gradle.replace(gradle.find("corretto-11"), 11, "jdk17");
  EXPECT_EQ(testing::read_file(project.root / ".idea/gradle.xml"), gradle);

  // The wrapper's child outlives the engine and still writes to the wrapper's (unlinked) output.
  const pid_t child = std::stoi(testing::read_file(project.child_pid));
  // Gives a child that depended on the engine time to die before it is probed; without the pause
  // the check could pass too early.
  std::this_thread::sleep_for(500ms);
  // Signal 0 delivers nothing and only tells whether the process can still be signalled.
  EXPECT_EQ(::kill(child, 0), 0);
  std::error_code ec;
  // Linux marks the descriptor link of an unlinked open file with "(deleted)". Finding it shows
  // that the child's standard output is still open while its name is gone from the disk.
  const auto out = fs::read_symlink("/proc/" + std::to_string(child) + "/fd/1", ec);
  EXPECT_NE(out.string().find("(deleted)"), std::string::npos) << out;
  ::kill(child, SIGKILL);
}

// The wrapper changes settings after the engine has prepared them, and the engine has to apply
// them again. The diagnostics show that the repair ran, and the file contents show that it reached
// the prepared state.
TEST(OpenIdeRealJvm, SettingsTheWrapperRewritesArePutBack) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  const auto run = project.run({"--power-save-mode", "on"}, "rewrite");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto codes = diagnostic_codes(json::parse(run.out));
  EXPECT_TRUE(contains(codes, "project_debug_log_settings_reapplied_after_studio_generation")) << run.out;
  EXPECT_TRUE(contains(codes, "project_power_save_mode_prepared")) << run.out;
  const fs::path options = project.root / ".idea/settings/config/options";
  EXPECT_EQ(testing::read_file(options / "log-categories.xml"), kRenderedCategories);
  // The JSON sits inside CDATA and its exact layout is compared. The value is the string "true",
  // not a JSON boolean.
  EXPECT_EQ(testing::read_file(options / "other.xml"),
            "<application>\n  <component name=\"PropertyService\"><![CDATA[{\n  \"keyToString\": {\n"
            "    \"power.save.mode\": \"true\"\n  },\n  \"keyToStringList\": {}\n}]]></component>\n</application>\n");
}

// A wrapper that rewrites the settings while a pass reads and replaces them: that pass's write is
// undone by the next one, never a failure of the run.
TEST(OpenIdeRealJvm, RewritesDuringAPassAreUndoneByTheNext) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  // Only the end state is checked, since how often the wrapper's writes meet a pass is a matter of
  // timing.
  const auto run = project.run({"--power-save-mode", "on"}, "rewrite-busy");
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path options = project.root / ".idea/settings/config/options";
  EXPECT_EQ(testing::read_file(options / "log-categories.xml"), kRenderedCategories);
  EXPECT_NE(testing::read_file(options / "other.xml").find("\"power.save.mode\": \"true\""), std::string::npos);
}

// The wrapper's status 3 appears in the text only. The engine itself exits with 1, prints no
// report on standard output, and hands on what the wrapper wrote to standard error.
TEST(OpenIdeRealJvm, AFailingWrapperFailsTheRunWithItsOutput) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  const auto run = project.run({}, "exit3");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Studio launcher exited with status 3\n\nStudio launcher stderr:\nstudio task failed: cannot generate the "
            "project\n");
}

// The same four things must hold in each case: status 1, the exact message, unchanged project
// files and a wrapper that never ran.
TEST(OpenIdeRealJvm, RefusalsBeforeAnyFileIsWritten) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  // damage breaks a freshly written project in one way, and message gives the complete standard
  // error, final newline included.
  struct Case {
    const char* name;
    std::function<void(const OpenIdeProject&)> damage;
    std::function<std::string(const OpenIdeProject&)> message;
  };
  const std::vector<Case> cases = {
      {"missing wrapper", [](const OpenIdeProject& p) { fs::remove(p.root / "gwb"); },
       [](const OpenIdeProject&) {
         return std::string(
             "project has no project-local gwb/gwb.sh Studio wrapper; refusing to open IntelliJ project directly\n");
       }},
      {"Git LFS pointer",
       [](const OpenIdeProject& p) {
         // This is the kind of text Git LFS leaves in a checkout when the real content was not
         // fetched.
         testing::write_file(p.root / "studio/plugins/ij-studio/lib/studio-bootstrap.jar",
                             "version https://git-lfs.github.com/spec/v1\noid sha256:0123\nsize 1024\n");
       },
       [](const OpenIdeProject&) {
         return std::string(
             "Studio runtime is incomplete: `studio/plugins/ij-studio/lib/studio-bootstrap.jar` is an unhydrated Git "
             "LFS pointer; restore this project's Git LFS files and retry Open IDE\n");
       }},
      {"no runtime capability", [](const OpenIdeProject&) {},
       [](const OpenIdeProject&) {
         // Nothing is damaged in this case: the plain project simply has no pc-*.jar, and turning
         // the switch on needs one. The next test shows that "off" goes through without it.
         return std::string(
             "cannot enable the legacy ProductModel verification switch without a property-gated Fast Server Mode "
             "capability: No canonical PolicyCenter runtime pc-*.jar was found; Fast Server Mode is unavailable.\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenIdeProject project;
    c.damage(project);
    // Taken after the damage, so the comparison covers only what the engine does.
    const auto before = project.files();
    // The arguments depend on the case's name. Renaming "no runtime capability" would run it
    // without its option, and the expected refusal would not come.
    const auto run = project.run(std::string(c.name) == "no runtime capability"
                                     ? std::vector<std::string>{"--skip-productmodel-verification", "on"}
                                     : std::vector<std::string>{});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message(project));
    EXPECT_EQ(project.files(), before);
    EXPECT_FALSE(fs::exists(project.record));
  }
}

// Switching the skip off rewrites a VM parameter in the chosen Application. The dry run must
// report this without touching the file, and the real run on the same project then makes the
// change.
TEST(OpenIdeRealJvm, TheProductModelSwitchIsPreparedInTheApplication) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  const fs::path server = project.root / ".idea/runConfigurations/Server.xml";
  // Starts with the skip switched on, next to an unrelated -Xmx4g that has to survive the edit.
  const std::string original =
      "<component name=\"ProjectRunConfigurationManager\">\n  <configuration name=\"Server\" type=\"Application\" "
      "factoryName=\"Application\">\n    <option name=\"MAIN_CLASS_NAME\" value=\"com.zedorizid.Server\" />\n"
      "    <option name=\"VM_PARAMETERS\" value=\"-Xmx4g -Dgw.pm.skipvalidation=true\" />\n  </configuration>\n"
      "</component>\n";
  testing::write_file_creating_parents(server, original);
  const auto before = project.files();
  const auto dry =
      project.run({"--dry-run", "--application-name", "Server", "--skip-productmodel-verification", "off"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  auto report = json::parse(dry.out);
  // With no runtime JAR, "off" still succeeds: the status tells that the JAR side stayed as it
  // was, while a separate diagnostic covers the VM parameters.
  EXPECT_EQ(report["skip_productmodel_verification"]["status"], "unchanged_no_jar");
  auto codes = diagnostic_codes(report);
  EXPECT_TRUE(contains(codes, "productmodel_verification_skip_vm_parameters_prepared")) << dry.out;
  EXPECT_TRUE(contains(codes, "productmodel_verification_skip_unchanged_no_jar")) << dry.out;
  EXPECT_EQ(project.files(), before);

  const auto run = project.run({"--application-name", "Server", "--skip-productmodel-verification", "off"}, "detach");
  ASSERT_EQ(run.status, 0) << run.err;
  report = json::parse(run.out);
  EXPECT_EQ(report["skip_productmodel_verification"]["dry_run"], false);
  std::string expected = original;
  // The token skipvalidation=true is 19 characters long, so all of it is swapped. The comparison
  // below then allows no other difference in the file.
  expected.replace(expected.find("skipvalidation=true"), 19, "skipvalidation=false");
  EXPECT_EQ(testing::read_file(server), expected);
}

// A recorded Build that cannot be shown to be settled stops the launch, with the project files
// untouched and the wrapper not started.
TEST(OpenIdeRealJvm, AnUnsettledBrokerIsRefused) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  // A fence that records a Build whose broker still runs but can no longer be reached.
  testing::ScopedChild broker({"sleep", "30"});
  // The fence names a broker, a controller and a builder, so there are three live processes. Their
  // 30 seconds must outlast the engine run, or the recorded processes would be gone when it looks.
  testing::ScopedChild controller({"sleep", "30"});
  testing::ScopedChild builder({"sleep", "30"});
  // The fence is stored at the path derived from the project root, so the engine finds it without
  // being told.
  const auto paths = headless_jps::broker_paths(project.root);
  ASSERT_TRUE(paths) << paths.error().text();
  // Pairs the PID with the process's instance ID, because a PID alone can be used again by another
  // process. If no instance ID can be read, the string is empty.
  const auto identity = [](pid_t pid) {
    return headless_jps::DurableProcessIdentity{static_cast<std::uint32_t>(pid),
                                                platform::current_process_instance_id(pid).value_or("")};
  };
  // Created ahead of the ownership capture below, whose result is dereferenced at once and so
  // needs a directory that is there.
  fs::create_directories(project.root / ".idea/settings/system/compile-server");
  // Starts from a ready-made stopping fence and overrides what turns it into a running Build: the
  // phase, the three identities, the attempted request, the socket and the compile-server root.
  auto fence = testing::stopping_broker_fence(project.root);
  fence.phase = headless_jps::DurableBrokerPhase::Building;
  fence.broker = identity(broker.pid());
  fence.controller = identity(controller.pid());
  fence.builder = identity(builder.pid());
  testing::record_attempted_request(fence);
  fence.broker_socket = {paths->socket_path, 1, 2};
  fence.compile_server = *headless_jps::capture_durable_path_ownership(
      project.root, project.root / ".idea/settings/system/compile-server", "JPS compile-server root", true);
  const auto persisted = headless_jps::persist_durable_broker_fence(paths->fence_path, fence, std::nullopt);
  ASSERT_TRUE(persisted) << persisted.error().text();
  // Taken once the fence and the compile-server directory are in place, so that setup is not
  // mistaken for a change made by the engine.
  const auto before = project.files();
  const auto run = project.run({});
  EXPECT_EQ(run.status, 1);
  // Only the beginning of the message is fixed; the specific reason follows the colon.
  EXPECT_TRUE(run.err.starts_with("refusing to open Studio for `" + project.root.string() +
                                  "` because the standalone JPS broker did not prove complete settlement: "))
      << run.err;
  EXPECT_EQ(project.files(), before);
  EXPECT_FALSE(fs::exists(project.record));
}

// An IDE that is not there is an answer and not an error: status 0, nothing launched and a single
// diagnostic. Adding --dry-run changes none of the checked fields.
TEST(OpenIdeRealJvm, FocusOnlyWithoutAStudioAnswersUnavailable) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const OpenIdeProject project;
  const auto before = project.files();
  for (const auto& arguments : {std::vector<std::string>{"--focus-existing-only"},
                                std::vector<std::string>{"--focus-existing-only", "--dry-run"}}) {
    const auto run = project.run(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = json::parse(run.out);
    EXPECT_EQ(report["launched"], false);
    EXPECT_EQ(report["launch_kind"], "existing_ide_unavailable");
    EXPECT_EQ(report["message"], "Existing IDE is not running for this project");
    EXPECT_EQ(diagnostic_codes(report), std::vector<std::string>{"existing_ide_unavailable"});
  }
  EXPECT_EQ(project.files(), before);
  EXPECT_FALSE(fs::exists(project.record));
}

// Keeps report order and duplicates, so comparing the result with a list also proves that no
// further code with this prefix was reported.
std::vector<std::string> codes_starting(const json& report, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& code : diagnostic_codes(report)) {
    if (code.starts_with(prefix)) out.push_back(code);
  }
  return out;
}

// Returns the first entry with this code, or nullptr when there is none. The pointer leads into
// report, which has to outlive it. report must contain a diagnostics key, because a lookup on a
// const json cannot add one.
const json* diagnostic(const json& report, std::string_view code) {
  for (const auto& entry : report["diagnostics"]) {
    if (entry["code"] == code) return &entry;
  }
  return nullptr;
}

// The script's place after an install. It lies under /etc, so a test calls private_etc before it
// installs the script or changes its mode.
const std::string kStudioBridge = "/etc/velmora/gradle/velmora-studio-init-v1.gradle";

// The Studio Gradle bridge's trusted location made private to this test's process: a mount
// namespace of its own with an overlay over /etc whose writes land in a tmpfs, so the machine's
// /etc is never written. Empty, or what could not be made.
std::string private_etc() {
  // A new namespace alone is not enough: if / is still shared, mounts made here would spread to
  // the parent namespace. Marking the whole tree as slave stops that direction, so it has to
  // happen before the mounts below.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return fmt::format("no mount namespace: {}", std::strerror(errno));
  }
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real directory name afterwards.
  std::string layer = (fs::temp_directory_path() / "velmora-etc-XXXXXX").string();
  // An overlay needs upper and work on one filesystem, which the single tmpfs provides. The chmod
  // undoes the umask, since the mode of upper becomes the mode seen on /etc. The chain stops at
  // the first failure, so errno still belongs to that call.
  if (::mkdtemp(layer.data()) == nullptr || ::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
      ::mkdir((layer + "/upper").c_str(), 0755) != 0 || ::chmod((layer + "/upper").c_str(), 0755) != 0 ||
      ::mkdir((layer + "/work").c_str(), 0755) != 0) {
    return fmt::format("no overlay layer: {}", std::strerror(errno));
  }
  // The real /etc stays as the lower layer, so its existing files remain readable while changes go
  // to upper.
  const std::string options = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  // There is no unmount: the overlay lasts as long as the namespace, and engine processes started
  // from the test inherit the same view.
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return fmt::format("no overlay over /etc: {}", std::strerror(errno));
  }
  return "";
}

// The engine's own `install-gradle-bootstrap`, as root; empty, or how it failed.
std::string install_gradle_bootstrap() {
  // The child inherits the mount namespace, so the install lands in the private /etc if
  // private_etc was called before.
  platform::SpawnRequest request;
  request.program = velmora::testing::engine_path().string();
  request.argv = {request.program, "install-gradle-bootstrap"};
  request.env = platform::current_environment();
  auto output = process::run_std_command_bounded(std::move(request), "Velmora", 1 << 20);
  if (!output) return output.error().text();
  if (output->status != 0) return output->stderr_text;
  return "";
}

// For a run with the Lightweight IDE on: the Studio bridge installed in this test's private /etc.
std::string trust_studio_bridge() {
  // The order is essential: an install without the overlay would write to the machine's real /etc,
  // so a failed setup returns before it.
  if (auto failed = private_etc(); !failed.empty()) return failed;
  return install_gradle_bootstrap();
}

// The project directory the Lightweight IDE's inspection layer works in.
void add_inspection_profiles(const OpenIdeProject& project) {
  // The mode's inspection layer builds on this file. The test of a failing step leaves this call
  // out to get its result.
  testing::write_file_creating_parents(project.root / ".idea/inspectionProfiles/Project_Default.xml",
                                       lightweight_ide::testing::kUserInspectionProfile);
}

// Turns the mode on in a project with no earlier owner and follows it from the plan to the launch.
// Both reports must name the project's own .idea/settings/config.
TEST(OpenIdeRealJvm, LightweightIdeMovesOntoTheProjectLocalProfile) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  // Mounting over /etc and installing there need root, so other users get a skipped test and not a
  // failure.
  if (::geteuid() != 0) GTEST_SKIP() << "the Studio bridge's trusted location needs root";
  ASSERT_EQ(trust_studio_bridge(), "");
  const OpenIdeProject project;
  add_inspection_profiles(project);
  const std::string canonical = (project.root / ".idea/settings/config").string();
  const auto before = project.files();
  const auto dry = project.run({"--dry-run", "--lightweight-ide", "on"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const auto plan = json::parse(dry.out);
  EXPECT_EQ(codes_starting(plan, "lightweight_ide"),
            std::vector<std::string>{"lightweight_ide_canonical_launch_profile_planned"});
  EXPECT_EQ(plan["lightweight_ide"]["profile_config_path"], canonical) << dry.out;
  // The expected severity follows the status in the same report: "enable_pending" goes with a
  // warning, another status with info.
  EXPECT_EQ((*diagnostic(plan, "lightweight_ide_canonical_launch_profile_planned"))["severity"],
            plan["lightweight_ide"]["status"] == "enable_pending" ? "warning" : "info");
  EXPECT_EQ(plan["lightweight_ide"]["dry_run"], true);
  EXPECT_EQ(project.files(), before);

  const auto run = project.run({"--lightweight-ide", "on"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_EQ(report["launched"], true);
  // The real run adds one code to those of the dry run. Comparing the whole list also rules out a
  // skipped step or a restored earlier owner.
  EXPECT_EQ(codes_starting(report, "lightweight_ide"),
            (std::vector<std::string>{"lightweight_ide_canonical_launch_profile_planned",
                                      "lightweight_ide_launch_profile_pending"}))
      << run.out;
  // Applied, and pending until the runtime proof of the launched Studio is recorded; the report is
  // the inspection made once the wrapper had regenerated the settings.
  EXPECT_EQ((*diagnostic(report, "lightweight_ide_launch_profile_pending"))["severity"], "warning");
  EXPECT_EQ(report["lightweight_ide"]["profile_config_path"], canonical);
  EXPECT_EQ(report["lightweight_ide"]["requested_enabled"], true);
  EXPECT_EQ(report["lightweight_ide"]["managed"], true);
  EXPECT_EQ(report["lightweight_ide"]["status"], "enable_pending") << run.out;
  // This file shows that the mode was applied to the profile; when the step is skipped, it must be
  // missing.
  EXPECT_TRUE(fs::exists(project.root / ".idea/settings/config/.velmora-lightweight-ide.json"));
  EXPECT_TRUE(fs::exists(project.record));
}

// The wrapper drops a property that the mode had put into idea.properties, and the engine has to
// restore it after the generation.
TEST(OpenIdeRealJvm, LightweightProjectSettingsTheWrapperDropsArePutBack) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  if (::geteuid() != 0) GTEST_SKIP() << "the Studio bridge's trusted location needs root";
  ASSERT_EQ(trust_studio_bridge(), "");
  const OpenIdeProject project;
  add_inspection_profiles(project);
  const auto run = project.run({"--lightweight-ide", "on"}, "drop-cycle-buffer");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_TRUE(contains(diagnostic_codes(report), "lightweight_ide_project_settings_reapplied_after_studio_generation"))
      << run.out;
  // One pass could succeed and another fail, so the success code alone would not be enough.
  EXPECT_TRUE(codes_starting(report, "lightweight_ide_project_settings_reapply_failed").empty()) << run.out;
  EXPECT_NE(testing::read_file(project.root / ".idea/settings/idea.properties").find("idea.cycle.buffer.size"),
            std::string::npos);
}

// Enables the mode on one profile and then opens the IDE with another. The earlier profile has to
// be given back first, or both would carry the mode's changes.
TEST(OpenIdeRealJvm, APreviousOwnerProfileIsRestoredBeforeTheLaunch) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  if (::geteuid() != 0) GTEST_SKIP() << "the Studio bridge's trusted location needs root";
  ASSERT_EQ(trust_studio_bridge(), "");
  const OpenIdeProject project;
  add_inspection_profiles(project);
  const fs::path other = project.root / ".idea/settings/earlier-config";
  fs::create_directories(other);
  // Points the project to the earlier profile, so the set-lightweight-ide command below works on
  // it and not on .idea/settings/config.
  testing::write_file_creating_parents(project.root / ".idea/settings/idea.properties",
                                       "idea.config.path=" + other.string() + "\n");
  platform::SpawnRequest set;
  set.program = velmora::testing::engine_path().string();
  // The engine's own command enables the mode, so the earlier profile holds the state that the
  // command really leaves behind.
  set.argv = {set.program,      "set-lightweight-ide", "--project-root", project.root.string(),
              "--ide-app-path", project.app.string(),  "--enabled",      "on"};
  set.env = platform::current_environment();
  auto enabled = process::run_std_command_bounded(std::move(set), "Velmora", 1 << 20);
  ASSERT_TRUE(enabled) << enabled.error().text();
  ASSERT_EQ(enabled->status, 0) << enabled->stderr_text;
  // Guards the setup: if the command had picked another profile, there would be nothing to restore
  // and the rest would prove nothing.
  ASSERT_EQ(json::parse(enabled->stdout_text)["profile_config_path"], other.string()) << enabled->stdout_text;

  const auto run = project.run({"--lightweight-ide", "on"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  // The order tells the sequence: both plans, then the restoration, then the new profile that is
  // still pending.
  EXPECT_EQ(
      codes_starting(report, "lightweight_ide"),
      (std::vector<std::string>{
          "lightweight_ide_canonical_launch_profile_planned", "lightweight_ide_previous_owner_restoration_planned",
          "lightweight_ide_noncanonical_owner_restored", "lightweight_ide_launch_profile_pending"}))
      << run.out;
  const auto* restored = diagnostic(report, "lightweight_ide_noncanonical_owner_restored");
  ASSERT_NE(restored, nullptr);
  // source names the profile that was restored, while profile_config_path further down names the
  // one now in use.
  EXPECT_EQ((*restored)["source"], other.string());
  // The earlier profile is back as it was before the mode: its tab-limit file was absent.
  EXPECT_FALSE(fs::exists(other / "options/ui.lnf.xml"));
  EXPECT_FALSE(fs::exists(other / ".velmora-lightweight-ide.json"));
  EXPECT_EQ(report["lightweight_ide"]["profile_config_path"], (project.root / ".idea/settings/config").string());
}

// The launch does not depend on the mode: when it cannot be applied, the run still ends with
// status 0, the wrapper starts and a warning gives the reason.
TEST(OpenIdeRealJvm, AFailingLightweightStepIsSkippedAndTheLaunchGoesOn) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  if (::geteuid() != 0) GTEST_SKIP() << "the Studio bridge's trusted location needs root";
  ASSERT_EQ(trust_studio_bridge(), "");
  const OpenIdeProject project;
  // Without the project's inspection profile the mode's inspection layer cannot be planned.
  const auto run = project.run({"--lightweight-ide", "on"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_EQ(report["launched"], true);
  // The skipped code stands alone, so the report claims neither a plan nor a pending profile for a
  // step that was not carried out.
  EXPECT_EQ(codes_starting(report, "lightweight_ide"),
            std::vector<std::string>{"lightweight_ide_launch_profile_skipped"})
      << run.out;
  const auto* skipped = diagnostic(report, "lightweight_ide_launch_profile_skipped");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ((*skipped)["severity"], "warning");
  // The beginning and the end are checked separately because the reason of the failed step stands
  // between them.
  const std::string message = (*skipped)["message"];
  EXPECT_TRUE(message.starts_with("Lightweight IDE settings were not changed before IDE launch. ")) << message;
  EXPECT_TRUE(
      message.ends_with(". The IDE will open with its current profile, and Lightweight IDE remains unconfirmed."))
      << message;
  // The unchanged profile, reported as still pending whatever was asked.
  const auto& lightweight = report["lightweight_ide"];
  EXPECT_EQ(lightweight["status"], "enable_pending");
  EXPECT_EQ(lightweight["changed"], false);
  // This field keeps what was asked and changed tells what happened; both are needed to see that
  // the request had no effect.
  EXPECT_EQ(lightweight["requested_enabled"], true);
  EXPECT_EQ(lightweight["message"], message);
  EXPECT_FALSE(fs::exists(project.root / ".idea/settings/config/.velmora-lightweight-ide.json"));
  EXPECT_TRUE(fs::exists(project.record));
}

// With the Lightweight IDE on, the wrapper starts through the trusted Studio Gradle bridge. An
// untrusted bridge fails the run before any file is written, naming the command that installs it
// (open-ide itself never elevates); once that command has run, the same request launches the
// bridged wrapper with the bridge's two variables. Off runs none of the bridge's steps.
TEST(OpenIdeRealJvm, LightweightIdeOnLaunchesTheWrapperThroughTheTrustedStudioBridge) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  if (::geteuid() != 0) GTEST_SKIP() << "the Studio bridge's trusted location needs root";
  // Makes only the overlay and installs nothing, because the first half of the test needs an /etc
  // without the bridge.
  ASSERT_EQ(private_etc(), "");
  const OpenIdeProject project;
  add_inspection_profiles(project);
  const std::string gwb = (project.root / "gwb").string();
  // The root travels in the environment as base64url text, so the expectation encodes the same
  // canonical path.
  const std::string encoded_root = text::base64url_encode(project.root.string());
  // The init script and its option stand between --no-daemon and the studio task.
  const json bridged = json::array({gwb, "--no-daemon", "--init-script", kStudioBridge, "studio"});

  // The dry run plans the bridged launch; the trust is checked only before a launch.
  const auto dry = project.run({"--dry-run", "--lightweight-ide", "on"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const auto plan = json::parse(dry.out);
  EXPECT_EQ(plan["command"], bridged);
  EXPECT_EQ(plan["environment"]["VELMORA_STUDIO_GRADLE_BRIDGE_VERSION"], "1") << dry.out;
  EXPECT_EQ(plan["environment"]["VELMORA_STUDIO_GRADLE_BRIDGE_PROJECT_ROOT_B64"], encoded_root) << dry.out;

  const auto before = project.files();
  const auto refused = project.run({"--lightweight-ide", "on"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "trusted Studio Gradle bootstrap validation failed: cannot open protected path component: No such file or "
            "directory; run `Velmora install-gradle-bootstrap` as root\n");
  EXPECT_EQ(project.files(), before);
  EXPECT_FALSE(fs::exists(project.record));
  // Shows that the refused run did not install the missing bridge by itself.
  EXPECT_FALSE(fs::exists("/etc/velmora"));

  // The bridge is still missing here, and "off" has to launch all the same, with the plain command
  // and neither bridge variable in the wrapper's environment.
  const auto off = project.run({"--lightweight-ide", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(json::parse(off.out)["command"], json::array({gwb, "--no-daemon", "studio"}));
  const std::string plain = testing::read_file(project.record);
  EXPECT_TRUE(plain.starts_with("arg=" + gwb + "\narg=--no-daemon\narg=studio\ncwd=")) << plain;
  EXPECT_EQ(plain.find("VELMORA_STUDIO_GRADLE_BRIDGE_"), std::string::npos) << plain;

  ASSERT_EQ(install_gradle_bootstrap(), "");
  struct stat installed {};
  // lstat does not follow a link, so owner and mode are those of the entry itself.
  ASSERT_EQ(::lstat(kStudioBridge.c_str(), &installed), 0);
  EXPECT_EQ(installed.st_uid, 0u);
  // The mask keeps the set-ID and sticky bits besides the permissions, so the mode has to be
  // exactly read-only for everyone.
  EXPECT_EQ(installed.st_mode & 07777, 0444u);
  // The same arguments as in the refused run; the installed bridge is what makes the difference.
  const auto run = project.run({"--lightweight-ide", "on"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_EQ(report["launched"], true);
  EXPECT_EQ(report["command"], bridged);
  const std::string record = testing::read_file(project.record);
  EXPECT_TRUE(record.starts_with("arg=" + gwb + "\narg=--no-daemon\narg=--init-script\narg=" + kStudioBridge +
                                 "\narg=studio\ncwd=" + project.root.string() + "\n"))
      << record;
  // The two bridge variables close the record. Together with the check on its beginning this
  // leaves the Java variables in the middle to the plain launch test.
  EXPECT_TRUE(record.ends_with("\nVELMORA_STUDIO_GRADLE_BRIDGE_PROJECT_ROOT_B64=" + encoded_root +
                               "\nVELMORA_STUDIO_GRADLE_BRIDGE_VERSION=1\n"))
      << record;
}

// In-process, to change things between the bridge's first checks and the spawn: the last check
// refuses a bridge script made writable and a wrapper turned into a link, and the wrapper never
// starts.
TEST(OpenIdeRealJvm, TheBridgeIsCheckedAgainRightBeforeTheSpawn) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  if (::geteuid() != 0) GTEST_SKIP() << "the Studio bridge's trusted location needs root";
  ASSERT_EQ(trust_studio_bridge(), "");
  struct Case {
    const char* name;
    std::function<void(const OpenIdeProject&)> change;
    const char* reason;
  };
  // Each change is made by the hook, after the earlier checks have passed. reason is the text that
  // follows the prefix common to both refusals.
  const std::vector<Case> cases = {
      {"a writable bridge script", [](const OpenIdeProject&) { ::chmod(kStudioBridge.c_str(), 0644); },
       "system bootstrap is foreign-owned, writable, linked, oversized, or not a file"},
      {"a wrapper turned into a link",
       [](const OpenIdeProject& p) {
         // The link leads to the very same script, so the refusal is about the path being a link
         // and not about the content.
         fs::rename(p.root / "gwb", p.root / "gwb.real");
         fs::create_symlink(p.root / "gwb.real", p.root / "gwb");
       },
       "studio launch does not use the selected project's gwb wrapper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one overlay, and the first leaves the script at 0644. Without this reset the
    // second would be refused for the mode and not for its link.
    ASSERT_EQ(::chmod(kStudioBridge.c_str(), 0444), 0);
    const OpenIdeProject project;
    add_inspection_profiles(project);
    // No engine process is started here, so the record path goes into this process's own
    // environment, where a wrapper that did start would find it and leave a trace.
    const testing::ScopedEnv record("FAKE_GWB_RECORD", project.record.c_str());
    ide_runtime::OpenIdeRequest request;
    request.project_root = project.root;
    request.ide_app_path = project.app;
    request.lightweight_ide = true;
    OpenIdeEnvironment environment;
    // The captures are references, so c and project must live until open_ide returns, which the
    // loop body ensures.
    environment.before_launcher_check = [&] { c.change(project); };
    const auto report = open_ide(request, environment);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), std::string("trusted Studio Gradle bootstrap validation failed: ") + c.reason);
    EXPECT_FALSE(fs::exists(project.record));
  }
}

// Both choices, dry or real, must give one reconciled code and a report section, while a run
// without the option gives neither.
TEST(OpenIdeRealJvm, TheBuildAcceleratorIsReconciledBeforeStudioStarts) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  for (const char* choice : {"on", "off"}) {
    SCOPED_TRACE(choice);
    const OpenIdeProject project;
    // The dry run comes first on the shared project, because a record left by the real run would
    // break the check that it is absent.
    for (bool dry_run : {true, false}) {
      std::vector<std::string> arguments = {"--build-accelerator", choice};
      if (dry_run) arguments.push_back("--dry-run");
      const auto run = project.run(arguments);
      ASSERT_EQ(run.status, 0) << run.err;
      const auto report = json::parse(run.out);
      EXPECT_EQ(codes_starting(report, "build_accelerator"), std::vector<std::string>{"build_accelerator_reconciled"})
          << run.out;
      ASSERT_TRUE(report.contains("build_accelerator")) << run.out;
      EXPECT_EQ(report["build_accelerator"]["schema_version"], "build_accelerator.v2");
      // The value is false for "on" as well as "off" in this project, so the field does not simply
      // repeat the request.
      EXPECT_EQ(report["build_accelerator"]["managed"], false);
      EXPECT_FALSE(report.contains("lightweight_ide"));
      EXPECT_EQ(fs::exists(project.record), !dry_run);
    }
  }
  // A fresh project with no option given, as the comparison for the runs above.
  const OpenIdeProject project;
  const auto run = project.run({});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = json::parse(run.out);
  EXPECT_FALSE(report.contains("build_accelerator"));
  EXPECT_TRUE(codes_starting(report, "build_accelerator").empty());
}

}  // namespace
}  // namespace velmora::commands
