/*
 * Checks how a process row becomes an IDE, build helper or related runtime entry, and how an app
 * bundle path and a gw.port value are cut out of a command line. Some rows carry a pid that no
 * process can hold, so the command text is all there is to judge by; others belong to fake
 * processes that really run, so their live arguments or start time count too. The helpers at the
 * top build the row and the request, and classify() passes both on with no resource counters.
 * Evidence lists are mostly compared whole, so the order of the items is part of what is fixed
 * here.
 */
#include "process_scan/ide_classification.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/ps_observation.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Ev = ProcessScanEvidence;
using S = ProcessEvidenceStrength;

// A pid far above any pid_max: no process can hold it.
constexpr std::uint32_t kNoSuchPid = 4'000'000'000u;
// Main class put at the end of builder commands. It yields two markers at once, intellij_main and
// jps_build_main, as the expected evidence below shows.
const std::string kBuildMain = "org.jetbrains.jps.cmdline.BuildMain";
// The evidence source is compared as text, so a change of wording in the classifier has to be
// repeated here.
const std::string kAmbiguousSource = "conflicting or unresolved intrinsic JPS project identities";

// Fills in pid, command and executable and sets no start time. A test that needs the exact start
// takes its row from observed_row instead.
ProcessRow row_of(std::uint32_t pid, std::string command) {
  ProcessRow row;
  row.pid = pid;
  row.command = std::move(command);
  // The token is cut from row.command because the parameter has been moved from by now.
  row.executable = std::string(first_command_token(row.command));
  return row;
}

// The row of a live process, as the scan's kernel observation shows it. While other processes
// change under load the kernel observation can fail, and the `ps` reading that replaces it
// only estimates start times from elapsed seconds; such a reading is taken again rather than
// used, since a proof binds the exact start.
ProcessRow observed_row(pid_t pid) {
  // The result has two layers, and both must hold a value before the start ticks can be read.
  const auto stat = platform::read_proc_stat(pid);
  const auto exact = stat && *stat ? platform::start_time_unix_millis((*stat)->start_ticks) : std::nullopt;
  // This function returns a value, so gtest's ASSERT macros, which leave with a plain return,
  // cannot be used; failures are recorded and the code goes on.
  EXPECT_TRUE(exact) << "pid " << pid << " has no start time";
  // A steady clock keeps the 20 second limit unaffected by changes of the wall clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested after the body, so at least one observation is made even on a very
  // slow machine.
  do {
    auto observation = collect_process_observation();
    EXPECT_TRUE(observation) << observation.error().text();
    // The failure is already recorded, and error() was streamed on it; the loop ends here because
    // there are no rows to look at.
    if (!observation) break;
    for (const ProcessRow& row : observation->rows) {
      // The pid alone is not enough: an estimated start may be off, and the row then fails to
      // match, which leads to another observation.
      if (row.pid == static_cast<std::uint32_t>(pid) && exact &&
          row.start_time_ms == static_cast<std::uint64_t>(*exact)) {
        return row;
      }
    }
  } while (std::chrono::steady_clock::now() < until);
  ADD_FAILURE() << "pid " << pid << " is not observed with its exact start time";
  return {};
}

// Puts one space between arguments and quotes nothing, so {"java", "-cp", "x.jar"} gives "java -cp
// x.jar", and an argument with a space inside can no longer be told from two arguments.
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Without a root, project_root keeps the request's default, which stands for a scan not tied to a
// project.
ProcessScanRequest for_root(std::optional<fs::path> root) {
  ProcessScanRequest request;
  if (root) request.project_root = root->string();
  return request;
}

// The default probe is empty, so a native Studio proof can play a part only in the calls that pass
// ide::native_studio::probe.
std::optional<ProcessScanEntry> classify(const ProcessRow& row, std::optional<fs::path> root = std::nullopt,
                                         const ide::native_studio::Probe& probe = {}) {
  return classify_ide_with_resource_usage(row, for_root(root), ProcessResourceUsagePolicy::none(), probe);
}

