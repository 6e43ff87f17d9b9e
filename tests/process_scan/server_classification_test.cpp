/*
 * Tests how a process row is matched to the server Applications configured in a project, and what
 * evidence, port, URL and display name come out of it. The fixture writes run configurations to
 * the workspace, builds a row as a scan would report it, and classifies that row against targets
 * read from the project. Later tests move from made-up rows to live child processes and ask which
 * exact process stands behind a pid, or whether the project has server activity at all. The order
 * matters within a test: the workspace has to be written before a row is classified, and writing
 * it again replaces the earlier Applications.
 */
#include "process_scan/server_classification.hpp"

#include <fmt/format.h>

#include "process_scan/instance_id.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Strength = ProcessEvidenceStrength;
using Evidence = std::vector<ProcessScanEvidence>;

constexpr std::string_view kMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

// The values go into the XML unescaped, so they must not hold quotes, angle brackets or
// ampersands. Joining several results gives a workspace with several Applications.
std::string app(std::string_view name, std::string_view vm, std::string_view main = kMain) {
  return fmt::format(R"(<configuration name="{}" type="Application" factoryName="Application">)"
                     R"(<option name="MAIN_CLASS_NAME" value="{}"/><option name="VM_PARAMETERS" value="{}"/>)"
                     R"(</configuration>)",
                     name, main, vm);
}

// A project whose Applications are written to .idea/workspace.xml, and server rows run by the
// fake JDK's java.
class ServerClassificationTest : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");

  // Replaces the whole file, so a second call in one test drops the Applications of the first.
  void applications(const std::string& body) {
    fs::create_directories(root / ".idea");
    testing::write_file(root / ".idea/workspace.xml",
                        R"(<project version="4"><component name="RunManager">)" + body + "</component></project>");
  }
  // The options stand before the project root and the main class, so a test can slip a foreign
  // class name in ahead of the real one. By default the row carries both the devroot and the
  // server main class; a test that needs one of them gone must overwrite `command`.
  ProcessRow row(const std::string& options, std::string executable = "") const {
    if (executable.empty()) executable = jdk.java().string();
    ProcessRow r;
    r.pid = 4242;
    r.start_time_ms = 1000;
    // Built before `executable` is moved from below; swapping the two would leave the command
    // without its launcher.
    r.command = executable + " " + options + " -Dgw.devroot.dir=" + root.string() + " " + std::string(kMain);
    r.executable = std::move(executable);
    return r;
  }
  ProcessScanRequest request() const {
    ProcessScanRequest r;
    r.project_root = root.string();
    return r;
  }
  // The targets are read from disk on each call, which is why a test can rewrite the workspace and
  // classify the same row again. Without an application name no single Application is asked for;
  // with one, its siblings no longer count as a match.
  std::optional<ServerClassification> classify(const ProcessRow& r, std::optional<std::string> application = {}) {
    return classify_server_row(r, request(), server_runtime_targets_for_project(root, application));
  }
  // Gives nullopt both for an unclassified row and for a missing marker. A check for nullopt
  // therefore says little unless another check shows that the row was classified.
  static std::optional<std::string> source_of(const std::optional<ServerClassification>& c, std::string_view marker) {
    if (!c) return std::nullopt;
    for (const auto& e : c->evidence) {
      if (e.marker == marker) return e.source;
    }
    return std::nullopt;
  }
};

TEST_F(ServerClassificationTest, ConfiguredServerOfTheProject) {
  applications(app("Server", "-Dgw.port=8080"));
  const auto c = classify(row("-Xmx2g -Dgw.port=8080"));
  ASSERT_TRUE(c);
  // The vector is compared as a whole, so the order and strength of the evidence are pinned too.
  // The row's extra -Xmx2g, which the configuration lacks, does not stop the match.
  EXPECT_EQ(c->evidence, (Evidence{{"project_root", Strength::strong, "argv"},
                                   {"run_configuration_main_class", Strength::strong, std::string(kMain)},
                                   {"gw_port", Strength::strong, "8080"},
                                   {"application_name", Strength::medium, "Server"}}));
  EXPECT_EQ(c->display_name, "Server");
  EXPECT_EQ(c->project_hint, root.string());
  EXPECT_EQ(c->server_port, 8080);
  EXPECT_EQ(c->server_status, ServerProcessStatus::running);
  EXPECT_EQ(c->server_url, "http://127.0.0.1:8080/pc/PolicyCenter.do");
  EXPECT_EQ(c->confidence, ProcessScanConfidence::high);
  EXPECT_EQ(c->kind, ProcessScanKind::zedorizid_server);
}

