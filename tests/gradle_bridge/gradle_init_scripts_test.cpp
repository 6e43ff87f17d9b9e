// The Gradle bridges' init scripts under Debian's real Gradle (4.4, offline, no daemon) on a fixture
// build: buildSrc defines the Studio task type, the root project a `studio` task of it, and
// `:modules:configuration:runServer` is a JavaExec of a class that prints its working directory
// and JVM arguments. The end-to-end case installs the runServer bridge as root under a private
// overlay of /etc and runs Gradle with the installed script. Without gradle these tests skip.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "gradle_bridge/runserver_bridge.hpp"
#include "process/bounded_output.hpp"
#include "process/command_spec.hpp"
#include "studio_gradle_bridge/studio_bridge.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::gradle_bridge {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

// have_gradle checks this path and GradleFixture::run starts it, so both mean the same program.
// The shell script of the install test finds gradle through PATH instead.
constexpr const char* kGradle = "/usr/bin/gradle";

struct GradleRun {
  // Stays -1 when the run gave no exit status, in which case output holds the error text. A check
  // for a non-zero status is met by -1 too, so refusal tests also look for the message.
  int status = -1;
  // Standard output followed by standard error, joined after the run, so the order of lines across
  // the two streams says nothing about time.
  std::string output;
};

// A complete build of its own for each test, with both init scripts beside it. Its run methods add
// the fields a bridge needs and hand over to run.
struct GradleFixture {
  // Declared first because members are initialised in order and the three paths below canonicalise
  // this directory, which must exist by then.
  testing::TempDir dir;
  // fs::canonical needs an existing path, and the project directory is not there yet, so the
  // parent is resolved and the name joined afterwards.
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path scripts = fs::canonical(dir.path()) / "scripts";
  // A Gradle home inside the temporary directory keeps the user's own init scripts, properties and
  // caches out of the run.
  fs::path gradle_home = fs::canonical(dir.path()) / "gradle-home";

  GradleFixture() {
    // This one include makes Gradle define both :modules and :modules:configuration, which gives
    // runServer the full path that the bridge is told.
    testing::write_file_creating_parents(root / "settings.gradle", "include 'modules:configuration'\n");
    // The studio task starts with an option of its own, so the test can tell adding to the list
    // from replacing it. The helper task is there to be refused.
    testing::write_file_creating_parents(
        root / "build.gradle",
        "task studio(type: com.zedorizid.studio.gradle.AbstractStudioTask) { vmOptions = ['-Xmx1g'] }\n"
        "task helper { doLast { println 'helper' } }\n");
    // Gradle builds buildSrc before it evaluates the build scripts, which is why build.gradle can
    // name this class. The task prints its options when it runs, so changes made by the init
    // script up to then show in the output.
    testing::write_file_creating_parents(root / "buildSrc/src/main/groovy/com/zedorizid/studio/gradle/AbstractStudioTask.groovy",
                                         "package com.zedorizid.studio.gradle\n"
                                         "import org.gradle.api.DefaultTask\n"
                                         "import org.gradle.api.tasks.TaskAction\n"
                                         "class AbstractStudioTask extends DefaultTask {\n"
                                         "  List<String> vmOptions = []\n"
                                         "  @TaskAction void launch() { println 'vmOptions=' + vmOptions.join(' ') }\n"
                                         "}\n");
    // The class path is the directory that javac fills below, so Gradle runs a class that is
    // already compiled.
    testing::write_file_creating_parents(root / "modules/configuration/build.gradle",
                                         "task runServer(type: JavaExec) {\n"
                                         "  classpath = files(rootProject.file('classes'))\n"
                                         "  main = 'ServerMain'\n"
                                         "}\n");
    // The half second between closing standard error and the last line separates the ends of the
    // two streams. A capture that stopped at the first end would lose that last line.
    testing::write_file_creating_parents(
        root / "ServerMain.java",
        "public class ServerMain {\n  public static void main(String[] args) {\n"
        "    System.out.println(\"user.dir=\" + System.getProperty(\"user.dir\"));\n"
        "    System.out.println(\"jvm=\" + String.join(\" \", "
        "java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()));\n"
        "    System.err.println(\"server error line\");\n"
        // Output that goes on after the other stream has ended.
        "    System.err.close();\n"
        "    try { Thread.sleep(500); } catch (InterruptedException e) {}\n"
        "    System.out.println(\"after standard error closed\");\n  }\n}\n");
    process::CommandSpec javac("javac");
    javac.append_args({"-d", (root / "classes").string(), (root / "ServerMain.java").string()});
    // EXPECT is used because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    EXPECT_TRUE(process::run_bounded_process_output(javac, std::chrono::seconds(120), 1 << 16, 1 << 16));
    // The scripts come from the text built into the program, so these tests run the same text and
    // not a separate copy. The unqualified call is the runServer bridge's, the qualified one below
    // the Studio bridge's.
    testing::write_file_creating_parents(scripts / "velmora-init-v1.gradle", std::string(embedded_init_script()));
    testing::write_file_creating_parents(scripts / "velmora-studio-init-v1.gradle",
                                         std::string(studio_gradle_bridge::embedded_init_script()));
  }