// Three markers in the command text name the product, yet confidence stays medium because nothing
// ties the process to a project. The pid does not exist, so the result cannot come from a live
// process.
TEST(IdeClassification, StudioBundleWithPlatformPrefixAndNoProject) {
  const auto entry = classify(
      row_of(kNoSuchPid, "/Applications/Zedorizid Studio.app/Contents/MacOS/idea -Didea.platform.prefix=studio"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, ProcessScanKind::zedorizid_studio);
  EXPECT_EQ(entry->display_name, "Zedorizid Studio");
  EXPECT_EQ(entry->confidence, ProcessScanConfidence::medium);
  EXPECT_EQ(entry->recommended_action, ProcessScanAction::observe_only);
  EXPECT_EQ(entry->evidence, (std::vector<Ev>{{"idea_platform_prefix", S::strong, "argv"},
                                              {"zedorizid_studio_name", S::strong, "argv"},
                                              {"ide_app_path", S::strong, "/Applications/Zedorizid Studio.app"}}));
  EXPECT_EQ(entry->project_hint, std::nullopt);
  // The entry carries a fixed placeholder here, so neither the path nor the options of the command
  // show up in this field.
  EXPECT_EQ(entry->command_redacted, "<redacted>");
  EXPECT_FALSE(entry->termination_allowed);
  // The policy is none, so the counter stays empty rather than zero, which would read as a
  // measured value.
  EXPECT_EQ(entry->cpu_tenths_percent, std::nullopt);
}

// The launcher's own command says nothing about Studio, so the probe has to supply the proof. The
// proof is bound to pid and start time together, which is why the row must come from a real
// observation.
TEST(IdeClassification, NativeStudioProofGivesHighConfidenceOnlyForItsOwnStart) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("projects/pc");
  const auto idea = studio.launch_native(root);
  const ProcessRow row = observed_row(idea->pid());
  // The instance id is the source expected in the native_studio_profile evidence; it ties the
  // evidence to this one run of the pid.
  const auto id = current_process_instance_id(idea->pid());
  ASSERT_TRUE(id);

  // The proof names the project by itself, so kind, confidence and project hint must be the same
  // with and without a requested root.
  for (const auto& request_root : {std::optional<fs::path>(root), std::optional<fs::path>()}) {
    SCOPED_TRACE(request_root ? "with the project requested" : "without a project");
    const auto entry = classify(row, request_root, ide::native_studio::probe);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, ProcessScanKind::zedorizid_studio);
    EXPECT_EQ(entry->confidence, ProcessScanConfidence::high);
    EXPECT_EQ(entry->project_hint, root.string());
    // The bundle's launcher, though the bundle's name has a space.
    EXPECT_EQ(entry->executable, "idea");
    std::vector<Ev> want{{"native_studio_profile", S::strong, *id},
                         {"ide_app_path", S::strong, studio.bundle().string()}};
    // A requested project adds one item, and it goes in front of the others: project_path,
    // native_studio_profile, ide_app_path.
    if (request_root) want.insert(want.begin(), Ev{"project_path", S::strong, "argv"});
    EXPECT_EQ(entry->evidence, want);
  }

  // A proof taken for a process that started at another time is no proof of this row.
  ProcessRow later = row;
  // One millisecond is enough to break the match; there is no tolerance between the row's start
  // and the proof's.
  later.start_time_ms = *row.start_time_ms + 1;
  EXPECT_EQ(classify(later, root, ide::native_studio::probe), std::nullopt);
  // Without the probe, the bare launcher shows no marker at all.
  EXPECT_EQ(classify(row, root), std::nullopt);
}