TEST_F(ServerClassificationTest, OnlyJavaLaunchersOutsideStudioAndTheIde) {
  applications(app("Server", "-Dgw.port=8080"));
  // The path contains a space and goes unquoted into the command, so cutting the command at its
  // first space would not yield the launcher.
  const std::string studio_java = "/Applications/Zedorizid Studio.app/Contents/jbr/Contents/Home/bin/java";
  // A row whose executable is blank still counts when the quoted first word of its command is a
  // Java launcher. The command must be rewritten first, because it takes the path and its length
  // from `executable` before that is overwritten.
  ProcessRow empty_executable = row("-Dgw.port=8080");
  empty_executable.command =
      "\"" + empty_executable.executable + "\"" + empty_executable.command.substr(empty_executable.executable.size());
  empty_executable.executable = "  ";
  // Each rejected row differs from the accepted first one in its launcher, in an IDE or build
  // class named among its options, or, in the last case, by having no gw.port. The project and
  // main class match throughout, so neither is enough by itself.
  const std::vector<std::pair<ProcessRow, bool>> cases = {
      {row("-Dgw.port=8080"), true},
      {row("-Dgw.port=8080", "/bin/sh"), false},                   // a wrapper script
      {row("-Dgw.port=8080", "/opt/studio/jbr/bin/java"), false},  // inside a Studio installation
      {row("-Dgw.port=8080", studio_java), false},
      {row("-Dgw.port=8080 -cp com.intellij.idea.Main"), false},
      {row("-Dgw.port=8080 org.jetbrains.jps.cmdline.BuildMain"), false},
      {row("-Dgw.port=8080 VelmoraJpsController$BuildMainLauncher"), false},
      {empty_executable, true},
      {row("-Xmx1g"), false},
  };
  for (const auto& [r, classified] : cases) EXPECT_EQ(classify(r).has_value(), classified) << r.command;
  // A gw.port with an empty value is treated like a missing one.
  ProcessRow blank_port = row("-Xmx1g");
  blank_port.command += " -Dgw.port=";
  EXPECT_FALSE(classify(blank_port));

  // Here the port and the project fit and the main class alone is wrong.
  ProcessRow other_main = row("-Dgw.port=8080");
  other_main.command = jdk.java().string() + " -Dgw.port=8080 -Dgw.devroot.dir=" + root.string() + " com.example.Main";
  EXPECT_FALSE(classify(other_main));
  // Here the port and the main class fit, but nothing on the command line points at the project.
  ProcessRow other_project = row("-Dgw.port=8080");
  other_project.command = jdk.java().string() + " -Dgw.port=8080 " + std::string(kMain);
  EXPECT_FALSE(classify(other_project));
}

TEST_F(ServerClassificationTest, EnvironmentTellsSiblingApplicationsApart) {
  // Both Applications share the main class and port 8080, so the environment property is the one
  // thing that can separate them.
  applications(app("Server", "-Dgw.port=8080 -Dgw.pc.env=dev") +
               app("Server Local", "-Dgw.port=8080 -Dgw.pc.env=local"));
  const auto local = classify(row("-Dgw.port=8080 -Dgw.pc.env=local"));
  EXPECT_EQ(source_of(local, "application_name"), "Server Local");
  EXPECT_EQ(source_of(local, "gw_env"), "gw.pc.env=local");
  // Asking for "Server" does not bend the match: the live environment is local and that
  // Application is configured with dev.
  EXPECT_FALSE(classify(row("-Dgw.port=8080 -Dgw.pc.env=local"), "Server"));

  // Without an environment both Applications fit. The row is still classified, but the single
  // application_name gives way to a list of the candidates, so that no caller takes a guess for a
  // fact.
  const auto bare = classify(row("-Dgw.port=8080"));
  EXPECT_EQ(source_of(bare, "run_configuration_main_class"), std::string(kMain));
  EXPECT_EQ(source_of(bare, "application_name"), std::nullopt);
  EXPECT_EQ(source_of(bare, "ambiguous_application_names"), "Server, Server Local");
  EXPECT_EQ(source_of(bare, "gw_env"), std::nullopt);
  EXPECT_EQ(bare->display_name, "Server");
}

