// Row pre-filters: Java and IDE recognition, collection helpers, server markers, display names,
// and the first-wins evidence append.

#include "process_scan/row_filters.hpp"

namespace velmora::process_scan {
namespace {

// Pid and start time are fixed so that cases differ only in executable and command.
ProcessRow row(std::string executable, std::string command) {
  return ProcessRow{.pid = 100, .start_time_ms = 1, .executable = std::move(executable), .command = std::move(command)};
}

TEST(ProcessRowFilters, JavaExecutable) {
  struct Case {
    std::string_view text;
    bool exact;
    bool ignoring_case;
  };
  // The last part after `/` or `\` is compared whole, once spaces, quotes and trailing colons are
  // trimmed. For the text with inner quotes, the outer trim leaves `/opt/x/"java`, whose last part
  // `"java` needs a second trim to match. A trailing slash leaves an empty last part, so
  // `/usr/bin/java/` fails, and `java8` fails because a prefix is not enough.
  const Case cases[] = {
      {"\"/usr/bin/java\"", true, true},
      {"  '/usr/lib/jvm/bin/java'  ", true, true},
      {"jdk\\bin\\javaw.exe", true, true},
      {"java:", true, true},
      {"java::", true, true},
      {"C:\\jdk\\bin\\java.exe", true, true},
      {"/opt/jdk/bin/javaw", true, true},
      {"\"/opt/x/\"java\"\"", true, true},  // quotes around the last part are trimmed again
      {"java8", false, false},
      {"Java", false, true},
      {"/usr/bin/JAVA.EXE", false, true},
      {"/usr/bin/javac", false, false},
      {"/usr/bin/java/", false, false},
      {"", false, false},
      {"javascript", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_java_executable(c.text), c.exact) << c.text;
    EXPECT_EQ(is_java_executable_ignoring_ascii_case(c.text), c.ignoring_case) << c.text;
  }
}

TEST(ProcessRowFilters, Basename) {
  // Blank text gives `unknown`; otherwise the last real component is taken, passing over a
  // trailing slash or `.`, so `/opt/idea/.` gives `idea`. A text ending in `..` has no name and
  // comes back whole. A backslash is no separator here, unlike in the Java check above, so a
  // Windows path is returned unsplit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unknown"},
      {" \t ", "unknown"},
      {"/usr/bin/java", "java"},
      {"  /usr/bin/java  ", "java"},
      {"java", "java"},
      {"/opt/idea/bin/", "bin"},
      {"/opt/idea/.", "idea"},
      {"/", "/"},  // no final component: the trimmed text
      {"/opt/..", "/opt/.."},
      {"/opt/\xff\xfe", "/opt/\xff\xfe"},  // component not UTF-8: the trimmed text
      {"C:\\jdk\\bin\\java.exe", "C:\\jdk\\bin\\java.exe"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(basename(text), expected) << text;
}

TEST(ProcessRowFilters, EvidenceKeepsFirstItemOfAMarker) {
  std::vector<ProcessScanEvidence> evidence;
  push_process_evidence_if_missing(evidence, "gw_port", ProcessEvidenceStrength::medium, "8180");
  push_process_evidence_if_missing(evidence, "project_root", ProcessEvidenceStrength::strong, "argv");
  const auto before = evidence;
  // Neither a stronger item nor an exact repeat gets in once the marker is present, so whoever
  // pushes first decides strength and value: `gw_port` stays medium with 8180.
  push_process_evidence_if_missing(evidence, "gw_port", ProcessEvidenceStrength::strong, "9090");
  push_process_evidence_if_missing(evidence, "gw_port", ProcessEvidenceStrength::medium, "8180");
  EXPECT_EQ(evidence, before);
  // Markers are compared with case, so this one is new and goes to the end.
  push_process_evidence_if_missing(evidence, "GW_PORT", ProcessEvidenceStrength::weak, "1");
  ASSERT_EQ(evidence.size(), 3u);
  EXPECT_EQ(evidence[2].marker, "GW_PORT");
}

TEST(ProcessRowFilters, IdeAndJpsMarkers) {
  struct Case {
    std::string_view executable;
    std::string_view command;
    bool ide;
    bool jps;
  };
  // A row with the JPS marker also counts as an IDE row, while the reverse need not hold. The JPS
  // build class matches in any ASCII case, but the IDE main class must be spelled exactly. The
  // application name is accepted in two spellings rather than by folding, since the all-capitals
  // one fails. An executable whose last part is `idea` suffices even when the command says
  // otherwise; `idea.sh` does not.
  const Case cases[] = {
      {"/jdk/bin/java", "/jdk/bin/java org.jetbrains.jps.cmdline.BuildMain 127.0.0.1 1234", true, true},
      {"/jdk/bin/java", "java ORG.JETBRAINS.JPS.CMDLINE.BUILDMAIN", true, true},
      {"/jdk/bin/java", "java com.velmora.VelmoraJpsController$BuildMainLauncher /p", true, true},
      {"/jdk/bin/java", "java org.jetbrains.jps.cmdline.Launcher", false, false},
      {"/jdk/bin/java", "java -Dapple.awt.application.name=Zedorizid Studio -cp x", true, false},
      {"/jdk/bin/java", "java -Dapple.awt.application.name=\"zedorizid studio\" -cp x", true, false},
      {"/jdk/bin/java", "java -Dapple.awt.application.name=ZEDORIZID STUDIO", false, false},
      {"/jdk/bin/java", "java -Didea.platform.prefix=studio", true, false},
      {"/jdk/bin/java", "java -Didea.platform.prefix=Idea", false, false},
      {"/jdk/bin/java", "java -Didea.properties.file=/x/idea.properties", true, false},
      {"/jdk/bin/java", "java com.intellij.idea.Main", true, false},
      {"/jdk/bin/java", "java COM.INTELLIJ.IDEA.MAIN", false, false},
      {"/Apps/Studio.app/Contents/MacOS/idea", "/Apps/Studio.app/Contents/MacOS/idea", true, false},
      {"/opt/studio/bin/idea", "idea-launcher", true, false},
      {"/opt/studio/bin/idea.sh", "/opt/studio/bin/idea.sh", false, false},
      {"/usr/bin/sleep", "sleep 5", false, false},
  };
  for (const auto& c : cases) {
    const ProcessRow r = row(std::string(c.executable), std::string(c.command));
    EXPECT_EQ(could_be_ide_row(r), c.ide) << c.command;
    EXPECT_EQ(row_has_raw_jps_marker(r), c.jps) << c.command;
  }
  // Case folding is ASCII only: a long s (U+017F) does not stand for "s".
  EXPECT_FALSE(command_has_raw_jps_marker("java org.jetbrains.jp\u017F.cmdline.BuildMain"));
}

TEST(ProcessRowFilters, JavaRuntimeRows) {
  struct Case {
    std::string_view executable;
    std::string_view command;
    bool java;
  };
  // Either the executable is java or the command holds a java path that ends at a space, tab,
  // quote or the end of the text. `javac`, `java.exec` and `java/lib` fail because another
  // character follows the name.
  const Case cases[] = {
      {"/usr/bin/java", "", true},
      {"/usr/bin/JAVA", "", true},
      {"", "  /usr/bin/Java -version", true},
      {"/bin/sh", "/bin/sh -c \"/opt/jdk/bin/java -jar x.jar\"", true},
      {"/bin/sh", "/bin/sh -c '/opt/jdk/bin/java'", true},
      {"cmd", "C:\\JDK\\BIN\\JAVA.EXE -jar x.jar", true},
      {"/bin/sh", "/bin/sh /opt/jdk/bin/java\t-cp", true},
      {"/bin/sh", "/bin/sh /opt/jdk/bin/java", true},
      {"/bin/sh", "/bin/sh /opt/jdk/bin/javac -d out", false},
      {"/bin/sh", "/bin/sh /opt/jdk/bin/java.exec", false},
      {"/bin/sh", "/bin/sh /opt/jdk/bin/java/lib", false},
      {"/bin/sh", "/bin/sh -Dgw.port=8180", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(could_be_java_runtime_row(row(std::string(c.executable), std::string(c.command))), c.java) << c.command;
  }
}

TEST(ProcessRowFilters, RelatedRuntimeAndInstanceIdentityCandidates) {
  const ProcessRow gradle = row("/jdk/bin/java", "/jdk/bin/java org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5");
  const ProcessRow gosu = row("/jdk/bin/java", "java -cp x gw.lang.gosuc.cli.CommandLineCompiler");
  // This row names a Gradle class but runs under bash, and the next has a Java executable but the
  // class in lower case. Each lacks one of the two conditions, and both must be refused.
  const ProcessRow gradle_by_shell = row("/bin/bash", "bash org.gradle.wrapper.GradleWrapperMain");
  const ProcessRow gradle_lower = row("/jdk/bin/java", "java org.gradle.wrapper.gradlewrappermain");
  EXPECT_TRUE(could_be_related_runtime_row(gradle));
  EXPECT_TRUE(could_be_related_runtime_row(gosu));
  EXPECT_FALSE(could_be_related_runtime_row(gradle_by_shell));
  EXPECT_FALSE(could_be_related_runtime_row(gradle_lower));

  const ProcessRow server = row("/jdk/bin/java", "/jdk/bin/java -Dgw.port=8180 -cp x Main");
  const ProcessRow server_by_shell = row("/bin/sh", "/bin/sh -c echo -Dgw.port=8180");
  const ProcessRow plain_java = row("/jdk/bin/java", "/jdk/bin/java -jar app.jar");
  const ProcessRow studio = row("/jdk/bin/java", "/jdk/bin/java com.intellij.idea.Main");
  // A Java executable alone is not enough, as `plain_java` shows: it takes a server option, an IDE
  // main class or a build tool's class beside it. The server option under a shell is refused too.
  EXPECT_TRUE(could_have_process_instance_identity(server));
  EXPECT_FALSE(could_have_process_instance_identity(server_by_shell));
  EXPECT_FALSE(could_have_process_instance_identity(plain_java));
  EXPECT_TRUE(could_have_process_instance_identity(studio));
  EXPECT_TRUE(could_have_process_instance_identity(gradle));
}

TEST(ProcessRowFilters, CollectionHelpers) {
  // The ps pattern is tried at the start of the text, after leading blanks and in any case, so
  // `/bin/ps` misses it. The Win32_Process pattern needs a space on both sides, so a command that
  // begins or ends with it is missed.
  const std::pair<std::string_view, bool> cases[] = {
      {"ps -axo pid=,ppid=,etime=,args=", true},
      {"   PS -AXO pid,args", true},
      {"/bin/ps -axo pid", false},
      {"powershell Get-CimInstance Win32_Process | x", true},
      {"powershell GET-CIMINSTANCE WIN32_PROCESS", false},  // no space after it
      {"Get-CimInstance Win32_Process x", false},           // no space before it
      {"pwsh ... | Select-Object ProcessId,Name,CommandLine", true},
      {"/home/u/.codex/bin/agent", true},
      {"/Applications/Codex Computer Use.app/Contents/MacOS/x", true},
      {"SkyComputerUseClient --serve", true},
      {"/usr/bin/java -Dgw.port=8180", false},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(is_collection_helper(row("", std::string(command))), expected) << command;
  }
}

TEST(ProcessRowFilters, ServerSafetyMarkers) {
  // Option names are matched with their case, unlike the JPS marker: `-DSTOP.PORT` counts and
  // `-Dstop.port` does not, while `-Dgw.port` counts and `-DGW.PORT` does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"java com.zedorizid.commons.jetty.GWServerJettyServerMain", true},
      {"java -Dgw.port=8180", true},
      {"java -DSTOP.PORT=8181", true},
      {"java -Dgw.devroot.dir=/p", true},
      {"java -Dgw.classpath.file=/p/cp.txt", true},
      {"java -Dvelmora.launch.id=abc", true},
      {"java -DGW.PORT=8180", false},
      {"java -Dstop.port=8181", false},
      {"java -jar app.jar", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(java_row_text_has_zedorizid_server_safety_marker(text), expected) << text;
  }
}

}  // namespace
}  // namespace velmora::process_scan