  // Runs one task with one init script and the given environment fields. A run that could not be
  // completed comes back as status -1 with its error text, so callers need a single way to report
  // trouble.
  GradleRun run(const fs::path& script, const std::string& task, const Fields& fields) const {
    process::CommandSpec spec(kGradle);
    // Quiet mode leaves errors and what the tasks print, which is what the tests search. Without a
    // daemon no Gradle process outlives the run to serve the next one.
    spec.append_args({"--offline", "--no-daemon", "-q", "--init-script", script.string(), task});
    spec.cwd = root;
    spec.set_env("GRADLE_USER_HOME", gradle_home.string());
    for (const auto& [name, value] : fields) {
      // The name is first taken off the list of removed variables, so that one spec does not both
      // remove and set the same field.
      spec.removed_env.erase(name);
      spec.env[name] = value;
    }
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(240), 1 << 20, 1 << 20);
    if (!ran) return {-1, ran.error().text()};
    return {ran->exit_code, ran->stdout_bytes + ran->stderr_bytes};
  }
  GradleRun run_server(const Fields& fields) const {
    Fields all{{"VELMORA_GRADLE_BRIDGE_VERSION", "1"}, {"VELMORA_GRADLE_BRIDGE_TASK_PATH", ":modules:configuration:runServer"}};
    // Inserting into a map keeps entries that are already there, so a caller can add fields but
    // cannot replace the version or task path set above.
    all.insert(fields.begin(), fields.end());
    return run(scripts / "velmora-init-v1.gradle", ":modules:configuration:runServer", all);
  }
  GradleRun studio(const std::string& task, const Fields& extra = {}) const {
    // The version and the encoded project root are the base of a Studio launch. As in run_server,
    // extra fields add to these two and cannot replace them.
    Fields all{{"VELMORA_STUDIO_GRADLE_BRIDGE_VERSION", "1"},
               {"VELMORA_STUDIO_GRADLE_BRIDGE_PROJECT_ROOT_B64", text::base64url_encode(root.string())}};
    all.insert(extra.begin(), extra.end());
    return run(scripts / "velmora-studio-init-v1.gradle", task, all);
  }
};

// False when the file is missing as well as when it may not be executed; in both cases the tests
// skip.
bool have_gradle() { return ::access(kGradle, X_OK) == 0; }

TEST(RunServerInitScriptRealJvm, AppliesTheFieldsAndCapturesTheServersOutputIntoTheReservedFile) {
  if (!have_gradle()) GTEST_SKIP() << "no gradle";
  const GradleFixture fixture;
  const fs::path capture = fixture.dir / "server.log";
  // The file has to exist, empty, before the launch, since its identity is read here and handed to
  // the script.
  testing::write_file(capture, "", 0600);
  struct stat status {};
  ::stat(capture.c_str(), &status);
  // Paths and the JSON list of JVM arguments travel as base64url, while heap, device, inode and
  // uid are plain text.
  const GradleRun run = fixture.run_server({
      {"VELMORA_GRADLE_BRIDGE_WORKING_DIRECTORY_B64", text::base64url_encode(fixture.dir.path().string())},
      {"VELMORA_GRADLE_BRIDGE_MIN_HEAP", "64m"},
      {"VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64", text::base64url_encode(R"(["-Dvelmora.probe=1","-Xss2m"])")},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_ENABLED", "1"},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_PATH_B64", text::base64url_encode(capture.string())},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_DEVICE", std::to_string(status.st_dev)},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_INODE", std::to_string(status.st_ino)},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_UID", std::to_string(status.st_uid)},
  });
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string captured = testing::read_file(capture);
  // Shows that the field took effect, since a JavaExec task would otherwise run in its project's
  // directory.
  EXPECT_NE(captured.find("user.dir=" + fixture.dir.path().string() + "\n"), std::string::npos) << captured;
  // The minimum heap of 64m arrives as -Xms64m, after the two arguments of the list and in one
  // unbroken sequence with them.
  EXPECT_NE(captured.find("-Dvelmora.probe=1 -Xss2m -Xms64m"), std::string::npos) << captured;
  EXPECT_NE(captured.find("server error line"), std::string::npos) << captured;
  EXPECT_NE(captured.find("after standard error closed\n"), std::string::npos) << captured;
  // Captured output goes to the file in place of Gradle's own output, not to both.
  EXPECT_EQ(run.output.find("user.dir="), std::string::npos) << run.output;

  // The same file, no longer empty, is refused before the server starts.
  const GradleRun again = fixture.run_server({
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_ENABLED", "1"},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_PATH_B64", text::base64url_encode(capture.string())},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_DEVICE", std::to_string(status.st_dev)},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_INODE", std::to_string(status.st_ino)},
      {"VELMORA_GRADLE_BRIDGE_CAPTURE_UID", std::to_string(status.st_uid)},
  });
  // Device, inode and uid are the same values as in the first run, so a match on these three is
  // not enough to start the server.
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("Reserved Zedorizid server output file identity changed before launch"), std::string::npos)
      << again.output;
}