TEST_F(ServerClassificationTest, DriftedPortNeedsAProjectProof) {
  applications(app("Server", "-Dgw.port=8080"));
  // The live port 8180 differs from the configured 8080, and the devroot property proves the
  // project. The configured port is kept as evidence, while the reported port and URL follow the
  // live process.
  const auto drifted = classify(row("-Dgw.port=8180"));
  ASSERT_TRUE(drifted);
  EXPECT_EQ(source_of(drifted, "configured_gw_port"), "8080");
  EXPECT_EQ(drifted->server_port, 8180);
  EXPECT_EQ(drifted->server_url, "http://127.0.0.1:8180/pc/PolicyCenter.do");

  // The root appears as a plain argument instead of the devroot property. That is too weak a proof
  // once the port has drifted.
  ProcessRow no_devroot = row("-Dgw.port=8180");
  no_devroot.command = jdk.java().string() + " -Dgw.port=8180 " + root.string() + " " + std::string(kMain);
  EXPECT_FALSE(classify(no_devroot));

  // Another Application with the same main class: the process's own STOP.PORT must name ours.
  applications(app("Server", "-Dgw.port=8080") + app("Other", "-Dgw.port=8280"));
  // Port 8180 belongs to neither Application, and the shared main class could mean either. A
  // STOP.PORT of 8080 equals the configured port of "Server" and settles it; 08080 is the same
  // number but different text, and is refused.
  EXPECT_FALSE(classify(row("-Dgw.port=8180"), "Server"));
  EXPECT_TRUE(classify(row("-Dgw.port=8180 -DSTOP.PORT=8080"), "Server"));
  EXPECT_FALSE(classify(row("-Dgw.port=8180 -DSTOP.PORT=08080"), "Server"));
}

TEST_F(ServerClassificationTest, LivePortTextAndDisplayNames) {
  applications(app("Policy Server", "-Dgw.port=8080") + app("pc", "-Dgw.port=8280", "com.example.Other"));
  // A leading plus sign is accepted when reading the live port, so "+8080" is reported as 8080.
  const auto plus = classify(row("-Dgw.port=+8080"));
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->server_port, 8080);
  EXPECT_EQ(plus->display_name, "Policy Server");
  // "80a0" is not a number and "70000" exceeds the 16-bit port range. The row stays classified,
  // since its devroot proves the project, but port, status and URL are left empty together and the
  // raw text survives in the evidence.
  for (const std::string bad : {"80a0", "70000"}) {
    const auto c = classify(row("-Dgw.port=" + bad));
    ASSERT_TRUE(c) << bad;
    EXPECT_EQ(c->server_port, std::nullopt);
    EXPECT_EQ(c->server_status, std::nullopt);
    EXPECT_EQ(c->server_url, std::nullopt);
    EXPECT_EQ(source_of(c, "gw_port"), bad);
  }
  // The root is again a plain argument, yet it suffices here because the live port equals the
  // configured 8280; compare the drifted port above. The display name gains " Server" for "pc",
  // while "Policy Server" is left as it is.
  ProcessRow other = row("-Dgw.port=8280");
  other.command = jdk.java().string() + " -Dgw.port=8280 " + root.string() + " com.example.Other";
  const auto pc = classify(other);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->display_name, "pc Server");
}