// The main class decides, not the mere presence of its name in the command. The bundle path, on
// the other hand, is accepted from inside a property value, here the one of -Dide.bundle.
TEST(IdeClassification, PlainIntellijIsAMediumStudioAndAnotherMainClassIsNothing) {
  testing::FakeJdk jdk;
  const auto intellij_argv = testing::java_argv(
      jdk, {"-Dide.bundle=/Applications/IntelliJ IDEA.app/Contents/lib", "-cp", "x.jar", "com.intellij.idea.Main"});
  // The child really runs with these arguments, so the row's pid leads to a process whose
  // arguments agree with the command text.
  testing::ReportingChild intellij(intellij_argv, {});
  const auto entry = classify(row_of(static_cast<std::uint32_t>(intellij.pid()), joined(intellij_argv)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, ProcessScanKind::zedorizid_studio);
  EXPECT_EQ(entry->confidence, ProcessScanConfidence::medium);
  EXPECT_EQ(entry->executable, "java");
  EXPECT_EQ(entry->evidence, (std::vector<Ev>{{"intellij_main", S::strong, "argv"},
                                              {"ide_app_path", S::strong, "/Applications/IntelliJ IDEA.app"}}));

  // The IntelliJ class named only in a property: the process runs another main class.
  const auto other_argv = testing::java_argv(jdk, {"-Dwrapped=com.intellij.idea.Main", "org.example.Tool"});
  // The command text still contains the class name, so a plain text search would match; the
  // expected result is no entry at all.
  testing::ReportingChild other(other_argv, {});
  EXPECT_EQ(classify(row_of(static_cast<std::uint32_t>(other.pid()), joined(other_argv))), std::nullopt);
}

// The properties file lies under .idea/settings of the project, and that path binds the process to
// it. No probe is passed, so the high confidence comes from the arguments alone. The prefix is
// written "Studio" here and "studio" elsewhere, and both are recognised.
TEST(IdeClassification, StudioBoundByItsProfilePath) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("pc");
  const fs::path sibling = studio.project("bc");
  const auto argv =
      std::vector<std::string>{studio.java().string(),
                               "-Didea.platform.prefix=Studio",
                               "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string(),
                               "-cp",
                               "x.jar",
                               "com.intellij.idea.Main"};
  testing::ReportingChild process(argv, {});
  const ProcessRow row = row_of(static_cast<std::uint32_t>(process.pid()), joined(argv));

  struct Case {
    const char* name;
    std::optional<fs::path> request_root;
    ProcessScanConfidence confidence;
    // Expected project_hint; nullopt means that the entry must name no project.
    std::optional<std::string> hint;
  };
  // Asking for the sibling does not hide the process: it is still a Studio, but it drops to medium
  // and gives no hint, so it is not presented as belonging to the project that was asked for.
  const Case cases[] = {
      {"its own project requested", root, ProcessScanConfidence::high, root.string()},
      {"no project requested: the profile names it", std::nullopt, ProcessScanConfidence::high, root.string()},
      {"another project requested", sibling, ProcessScanConfidence::medium, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = classify(row, c.request_root);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, ProcessScanKind::zedorizid_studio);
    EXPECT_EQ(entry->confidence, c.confidence);
    EXPECT_EQ(entry->project_hint, c.hint);
    // This compares the last item alone and leaves the ones before it open; the bundle path is
    // expected at the end in all three cases.
    EXPECT_EQ(entry->evidence.back(), (Ev{"ide_app_path", S::strong, studio.bundle().string()}));
  }
}