// Each case adds one bad field to the valid pair that run_server supplies, so the refusal can be
// tied to that field.
TEST(RunServerInitScriptRealJvm, RefusesFieldsOutsideItsRules) {
  if (!have_gradle()) GTEST_SKIP() << "no gradle";
  const GradleFixture fixture;
  // In order: a name the bridge does not know, a heap size with a leading zero, a capture inode
  // without the other capture fields, and a JSON object where a list of arguments is expected.
  const struct {
    Fields fields;
    const char* message;
  } cases[] = {
      {{{"VELMORA_GRADLE_BRIDGE_UNKNOWN", "1"}}, "Velmora Gradle bridge received an unknown reserved field"},
      {{{"VELMORA_GRADLE_BRIDGE_MIN_HEAP", "064m"}}, "Velmora Gradle bridge minimum heap is malformed"},
      {{{"VELMORA_GRADLE_BRIDGE_CAPTURE_INODE", "1"}}, "Velmora Gradle bridge received partial capture state"},
      {{{"VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64", text::base64url_encode(R"({"a":1})")}},
       "Velmora Gradle bridge JVM arguments are outside their bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const GradleRun run = fixture.run_server(c.fields);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // No capture is active here, so a started server would print its directory into Gradle's
    // output. Its absence shows that the refusal came before the launch.
    EXPECT_EQ(run.output.find("user.dir="), std::string::npos) << run.output;
  }
}

TEST(StudioInitScriptRealJvm, AddsStringDeduplicationToTheOneRootStudioTaskOnly) {
  if (!have_gradle()) GTEST_SKIP() << "no gradle";
  const GradleFixture fixture;
  const GradleRun studio = fixture.studio("studio");
  ASSERT_EQ(studio.status, 0) << studio.output;
  // The new option follows the existing -Xmx1g, and the line feed right after it shows that
  // nothing else was added.
  EXPECT_NE(studio.output.find("vmOptions=-Xmx1g -XX:+UseStringDeduplication\n"), std::string::npos) << studio.output;

  // helper is a task of the root project too, so being in the root is not enough: the bridge wants
  // the studio task itself.
  const GradleRun other = fixture.studio("helper");
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.output.find("Velmora Studio bridge only supports one explicit root studio task"), std::string::npos)
      << other.output;
  const GradleRun unknown = fixture.studio("studio", {{"VELMORA_STUDIO_GRADLE_BRIDGE_EXTRA", "1"}});
  EXPECT_NE(unknown.output.find("Velmora Studio bridge received an unknown reserved field"), std::string::npos)
      << unknown.output;
  // The replaced build file turns the option off explicitly. The bridge reports the conflict and
  // does not add the opposite setting beside it.
  testing::write_file(fixture.root / "build.gradle",
                      "task studio(type: com.zedorizid.studio.gradle.AbstractStudioTask) { vmOptions = "
                      "['-XX:-UseStringDeduplication'] }\n");
  const GradleRun conflicting = fixture.studio("studio");
  EXPECT_NE(conflicting.output.find("Velmora Studio bridge found conflicting String Deduplication options"),
            std::string::npos)
      << conflicting.output;
}

