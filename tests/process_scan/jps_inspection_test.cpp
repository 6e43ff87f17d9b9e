/*
 * Checks how a process is recognised as a JPS builder and what its command line reveals: the
 * entrypoint, the project roots and the maximum heap. Most tests call pure functions on argument
 * lists, passing on the indices that mark the end of the JVM options and the position of the
 * builder class. The last test starts real children and runs the whole inspection, which goes from
 * the hints in a listing row to the arguments of the live process. Conflicting or unreadable
 * evidence gives an ambiguous or empty result instead of a guess.
 */
#include "process_scan/jps_inspection.hpp"

#include <gtest/gtest.h>

#include "process_scan/row_filters.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Entry = JpsEntrypoint;
using EntryKind = JpsEntrypointKind::Kind;
using Inference = JpsProjectRootInference;
using Inspection = JpsProcessInspection;
using Args = std::vector<std::string>;

const std::string kBuildMain{kJpsBuildMainClass};
const std::string kController{kEngineJpsControllerClass};
const std::string kLauncher{kJpsLauncherClass};
const std::string kLauncherJar = "/opt/Studio.app/Contents/plugins/java/lib/jps-launcher.jar";

// The launcher form is accepted when its class path is one absolute path to the launcher jar and
// the launcher is followed by a class path and a single builder name. A second entry, a relative
// jar or a repeated builder name makes it ambiguous. A builder name that merely follows another
// main class does not count.
TEST(JpsEntrypoint, DirectAndLauncherForms) {
  struct Case {
    Args args;
    JpsEntrypointKind want;
  };
  // The numbers are the end of the JVM options, exclusive, and the index of the builder class;
  // they stay 0 for the other kinds. In the direct form both are 2. In the launcher form "-cp" at
  // 2 ends the options, and the builder stands at 6, behind the launcher and its class path
  // argument.
  const std::vector<Case> cases = {
      {{"/jdk/bin/java", "-Xmx1g", kBuildMain, "a"}, {EntryKind::stock_builder, 2, 2}},
      {{"/jdk/bin/java", "-cp", "x.jar", kController}, {EntryKind::engine_controller, 0, 0}},
      {{"/JDK/BIN/JAVA", "-Dx=1", "-cp", kLauncherJar, kLauncher, "/b/cp.jar", kBuildMain, "/p"},
       {EntryKind::stock_builder, 2, 6}},
      {{"java", "-classpath", "C:\\Studio\\PLUGINS\\java\\lib\\jps-launcher.JAR", kLauncher, "cp", kBuildMain},
       {EntryKind::ambiguous, 0, 0}},  // "C:" splits the class path into two entries
      {{"java", "-cp", kLauncherJar + ":/other.jar", kLauncher, "cp", kBuildMain}, {EntryKind::ambiguous, 0, 0}},
      {{"java", "-cp", "lib/jps-launcher.jar", kLauncher, "cp", kBuildMain}, {EntryKind::ambiguous, 0, 0}},
      {{"java", "-cp", kLauncherJar, kLauncher, "cp", kBuildMain, kBuildMain}, {EntryKind::ambiguous, 0, 0}},
      {{"java", "-cp", kLauncherJar, kLauncher, kBuildMain}, {EntryKind::ambiguous, 0, 0}},
      {{"java", "-cp", kLauncherJar, kLauncher, " -x", kBuildMain}, {EntryKind::ambiguous, 0, 0}},
      {{"java", "-cp", kLauncherJar, kLauncher, "cp", "Other"}, {EntryKind::not_jps, 0, 0}},
      {{"java", "com.example.Main", kBuildMain}, {EntryKind::not_jps, 0, 0}},
      {{"java", "-jar", "x.jar"}, {EntryKind::not_jps, 0, 0}},
      {{"java", "-cp"}, {EntryKind::ambiguous, 0, 0}},
      {{"java", "@/tmp/args", kBuildMain}, {EntryKind::ambiguous, 0, 0}},
      {{"/bin/sh", kBuildMain}, {EntryKind::not_jps, 0, 0}},
      {{}, {EntryKind::ambiguous, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_jps_entrypoint_kind(c.args), c.want) << ::testing::PrintToString(c.args);
  }
  // Index 2 lies past the end of two arguments, which gives an ambiguous result and no read out of
  // range. The controller class is accepted as an entrypoint too.
  EXPECT_EQ(resolve_jps_entrypoint({"java", kBuildMain}, 2), (Entry{Entry::Kind::ambiguous, 0, 0}));
  EXPECT_EQ(resolve_jps_entrypoint({"java", kController}, 1), (Entry{Entry::Kind::entrypoint, 1, 1}));
}

TEST(JpsEntrypoint, ClassPathAndCompileServerPathTests) {
  EXPECT_TRUE(is_supported_jps_launcher_classpath(kLauncherJar));
  EXPECT_TRUE(is_supported_jps_launcher_classpath("/Opt/Plugins/Java/Lib/JPS-Launcher.jar"));
  // Letter case is ignored, but the path has to start at the root and end with the jar name.
  EXPECT_FALSE(is_supported_jps_launcher_classpath("opt/plugins/java/lib/jps-launcher.jar"));
  EXPECT_FALSE(is_supported_jps_launcher_classpath("/opt/plugins/java/lib/jps-launcher.jar.bak"));
  // Either kind of slash works, and the path may end at compile-server or continue below it.
  EXPECT_TRUE(is_compile_server_path("/p/.IDEA/settings/system/compile-server/x_123"));
  EXPECT_TRUE(is_compile_server_path("C:\\p\\.idea\\settings\\system\\compile-server"));
  EXPECT_FALSE(is_compile_server_path("/p/.idea/settings/system/log"));
}

TEST(JpsPropertyValues, BareSpellingMakesTheValueUnknowable) {
  // The name asked for is trimmed, while the values keep their blanks. Repeated options give all
  // their values in order.
  const Args options = {"java", "-Dpreload.project.path= /a ", "-Dx=1", "-Dpreload.project.path=/b"};
  EXPECT_EQ(exact_jps_property_values(options, " preload.project.path "), (Args{" /a ", "/b"}));
  // An empty list means that the property is known to be unset; nullopt means that no answer can
  // be given.
  EXPECT_EQ(exact_jps_property_values(options, "jps.log.dir"), Args{});
  EXPECT_EQ(exact_jps_property_values(options, "  "), std::nullopt);
  const Args bare = {"java", "-Dpreload.project.path=/a", "-Dpreload.project.path"};
  EXPECT_EQ(exact_jps_property_values(bare, "preload.project.path"), std::nullopt);
}

TEST(JpsRootInference, PropertiesAndBuilderArguments) {
  testing::FakeJdk t;
  const fs::path a = t.project("a");
  const fs::path b = t.project("b");
  // The link is a second name for project a, so a root reached through it must merge with a and
  // not count as a conflict.
  fs::create_directory_symlink(a, t.base() / "link");
  const std::string A = a.string(), B = b.string(), L = (t.base() / "link").string();
  const std::string compile_server = A + "/.idea/settings/system/compile-server/x_1";

  // The builder class stands at index 2 after "java" and one option.
  const auto infer = [](std::string option, Args builder_args = {}) {
    Args args = {"java", std::move(option), kBuildMain};
    args.insert(args.end(), builder_args.begin(), builder_args.end());
    return infer_jps_project_roots_from_arguments_at_entrypoint(args, 2, 2);
  };
  // An explicit project property has to resolve, so a missing directory is ambiguous, while a log
  // directory outside a project is simply no evidence. Two names for one directory merge into one
  // root, but a and b together are ambiguous and both are listed. Blank and relative builder
  // arguments are ignored. A path of the compile-server shape with no project behind it is
  // ambiguous, whereas a plain /tmp gives none.
  const std::vector<std::tuple<std::string, Args, Inference>> cases = {
      {"-Xmx1g", {}, Inference::none()},
      {"-Dpreload.project.path=" + A, {}, Inference::one(a)},
      {"-Dpreload.project.path", {}, Inference::ambiguous({})},
      {"-Dgosu.jar.projectRoot=" + t.base().string() + "/missing", {}, Inference::ambiguous({})},
      {"-Dgosu.jar.projectRoot=" + A, {B}, Inference::ambiguous({a, b})},
      {"-Dgosu.jar.projectRoot=" + A, {L + "/", "  ", "not-a-path"}, Inference::one(a)},
      {"-Djps.log.dir=" + A + "/.idea/log", {}, Inference::one(a)},
      {"-Djps.log.dir=" + A + "/modules/configuration", {}, Inference::one(a)},
      {"-Djps.log.dir=/nowhere/log", {}, Inference::none()},
      {"-Djava.io.tmpdir=/tmp", {}, Inference::none()},
      {"-Djava.io.tmpdir=" + compile_server, {}, Inference::one(a)},
      {"-Djava.io.tmpdir=/nowhere/.idea/settings/system/compile-server", {}, Inference::ambiguous({})},
      {"-Djava.io.tmpdir=/.idea/settings/system/compile-server", {}, Inference::ambiguous({})},  // no candidate
      {"-Dx=1", {compile_server}, Inference::one(a)},
      {"-Dx=1", {"/nowhere/.idea/settings/system/compile-server"}, Inference::ambiguous({})},
  };
  for (const auto& [option, builder_args, want] : cases) {
    EXPECT_EQ(infer(option, builder_args), want) << option << " " << ::testing::PrintToString(builder_args);
  }
  // Options after the JVM section are not JVM properties.
  EXPECT_EQ(infer_jps_project_roots_from_arguments_at_entrypoint(
                {"java", "-cp", kLauncherJar, kLauncher, "cp", kBuildMain, "-Dpreload.project.path"}, 2, 5),
            Inference::none());
}

TEST(JpsMaxHeap, OptionsMustAgree) {
  // Puts the options between the launcher and the builder class, whose index is then the last one.
  const auto heap = [](Args options) {
    options.insert(options.begin(), "java");
    options.push_back(kBuildMain);
    return effective_jps_max_heap_mebibytes(options, options.size() - 1);
  };
  // 2g and 2048m are the same number of bytes, so the two options agree.
  EXPECT_EQ(heap({"-Xmx2g", "-XX:MaxHeapSize=2048m"}), 2048u);
  EXPECT_EQ(heap({"-Xmx2g", "-Xmx3g"}), std::nullopt);
  // The result is rounded up to whole mebibytes: 1500k is 1,536,000 bytes, about 1.46 MiB, which
  // gives 2.
  EXPECT_EQ(heap({"-Xmx1500k"}), 2u);
  EXPECT_EQ(heap({"-Xmx0"}), std::nullopt);
  // Without a unit the number counts bytes, and this is one byte more than 1 MiB.
  EXPECT_EQ(heap({"-Xmx1048577"}), 2u);
  EXPECT_EQ(heap({"-Xmx1T"}), 1048576u);
  EXPECT_EQ(heap({"-Xmx"}), std::nullopt);
  EXPECT_EQ(heap({"-Xmxg"}), std::nullopt);
  EXPECT_EQ(heap({"-Xmx+1g"}), std::nullopt);
  EXPECT_EQ(heap({"-Xmx1x"}), std::nullopt);
  // These digits alone exceed 64 bits. The next value, 2^34, fits by itself and fails only when
  // the unit multiplies it by 2^30.
  EXPECT_EQ(heap({"-Xmx99999999999999999999"}), std::nullopt);
  EXPECT_EQ(heap({"-Xmx17179869184g"}), std::nullopt);  // overflows 64 bits
  // One option with no value spoils the answer, even though the other is valid.
  EXPECT_EQ(heap({"-Xmx1g", "-XX:MaxHeapSize"}), std::nullopt);
  EXPECT_EQ(heap({"-Xms1g", "-ea"}), std::nullopt);
  // Index 1 leaves no option in front of it, and 3 lies past the end. With the class at 2 the same
  // option counts, and 1g gives 1024.
  EXPECT_EQ(effective_jps_max_heap_mebibytes({"java", "-Xmx1g"}, 1), std::nullopt);
  EXPECT_EQ(effective_jps_max_heap_mebibytes({"java", "-Xmx1g"}, 3), std::nullopt);
  EXPECT_EQ(effective_jps_max_heap_mebibytes({"java", "-Xmx1g", kBuildMain}, 2), 1024u);
}

// Builds a row as a process listing shows it: the arguments are joined by spaces, which loses
// their boundaries. The pid is that of the running child, so the inspection can still reach the
// real arguments. The list must not be empty, because its first element is taken as the
// executable.
ProcessRow row_of(const testing::ScopedChild& child, const Args& argv) {
  ProcessRow row;
  row.pid = static_cast<std::uint32_t>(child.pid());
  row.executable = argv.front();
  for (const auto& a : argv) row.command += (row.command.empty() ? "" : " ") + a;
  return row;
}

// Both hints come from the row, so a test that edits the row's command text can change them too.
JpsProcessInspection inspect(const ProcessRow& row) {
  return inspect_jps_process_with_hints(row, row_has_raw_jps_marker(row), could_be_java_runtime_row(row));
}

TEST(JpsInspection, RealProcesses) {
  testing::FakeJdk t;
  const fs::path a = t.project("a");
  const std::string java = t.java().string();

  const Args builder = testing::java_argv(t, {"-Xmx512m", "-Dpreload.project.path=" + a.string(), kBuildMain});
  testing::ScopedChild b(builder);
  EXPECT_EQ(inspect(row_of(b, builder)), Inspection::jps_builder(java, Inference::one(a)));

  const Args other = testing::java_argv(t, {"-cp", "x.jar", "com.example.Main"});
  testing::ScopedChild o(other);
  // The result names the main class that was found, along with the executable.
  EXPECT_EQ(inspect(row_of(o, other)), Inspection::not_jps(java, "com.example.Main"));

  const Args jar = testing::java_argv(t, {"-jar", "x.jar", kBuildMain});
  testing::ScopedChild j(jar);
  // With "-jar" there is no main class to name, and the builder class after the jar is just an
  // application argument.
  EXPECT_EQ(inspect(row_of(j, jar)), Inspection::not_jps(java));

  const Args hidden = testing::java_argv(t, {"-cp", "x.jar", "@/tmp/args"});
  testing::ScopedChild h(hidden);
  ProcessRow hidden_row = row_of(h, hidden);
  hidden_row.command += " " + kBuildMain;  // the listing shows the marker, the argv an argfile
  EXPECT_EQ(inspect(hidden_row).kind, Inspection::Kind::ambiguous);

  // Not a Java launcher, whatever the command line says.
  const std::string fake = testing::helper_path("fake_process").string();
  const Args native = {fake, kBuildMain};
  testing::ScopedChild n(native);
  EXPECT_EQ(inspect(row_of(n, native)), Inspection::not_jps(fake));

  // A Gradle daemon that names no builder class is not a JPS candidate.
  const Args gradle = testing::java_argv(t, {"-cp", "g.jar", "org.gradle.launcher.daemon.bootstrap.GradleDaemon"});
  testing::ScopedChild g(gradle);
  EXPECT_EQ(inspect(row_of(g, gradle)), Inspection{});

  // No hint: nothing is read at all.
  EXPECT_EQ(inspect_jps_process_with_hints(row_of(b, builder), false, false), Inspection{});

  // Gone before the arguments were read.
  testing::ScopedChild gone(builder);
  // The row is made while the child runs, like a listing that is out of date by the time the
  // arguments are read.
  const ProcessRow gone_row = row_of(gone, builder);
  gone.kill_all();
  // A killed child keeps its pid as a zombie until it is reaped, so this step has to come before
  // the inspection.
  ASSERT_TRUE(gone.reap());
  EXPECT_EQ(inspect(gone_row).kind, Inspection::Kind::arguments_unavailable);
}

}  // namespace
}  // namespace velmora::process_scan