// With no process behind the pid, the builder's arguments cannot be inspected and its project
// stays unresolved. The helper is still reported, but with low confidence and for manual review.
// Confidence does not follow from the strength of single items: three of the four are strong, and
// one of those states the ambiguity itself.
TEST(IdeClassification, JpsBuilderWhoseArgumentsCannotBeReadIsALowConfidenceHelper) {
  const auto entry = classify(row_of(
      kNoSuchPid, "/Applications/Zedorizid Studio.app/Contents/jbr/Contents/Home/bin/java -cp x.jar " + kBuildMain));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, ProcessScanKind::ide_build_helper);
  EXPECT_EQ(entry->display_name, "IDE Build Helper");
  EXPECT_EQ(entry->confidence, ProcessScanConfidence::low);
  EXPECT_EQ(entry->recommended_action, ProcessScanAction::manual_review);
  EXPECT_EQ(entry->project_hint, std::nullopt);
  EXPECT_EQ(entry->evidence, (std::vector<Ev>{{"intellij_main", S::strong, "argv"},
                                              {"jps_build_main", S::medium, "argv"},
                                              {"ide_app_path", S::strong, "/Applications/Zedorizid Studio.app"},
                                              {"jps_project_ownership_ambiguous", S::strong, kAmbiguousSource}}));
}

// Each case starts a real builder with its own options, since the project roots are taken from the
// process behind the pid. A builder reaches medium at best here, even when its one root is the
// requested one.
TEST(IdeClassification, JpsBuildersByTheirProjectRoots) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("pc");
  const fs::path other = jdk.project("bc");

  struct Case {
    const char* name;
    // JVM options placed before the class path and the main class; after the main class they would
    // be program arguments.
    std::vector<std::string> options;
    std::optional<fs::path> request_root;
    ProcessScanConfidence confidence;
    std::optional<std::string> hint;
    // The complete list in its expected order: project_path if the requested project matched, then
    // the two main class markers, then the ambiguity.
    std::vector<Ev> evidence;
  };
  const Ev intellij{"intellij_main", S::strong, "argv"};
  const Ev jps{"jps_build_main", S::medium, "argv"};
  const Ev project{"project_path", S::strong, "argv"};
  const Ev ambiguous{"jps_project_ownership_ambiguous", S::strong, kAmbiguousSource};
  // A single root gives medium, requested or not. Without a root property, the requested path may
  // still turn up in another argument, as in -Dwork=<root>/out, and that also gives medium. Low
  // has two forms: with nothing named there is no ambiguity item, while a project property without
  // a value, or two properties that name different projects, adds one. In the low cases the hint
  // is empty, so no project is guessed.
  const Case cases[] = {
      {"one root",
       {"-Dpreload.project.path=" + root.string()},
       std::nullopt,
       ProcessScanConfidence::medium,
       root.string(),
       {intellij, jps}},
      {"one root, requested",
       {"-Dpreload.project.path=" + root.string()},
       root,
       ProcessScanConfidence::medium,
       root.string(),
       {project, intellij, jps}},
      {"no root, the requested project named",
       {"-Dwork=" + root.string() + "/out"},
       root,
       ProcessScanConfidence::medium,
       root.string(),
       {project, intellij, jps}},
      {"no root, nothing named", {"-Xmx1g"}, root, ProcessScanConfidence::low, std::nullopt, {intellij, jps}},
      {"a bare project property",
       {"-Dpreload.project.path"},
       std::nullopt,
       ProcessScanConfidence::low,
       std::nullopt,
       {intellij, jps, ambiguous}},
      {"two projects",
       {"-Dpreload.project.path=" + root.string(), "-Dgosu.jar.projectRoot=" + other.string()},
       std::nullopt,
       ProcessScanConfidence::low,
       std::nullopt,
       {intellij, jps, ambiguous}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is extended because the case table is const.
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-cp", "jps.jar", kBuildMain});
    const auto argv = testing::java_argv(jdk, arguments);
    testing::ReportingChild builder(argv, {});
    const auto entry = classify(row_of(static_cast<std::uint32_t>(builder.pid()), joined(argv)), c.request_root);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, ProcessScanKind::ide_build_helper);
    EXPECT_EQ(entry->confidence, c.confidence);
    // The action follows from the confidence: low asks for manual review, medium for observing
    // only.
    EXPECT_EQ(entry->recommended_action, c.confidence == ProcessScanConfidence::low ? ProcessScanAction::manual_review
                                                                                    : ProcessScanAction::observe_only);
    EXPECT_EQ(entry->project_hint, c.hint);
    EXPECT_EQ(entry->evidence, c.evidence);
    EXPECT_EQ(entry->executable, "java");
  }
}