// As root in a mount namespace of its own with a private overlay over /etc, so the real system
// location is never written: verification fails, the installer installs a root-owned 0444 file
// and prints its path, verification then passes, and Gradle with the installed script applies the
// reserved fields to runServer and refuses an unknown one. The installer puts the Studio bridge
// in place as well.
TEST(GradleBootstrapInstallRealJvm, InstallsTheBridgeThatVerifyThenTrustsAndGradleRuns) {
  if (!have_gradle()) GTEST_SKIP() << "no gradle";
  // Root is needed to mount the overlay and to install a file owned by root.
  if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
  const GradleFixture fixture;
  // The results lie outside /etc, so they are still there when the overlay has gone with the
  // namespace.
  const fs::path out = fixture.dir / "out";
  fs::create_directories(out);
  // If any mount step fails the shell exits with 125 before a command can touch the real /etc.
  // After that, each command's status goes to a file of its own and the script carries on, so the
  // shell itself ends with 0. Gradle is given the path that the verify command printed, which ties
  // the two together.
  const std::string script = R"sh(
set -u
layer=$(mktemp -d) && mount -t tmpfs tmpfs "$layer" && mkdir "$layer/upper" "$layer/work" &&
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc || exit 125
"$VELMORA" verify-gradle-bootstrap >"$OUT/verify-before.out" 2>"$OUT/verify-before.err"; echo $? >"$OUT/verify-before.status"
"$VELMORA" install-gradle-bootstrap >"$OUT/install.out" 2>"$OUT/install.err"; echo $? >"$OUT/install.status"
stat -c '%u:%g %a' /etc/velmora/gradle/velmora-init-v1.gradle >"$OUT/installed"
stat -c '%u:%g %a' /etc/velmora/gradle/velmora-studio-init-v1.gradle >"$OUT/studio-installed"
"$VELMORA" verify-gradle-bootstrap >"$OUT/verify.out" 2>"$OUT/verify.err"; echo $? >"$OUT/verify.status"
cd "$ROOT"
VELMORA_GRADLE_BRIDGE_VERSION=1 VELMORA_GRADLE_BRIDGE_TASK_PATH=:modules:configuration:runServer \
  VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64="$ARGS" \
  gradle --offline --no-daemon -q --init-script "$(cat "$OUT/verify.out")" :modules:configuration:runServer \
  >"$OUT/gradle.out" 2>&1; echo $? >"$OUT/gradle.status"
VELMORA_GRADLE_BRIDGE_VERSION=1 VELMORA_GRADLE_BRIDGE_TASK_PATH=:modules:configuration:runServer \
  VELMORA_GRADLE_BRIDGE_SURPRISE=1 \
  gradle --offline --no-daemon -q --init-script "$(cat "$OUT/verify.out")" :modules:configuration:runServer \
  >"$OUT/unknown.out" 2>&1; echo $? >"$OUT/unknown.status"
)sh";
  // unshare -m gives the shell a mount namespace whose mounts do not spread to the parent, so the
  // overlay ends with the shell.
  process::CommandSpec spec("unshare");
  spec.append_args({"-m", "sh", "-c", script});
  // Paths and arguments go in through the environment, not into the script text, so they need no
  // shell quoting of their own.
  spec.set_env("VELMORA", testing::engine_path().string());
  spec.set_env("OUT", out.string());
  spec.set_env("ROOT", fixture.root.string());
  spec.set_env("GRADLE_USER_HOME", fixture.gradle_home.string());
  spec.set_env("ARGS", text::base64url_encode(R"(["-Dvelmora.installed=1"])"));
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(300), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran) << ran.error().text();
  // A non-zero status here points to the set-up, such as 125 for the overlay; the commands under
  // test are judged by their status files.
  ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  const auto file = [&](const char* name) { return testing::read_file(out / name); };
  // Before installation the command prints no path, so a caller that uses its output as a script
  // name gets nothing. The rfind at position 0 below tests for a prefix and leaves the rest of the
  // message open.
  EXPECT_EQ(file("verify-before.status"), "1\n");
  EXPECT_EQ(file("verify-before.out"), "");
  EXPECT_EQ(file("verify-before.err").rfind("trusted Gradle bootstrap validation failed: ", 0), 0u) << file("verify-before.err");
  EXPECT_EQ(file("install.status"), "0\n") << file("install.err");
  EXPECT_EQ(file("install.out"), "/etc/velmora/gradle/velmora-init-v1.gradle\n");
  // Owner and group ids, then the octal mode, as the stat format in the script prints them: root
  // and readable by all, writable by none.
  EXPECT_EQ(file("installed"), "0:0 444\n");
  // The Studio bridge too, which Open IDE names this command for.
  EXPECT_EQ(file("studio-installed"), "0:0 444\n");
  EXPECT_EQ(file("verify.status"), "0\n") << file("verify.err");
  EXPECT_EQ(file("verify.out"), "/etc/velmora/gradle/velmora-init-v1.gradle\n");
  EXPECT_EQ(file("gradle.status"), "0\n") << file("gradle.out");
  EXPECT_NE(file("gradle.out").find("-Dvelmora.installed=1"), std::string::npos) << file("gradle.out");
  EXPECT_NE(file("unknown.status"), "0\n");
  EXPECT_NE(file("unknown.out").find("Velmora Gradle bridge received an unknown reserved field"), std::string::npos);
  // Read outside the namespace, this shows the real /etc was left alone. It also means the test
  // needs a machine without an installed bridge, as one would show through the overlay's lower
  // layer.
  EXPECT_FALSE(fs::exists("/etc/velmora/gradle/velmora-init-v1.gradle"));
}

}  // namespace
}  // namespace velmora::gradle_bridge