TEST_F(ServerClassificationTest, MachineWideScanUsesTheProjectsTheCommandLineNames) {
  applications(app("Server", "-Dgw.port=8080"));
  fs::create_directory_symlink(root, jdk.base() / "link");
  ProcessRow r =
      row("-Dgw.port=8080 -Dgw.classpath.file=" + (jdk.base() / "link").string() + "/modules/configuration/cp.txt");
  // Neither the request nor the target list names a project, so "Server" can only come from the
  // workspace of a project found through the command line. That line names the project twice,
  // directly and through a link, and the hint is the real root.
  const auto c = classify_server_row(r, ProcessScanRequest{}, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(source_of(c, "application_name"), "Server");
  EXPECT_EQ(c->project_hint, root.string());
  // A request for a project never looks beyond its own targets.
  ProcessScanRequest elsewhere;
  elsewhere.project_root = jdk.project("other").string();
  EXPECT_FALSE(classify_server_row(r, elsewhere, {}));
}

TEST_F(ServerClassificationTest, ExactProcessBehindOnePid) {
  applications(app("Server", "-Dgw.port=8080") + app("Twin", "-Dgw.port=8080"));
  const std::vector<std::string> argv =
      testing::java_argv(jdk, {"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string(), std::string(kMain)});
  // A real process is needed from here on, because the lookup takes a pid and reads the live
  // process itself.
  testing::ScopedChild twin(argv);
  const auto pid = static_cast<std::uint32_t>(twin.pid());
  // Two Applications with one main class and port: never an exact process.
  auto ambiguous = find_exact_configured_server_runtime_process(root, "Server", pid);
  ASSERT_TRUE(ambiguous) << ambiguous.error().text();
  EXPECT_EQ(*ambiguous, std::nullopt);

  // Dropping "Twin" makes the very same process exact, which shows that the ambiguity lay in the
  // configuration alone.
  applications(app("Server", "-Dgw.port=8080"));
  auto exact = find_exact_configured_server_runtime_process(root, "Server", pid);
  ASSERT_TRUE(exact) << exact.error().text();
  ASSERT_TRUE(*exact);
  EXPECT_EQ((*exact)->pid, pid);
  EXPECT_EQ((*exact)->process_instance_id, current_process_instance_id(twin.pid()));
  EXPECT_TRUE((*exact)->start_time);
  EXPECT_EQ((*exact)->command_line, fmt::format("{}", fmt::join(argv, " ")));

  // A wrong Application name or a wrong project gives an empty answer for a pid that was exact a
  // moment ago.
  auto other_application = find_exact_configured_server_runtime_process(root, "Other", pid);
  ASSERT_TRUE(other_application);
  EXPECT_EQ(*other_application, std::nullopt);
  auto other_project = find_exact_configured_server_runtime_process(jdk.project("other"), "Server", pid);
  ASSERT_TRUE(other_project);
  EXPECT_EQ(*other_project, std::nullopt);

  // Without a stable identity the process is still named, without an instance id.
  ProcessRow r = row("-Dgw.port=8080");
  const auto unnamed =
      select_exact_configured_server_runtime_process_from_rows(root, "Server", r.pid, {r}, std::nullopt);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->process_instance_id, std::nullopt);
  // The only row has pid 4242 and the question is about 4243, so the identity passed in has
  // nothing to attach to.
  EXPECT_EQ(select_exact_configured_server_runtime_process_from_rows(root, "Server", r.pid + 1, {r}, "x"),
            std::nullopt);

  // The child must be reaped as well as killed, since an unreaped child keeps its pid in the
  // process table as a zombie.
  twin.kill_all();
  ASSERT_TRUE(twin.reap());
  auto gone = find_exact_configured_server_runtime_process(root, "Server", pid);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(ServerClassificationTest, LiveProjectServerActivity) {
  applications(app("Server", "-Dgw.port=8080", "com.example.CustomMain"));
  // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. A failed lookup is
  // recorded as a test failure and then counts as inactive.
  const auto active = [&] {
    const auto answer = has_live_project_server_activity(root);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer && *answer;
  };
  EXPECT_FALSE(active());
  {
    // A wrapper that merely names the project and the server main class is not Java.
    testing::ScopedChild script({testing::helper_path("fake_process").string(), root.string(), std::string(kMain)});
    EXPECT_FALSE(active());
  }
  // Activity is judged more loosely than a single row: a Gradle launch of runServer counts, and so
  // does a server JVM without a port. The third case runs the standard main class although the
  // configuration names another. The last one matches the configured class regardless of letter
  // case, with the project named merely by a classpath entry below its root.
  const std::vector<std::vector<std::string>> alive = {
      {"-Dgw.port=8080", "-Dgw.devroot.dir=" + root.string(), "com.example.CustomMain"},  // the configured server
      {"-cp", "w.jar", "org.gradle.wrapper.GradleWrapperMain", "-p", root.string(), ":modules:configuration:runServer"},
      {"-Dgw.devroot.dir=" + root.string(), std::string(kMain)},  // a server JVM without its port yet
      {"-cp", root.string() + "/lib", "com.example.custommain"},
  };
  for (const auto& arguments : alive) {
    // The child is scoped to one iteration, so an earlier process cannot answer for a later case
    // or disturb the negative check at the end.
    testing::ScopedChild child(testing::java_argv(jdk, arguments));
    EXPECT_TRUE(active()) << arguments.back();
  }
  // Same port and main class as the configured server, but the devroot is another project's.
  testing::ScopedChild elsewhere(testing::java_argv(
      jdk, {"-Dgw.port=8080", "-Dgw.devroot.dir=" + jdk.project("other").string(), "com.example.CustomMain"}));
  EXPECT_FALSE(active());
}

}  // namespace
}  // namespace velmora::process_scan