// The cache is keyed by pid and passed in by the caller, so several classifications of one row can
// share a single inspection.
TEST(IdeClassification, CachedInspectionIsTakenOnceAndReused) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("pc");
  const auto argv = testing::java_argv(jdk, {"-Dpreload.project.path=" + root.string(), "-cp", "j.jar", kBuildMain});
  testing::ReportingChild builder(argv, {});
  const ProcessRow row = row_of(static_cast<std::uint32_t>(builder.pid()), joined(argv));
  const auto none = ProcessResourceUsagePolicy::none();

  JpsInspectionCache cache;
  // The empty braces stand for a request without a project and for an empty probe.
  const auto first = classify_ide_with_cached_jps_inspection(row, {}, none, cache, {});
  ASSERT_TRUE(first);
  // This must hold before at() is called, which throws for a missing key.
  ASSERT_TRUE(cache.contains(row.pid));
  EXPECT_EQ(cache.at(row.pid).kind, JpsProcessInspection::Kind::jps_builder);

  // The cached outcome stands for the rest of the scan, even when the process has gone since.
  builder.end();
  // The builder has ended, so a new inspection could not read its arguments and would give the
  // low, ambiguous result. An entry equal to the first shows that the stored inspection was used.
  EXPECT_EQ(classify_ide_with_cached_jps_inspection(row, {}, none, cache, {}), first);
  // The stored outcome is replaced while the row still names exactly one root. Low confidence
  // below can therefore come from the cache alone, not from the command text.
  cache[row.pid] = JpsProcessInspection::ambiguous();
  const auto from_cache = classify_ide_with_cached_jps_inspection(row, {}, none, cache, {});
  ASSERT_TRUE(from_cache);
  EXPECT_EQ(from_cache->confidence, ProcessScanConfidence::low);

  // Rows without the JPS marker never enter the cache.
  const auto studio = classify_ide_with_cached_jps_inspection(
      row_of(kNoSuchPid, "/opt/Studio.app/Contents/MacOS/idea -Didea.platform.prefix=studio"), {}, none, cache, {});
  EXPECT_TRUE(studio);
  // The one key left is the builder's pid; a Studio row was classified without adding its own.
  EXPECT_EQ(cache.size(), 1u);
}

// The pid does not exist, so the counters can come from nowhere but the supplied policy.
TEST(IdeClassification, CountersComeFromTheUsagePolicy) {
  // The order is memory in bytes, processor share, memory share. Shares are in tenths of a
  // percent, so 15 means 1.5 percent and 3 means 0.3 percent.
  const ProcessResourceUsage usage{2048, 15, 3};
  const auto entry = classify_ide_with_resource_usage(
      row_of(kNoSuchPid, "/opt/Studio.app/Contents/MacOS/idea -Didea.platform.prefix=studio"), {},
      ProcessResourceUsagePolicy::supplied(usage), {});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->cpu_tenths_percent, 15u);
  EXPECT_EQ(entry->memory_bytes, 2048u);
  EXPECT_EQ(entry->memory_tenths_percent, 3u);
}

// The path begins at a slash or backslash that stands at the start of the text or after a boundary
// such as a space, an equals sign, a quote or a colon, and it ends with ".app".
TEST(AppBundlePath, FoundByTheSeparatorThatStartsIt) {
  struct Case {
    const char* command_line;
    std::optional<std::string> path;
  };
  // Spaces inside the bundle name are kept. In "C:\Apps\Y.app" the path starts after the colon, so
  // the drive letter is lost. In "relative/Studio.app" the slash follows a letter, so no path
  // starts there. The last row puts U+3000 in front, a space that takes three bytes in UTF-8, so a
  // test of single bytes would not see the boundary.
  const Case cases[] = {
      {"-Dsome.path=/Applications/Zedorizid Studio.app/Contents/MacOS/idea", "/Applications/Zedorizid Studio.app"},
      {"/Applications/Studio.app/Contents/MacOS/idea x", "/Applications/Studio.app"},
      {"java -cp \"/opt/My IDE.app/Contents/lib/a.jar\"", "/opt/My IDE.app"},
      {"java -cp a.jar:/opt/X.app/Contents/lib/b.jar", "/opt/X.app"},
      {"java -cp 'C:\\Apps\\Y.app/Contents/lib'", "\\Apps\\Y.app"},
      {"relative/Studio.app/Contents/MacOS/idea", std::nullopt},
      {"Studio.app/Contents", std::nullopt},
      {"java -cp x.jar", std::nullopt},
      {"\u3000/opt/Wide.app/Contents/x", "/opt/Wide.app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_bundle_path_in_command_line(c.command_line), c.path) << c.command_line;
  }
}

// A command can fit several roles, and the first in the order of precedence wins. Starting the
// server comes before the Gradle role that carries it out.
TEST(RelatedRuntime, RolesInTheirOrderOfPrecedence) {
  struct Case {
    // The command from the main class on, with the arguments that may change the role.
    const char* main;
    const char* display;
    const char* marker;
    ProcessScanKind kind;
  };
  // The first two rows are a wrapper and a daemon, yet both count as server launch because of the
  // runServer task, found behind a module path and in another letter case. The last two rows have
  // no such task and keep their Gradle role.
  const Case cases[] = {
      {"org.gradle.wrapper.GradleWrapperMain :modules:configuration:runServer", "Server Launch Helper",
       "gwb_run_server", ProcessScanKind::server_helper},
      {"org.gradle.launcher.daemon.bootstrap.GradleDaemon RunServer", "Server Launch Helper", "gwb_run_server",
       ProcessScanKind::server_helper},
      {"gw.lang.gosuc.cli.CommandLineCompiler", "Gosu Compiler", "gosu_compiler", ProcessScanKind::ide_build_helper},
      {"worker.org.gradle.process.internal.worker.GradleWorkerMain", "Gradle Worker", "gradle_worker",
       ProcessScanKind::ide_build_helper},
      {"org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5", "Gradle Daemon", "gradle_daemon",
       ProcessScanKind::ide_build_helper},
      {"org.gradle.wrapper.GradleWrapperMain build", "Gradle Wrapper", "gradle_wrapper",
       ProcessScanKind::ide_build_helper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    // The command does not contain /p/proj, and the entry names it all the same: this function
    // takes the root as settled by its caller and does not check it.
    const auto entry = classify_related_runtime_for_root(row_of(42, std::string("/jdk/bin/java -cp g.jar ") + c.main),
                                                         "/p/proj", ProcessResourceUsagePolicy::none());
    EXPECT_EQ(entry.display_name, c.display);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.evidence, (std::vector<Ev>{{"project_root", S::strong, "argv"}, {c.marker, S::medium, "argv"}}));
    EXPECT_EQ(entry.confidence, ProcessScanConfidence::medium);
    EXPECT_EQ(entry.recommended_action, ProcessScanAction::manual_review);
    EXPECT_EQ(entry.project_hint, "/p/proj");
    EXPECT_EQ(entry.executable, "java");
    // None of the commands sets gw.port, so the port must stay empty.
    EXPECT_FALSE(entry.server_port);
  }
}

// A value counts when it follows -Dgw.port or --systemProperty; a bare gw.port=8080 argument does
// not.
TEST(RelatedRuntime, PortFromTheVmPropertyOrAGradleSystemProperty) {
  struct Case {
    const char* command_line;
    std::optional<std::uint16_t> port;
  };
  // A leading plus and quotes around the value are dropped, so +8080 gives 8080. The number must
  // fit a port: 70000 is above 65535 and gives none, as do a lone plus, a negative number and an
  // empty value. Of two system properties the first wins. A VM property that is present but
  // unreadable ends the search, so abc is not replaced by the valid 8080 behind it.
  const Case cases[] = {
      {"java -Dgw.port=8180 x", 8180},
      {"java -Dgw.port = 8181 x", 8181},
      {"gradlew --systemProperty gw.port=+8080 runServer", 8080},
      {"gradlew --systemProperty=gw.port='9000' x", 9000},
      {"gradlew --systemProperty \"gw.port=9001\"", std::nullopt},  // the token starts with a quote
      {"gradlew --systemProperty gw.port=\"9002\"", 9002},
      {"gradlew --systemProperty gw.port=70000", std::nullopt},
      {"gradlew --systemProperty gw.port=+", std::nullopt},
      {"gradlew --systemProperty gw.port=-1", std::nullopt},
      {"gradlew --systemProperty gw.port=", std::nullopt},
      {"gradlew --systemProperty gw.port=1 --systemProperty gw.port=2", 1},
      {"java -Dgw.port=abc --systemProperty gw.port=8080", std::nullopt},  // the VM property is the value
      {"gradlew gw.port=8080", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(related_runtime_gw_port(c.command_line), c.port) << c.command_line;
  }
}

// Unlike classify_related_runtime_for_root, the function used first checks that the command
// belongs to the root asked for, and returns nothing if it does not.
TEST(RelatedRuntime, GradleDaemonOfTheProjectWithItsPortAndCounters) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("pc");
  // The sibling must exist on disk, so that the refusal at the end is about another project and
  // not about a missing directory.
  jdk.project("bc");
  // The command names the real directory; asking through the link must still find the daemon,
  // although the two texts differ.
  fs::create_directory_symlink(root, jdk.base() / "pc-link");
  const ProcessRow daemon =
      row_of(kNoSuchPid,
             jdk.java().string() + " -Dgw.devroot.dir=" + root.string() +
                 " -cp g.jar org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5 --systemProperty gw.port=+8080");

  for (const fs::path& asked : {root, jdk.base() / "pc-link"}) {
    SCOPED_TRACE(asked.string());
    const auto entry = classify_related_runtime_without_resource_usage(daemon, asked.string());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->display_name, "Gradle Daemon");
    EXPECT_EQ(entry->kind, ProcessScanKind::ide_build_helper);
    // The hint is the real directory in both rounds, also when the link was asked for.
    EXPECT_EQ(entry->project_hint, root.string());
    // The command says +8080; both the port and the source of its evidence hold the plain number.
    EXPECT_EQ(entry->server_port, 8080);
    EXPECT_EQ(entry->evidence, (std::vector<Ev>{{"project_root", S::strong, "argv"},
                                                {"gradle_daemon", S::medium, "argv"},
                                                {"gw_port", S::medium, "8080"}}));
    EXPECT_EQ(entry->cpu_tenths_percent, std::nullopt);
    EXPECT_EQ(entry->memory_bytes, std::nullopt);
  }
  EXPECT_EQ(classify_related_runtime_without_resource_usage(daemon, (jdk.base() / "bc").string()), std::nullopt);

  // The same daemon with supplied counters: 7 is 0.7 percent of processor time. The result is an
  // entry and not an optional, since the root is taken as given.
  const auto counted = classify_related_runtime_for_root(
      daemon, root, ProcessResourceUsagePolicy::supplied(ProcessResourceUsage{1024, 7, 1}));
  EXPECT_EQ(counted.cpu_tenths_percent, 7u);
  EXPECT_EQ(counted.memory_bytes, 1024u);
}

}  // namespace
}  // namespace velmora::process_scan
