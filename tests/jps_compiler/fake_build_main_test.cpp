// The fake IDE's BuildMain, run through its bundled runtime and Launcher against the Java
// build-manager harness: what the broker's controller will rely on when it plays that harness.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "jps_state/fs_state_ordinal.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using fs_state_ordinal::read_fs_state_ordinal;

// Two modules of 25 classes each, the second depending on the first.
const std::vector<testing::JpsModuleSpec> kModules = {{"core", 25, {}}, {"app", 25, {"core"}}};

struct Project {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path system = root / ".idea/settings/system/compile-server";
  fs::path ide = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents";

  explicit Project(const std::vector<testing::JpsModuleSpec>& modules = kModules) {
    testing::write_build_project(root);
    testing::write_jps_project(root, modules);
  }
  fs::path fs_state() const { return system / "data/fs_state.dat"; }
  std::uint64_t ordinal() const {
    const auto read = read_fs_state_ordinal(fs_state());
    EXPECT_TRUE(read) << read.error().text();
    return read ? read->ordinal : ~0ull;
  }
  testing::HarnessRun build(const std::vector<std::string>& request, const std::vector<std::string>& options = {}) {
    return testing::run_fake_build_main(ide, root, system, request, options);
  }
  int class_count() const {
    int count = 0;
    for (const auto& module : kModules) {
      if (!fs::exists(root / module.name / "out")) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root / module.name / "out")) {
        count += entry.path().extension() == ".class";
      }
    }
    return count;
  }
};

struct timespec modified(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Rewrites a source so its stamp surely changes, however coarse the file system's clock.
void rewrite(const fs::path& path, const std::string& text) {
  const auto before = modified(path);
  testing::write_file(path, text);
  const struct timespec later[2] = {{0, UTIME_OMIT}, {before.tv_sec + 2, before.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
}

TEST(HeadlessJpsFakeBuildMainRealJvm, CompilesAFiftyClassProjectByRescanAndByDeltaAndAdvancesItsFsState) {
  Project project;
  const fs::path core3 = testing::jps_source(project.root, "core", 3);
  const fs::path app5 = testing::jps_source(project.root, "app", 5);

  // A first rescan compiles everything and persists the state at ordinal 0.
  auto run = project.build({});
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  EXPECT_EQ(run.builder_exit(), 0);
  EXPECT_EQ(run.lines.front(), "PARAM_REQUEST");
  EXPECT_EQ(project.class_count(), 50);
  ASSERT_TRUE(fs::exists(project.fs_state()));
  EXPECT_EQ(project.ordinal(), 0u);
  EXPECT_EQ(run.builder_output.find("Exception"), std::string::npos) << run.builder_output;
  const auto untouched = modified(testing::jps_class(project.root, "app", 20));

  EXPECT_EQ(project.build({}).completion(), "UP_TO_DATE");

  // A delta compiles what it names: a changed class, a new one; a deleted one loses its class.
  rewrite(core3, testing::jps_class_source(kModules[0], 3, "  public static final int CHANGED = 1;\n"));
  const auto core3_before = modified(testing::jps_class(project.root, "core", 3));
  const fs::path added = project.root / "app/src/gen/app/Extra.java";
  testing::write_file(added, "package gen.app;\n\npublic class Extra {\n  int value = C23.value();\n}\n");
  const fs::path removed = testing::jps_source(project.root, "app", 24);
  fs::remove(removed);
  run = project.build(
      {"--event", "1", "--changed", core3.string(), "--changed", added.string(), "--deleted", removed.string()});
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  EXPECT_FALSE(same_time(modified(testing::jps_class(project.root, "core", 3)), core3_before));
  EXPECT_TRUE(fs::exists(project.root / "app/out/gen/app/Extra.class"));
  EXPECT_FALSE(fs::exists(testing::jps_class(project.root, "app", 24)));
  EXPECT_TRUE(same_time(modified(testing::jps_class(project.root, "app", 20)), untouched));
  EXPECT_EQ(project.class_count(), 50);
  EXPECT_EQ(project.ordinal(), 1u);

  // A compile error is reported where it is, and the build completes with errors.
  rewrite(app5, "package gen.app;\n\npublic class C5 {\n  int broken = \"text\";\n}\n");
  run = project.build({"--event", "2", "--changed", app5.string()});
  EXPECT_EQ(run.completion(), "ERRORS");
  const auto errors = run.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u) << run.builder_output;
  EXPECT_TRUE(errors[0].starts_with(app5.string() + "\t4\t")) << errors[0];
  EXPECT_NE(errors[0].find("incompatible types"), std::string::npos) << errors[0];
  EXPECT_EQ(project.ordinal(), 2u);

  // A rescan finds the mended source by its stamp alone and keeps the ordinal.
  rewrite(app5, testing::jps_class_source(kModules[1], 5));
  run = project.build({});
  EXPECT_EQ(run.completion(), "SUCCESS");
  EXPECT_TRUE(same_time(modified(testing::jps_class(project.root, "app", 20)), untouched));
  EXPECT_EQ(project.ordinal(), 2u);

  // A rebuild recompiles every module from an empty output.
  testing::write_file(project.root / "app/out/stale.txt", "left over");
  run = project.build({"--rebuild", "--event", "3"});
  EXPECT_EQ(run.completion(), "SUCCESS");
  EXPECT_FALSE(fs::exists(project.root / "app/out/stale.txt"));
  EXPECT_FALSE(same_time(modified(testing::jps_class(project.root, "app", 20)), untouched));
  EXPECT_EQ(project.class_count(), 50);
  EXPECT_EQ(project.ordinal(), 3u);

  // A module scope compiles its module against the outputs of the modules it depends on.
  const fs::path app10 = testing::jps_source(project.root, "app", 10);
  rewrite(app10, testing::jps_class_source(kModules[1], 10, "  int core = gen.core.C7.value();\n"));
  const auto core7 = modified(testing::jps_class(project.root, "core", 7));
  run = project.build({"--modules", "app", "--event", "4", "--changed", app10.string()});
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  EXPECT_TRUE(run.messages("ERROR").empty());
  EXPECT_TRUE(same_time(modified(testing::jps_class(project.root, "core", 7)), core7));
  EXPECT_EQ(project.ordinal(), 4u);
}

// Given an FS event after a first build, the builder compiles what the event names and what a
// failed compile left pending, and never walks the roots: an unreadable folder in a root stops only
// a rescan, and a new source the event does not name stays uncompiled until the next rescan. A
// deleted folder takes its sources' classes with it.
TEST(HeadlessJpsFakeBuildMainRealJvm, AnFsEventIsTheWholeChangeTheRootsAreNotWalked) {
  Project project;
  ASSERT_EQ(project.build({}).completion(), "SUCCESS");
  const fs::path core3 = testing::jps_source(project.root, "core", 3);
  const fs::path app5 = testing::jps_source(project.root, "app", 5);
  const fs::path unnamed = project.root / "core/src/gen/core/Unnamed.java";
  testing::write_file(unnamed, "package gen.core;\n\npublic class Unnamed {}\n");
  const fs::path locked = project.root / "app/src/gen/app/locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  const bool walk_refused = ::access(locked.c_str(), R_OK) != 0;  // not for a privileged user

  const auto core3_before = modified(testing::jps_class(project.root, "core", 3));
  rewrite(core3, testing::jps_class_source(kModules[0], 3, "  public static final int CHANGED = 1;\n"));
  auto run = project.build({"--event", "1", "--changed", core3.string()});
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  EXPECT_FALSE(same_time(modified(testing::jps_class(project.root, "core", 3)), core3_before));
  EXPECT_FALSE(fs::exists(project.root / "core/out/gen/core/Unnamed.class"));

  // A batch that fails stays pending: the next event compiles it though it names something else.
  rewrite(app5, "package gen.app;\n\npublic class C5 {\n  int broken = \"text\";\n}\n");
  EXPECT_EQ(project.build({"--event", "2", "--changed", app5.string()}).completion(), "ERRORS");
  EXPECT_FALSE(fs::exists(testing::jps_class(project.root, "app", 5)));
  rewrite(app5, testing::jps_class_source(kModules[1], 5));
  rewrite(core3, testing::jps_class_source(kModules[0], 3));
  run = project.build({"--event", "3", "--changed", core3.string()});
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  EXPECT_TRUE(fs::exists(testing::jps_class(project.root, "app", 5)));

  // A deleted folder: every class of its sources goes, and nothing else is compiled.
  const fs::path folder = project.root / "app/src/gen/app/extra";
  testing::write_file_creating_parents(folder / "E1.java", "package gen.app.extra;\n\npublic class E1 {}\n");
  testing::write_file(folder / "E2.java", "package gen.app.extra;\n\npublic class E2 {}\n");
  EXPECT_EQ(project.build({"--event", "4", "--changed", folder.string()}).completion(), "SUCCESS");
  EXPECT_TRUE(fs::exists(project.root / "app/out/gen/app/extra/E2.class"));
  fs::remove_all(folder);
  EXPECT_EQ(project.build({"--event", "5", "--deleted", folder.string()}).completion(), "SUCCESS");
  EXPECT_FALSE(fs::exists(project.root / "app/out/gen/app/extra/E1.class"));
  EXPECT_FALSE(fs::exists(project.root / "app/out/gen/app/extra/E2.class"));
  EXPECT_FALSE(fs::exists(project.root / "core/out/gen/core/Unnamed.class"));
  EXPECT_EQ(project.ordinal(), 5u);

  // A rescan walks the roots: it is stopped by the unreadable folder, and once that is readable it
  // finds the unnamed source.
  if (walk_refused) {
    EXPECT_EQ(project.build({}).completion(), "ERRORS");
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(project.build({}).completion(), "SUCCESS");
  EXPECT_TRUE(fs::exists(project.root / "core/out/gen/core/Unnamed.class"));
}

// Before it connects the builder compiles a throwaway class in memory, so javac is loaded and warm
// when its build starts; nothing is written. A builder halted at its connect step shows it.
TEST(HeadlessJpsFakeBuildMainRealJvm, ItWarmsItsCompilerInMemoryBeforeItConnects) {
  Project project({{"core", 2, {}}});
  const fs::path classes = project.dir / "classes.log";
  const auto files = [&] {
    std::vector<std::string> listed;
    for (const auto& entry : fs::recursive_directory_iterator(project.dir.path())) {
      if (entry.path() != classes) listed.push_back(entry.path().string());
    }
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  fs::create_directories(project.system / "data/_temp_");
  const auto before = files();
  const auto run =
      project.build({}, {"-Xlog:class+load=info:file=" + classes.string(), "-Dvelmora.fakeJps.crashAt=connect"});
  EXPECT_EQ(run.builder_exit(), 86) << run.builder_output;
  EXPECT_EQ(std::find(run.lines.begin(), run.lines.end(), "PARAM_REQUEST"), run.lines.end());
  // javac went as far as writing the class, into memory.
  EXPECT_NE(testing::read_file(classes).find("com.sun.tools.javac.jvm.ClassWriter "), std::string::npos);
  EXPECT_EQ(run.builder_output.find("warm-up failed"), std::string::npos) << run.builder_output;
  EXPECT_EQ(files(), before);
}

TEST(HeadlessJpsFakeBuildMainRealJvm, ItsKnobsMisbehaveOnPurpose) {
  Project project({{"core", 2, {}}});

  // Extra writes land in the output; a crash at completion leaves no completion and its status.
  auto run = project.build({}, {"-Dvelmora.fakeJps.extraOutputWrites=2", "-Dvelmora.fakeJps.crashAt=completion"});
  EXPECT_EQ(run.completion(), "");
  EXPECT_EQ(run.builder_exit(), 86);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "CLOSED"), run.lines.end());
  EXPECT_TRUE(fs::exists(project.root / "core/out/velmora-extra-1.txt"));

  // The out-of-memory text is a compile error of its own.
  run = project.build({}, {"-Dvelmora.fakeJps.outOfMemoryText=java.lang.OutOfMemoryError: Java heap space"});
  EXPECT_EQ(run.completion(), "ERRORS");
  EXPECT_EQ(run.messages("ERROR"), (std::vector<std::string>{"\t-1\t-1\tjava.lang.OutOfMemoryError: Java heap space"}));

  // A cancel during the sleep before completion cancels the running build.
  const auto started = std::chrono::steady_clock::now();
  run = project.build({"--cancel-after-ms", "300"}, {"-Dvelmora.fakeJps.sleepBeforeCompletionMs=60000"});
  EXPECT_EQ(run.completion(), "CANCELED");
  EXPECT_EQ(run.builder_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));

  // A cancel with no build running is answered with a cancelled completion, and nothing is built.
  fs::remove(project.fs_state());
  run = project.build({"--cancel-instead"});
  EXPECT_EQ(run.completion(), "CANCELED");
  EXPECT_EQ(run.builder_exit(), 0);
  EXPECT_FALSE(fs::exists(project.fs_state()));
}

// A source saved while its compile is paused, read but not yet recorded, is newer than the stamp the
// compile keeps: the next rescan compiles it again, and the one after has nothing to do.
TEST(HeadlessJpsFakeBuildMainRealJvm, ASourceSavedDuringItsCompileIsCompiledByTheNextRescan) {
  const testing::JpsModuleSpec core{"core", 2, {}};
  Project project({core});
  const fs::path source = testing::jps_source(project.root, "core", 1);
  const fs::path compiled = testing::jps_class(project.root, "core", 1);
  const fs::path release = project.dir / "saved";
  const fs::path paused = project.dir / ".velmora-fake-jps.compile-paused";
  const std::string mark = "saved-during-its-compile";
  std::jthread editor([&](std::stop_token stop) {
    while (!fs::exists(paused)) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testing::write_file(source, testing::jps_class_source(core, 1, "  static final String MARK = \"" + mark + "\";\n"));
    testing::write_file(release, "");
  });
  auto run = project.build({}, {"-Dvelmora.fakeJps.pauseAfterCompileUntil=" + release.string()});
  editor.request_stop();
  editor.join();
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  ASSERT_TRUE(fs::exists(release)) << "the compile never paused: " << run.builder_output;
  // The paused compile had read the source before it changed.
  EXPECT_EQ(testing::read_file(compiled).find(mark), std::string::npos);

  run = project.build({});
  EXPECT_EQ(run.completion(), "SUCCESS") << run.builder_output;
  EXPECT_NE(testing::read_file(compiled).find(mark), std::string::npos);
  EXPECT_EQ(project.build({}).completion(), "UP_TO_DATE");
}

TEST(HeadlessJpsFakeBuildMainRealJvm, TheBundledRuntimeRunsTheHostJdkAndJnaLoadsTheIdesDispatchLibrary) {
  const fs::path ide = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents";
  const fs::path home = ide / "jbr/Contents/Home";
  for (const char* tool : {"bin/java", "bin/javac"}) EXPECT_FALSE(fs::is_symlink(home / tool)) << tool;
  testing::TempDir dir;
  // The JNA options are the builder's: only the IDE's own dispatch library may be loaded.
  testing::write_file(dir / "Pid.java", R"(public class Pid {
  public static void main(String[] args) {
    System.out.println(System.getProperty("java.version") + " " +
        com.sun.jna.NativeLibrary.getInstance("c").getFunction("getpid").invokeInt(new Object[0]));
  }
}
)");
  process::CommandSpec command((home / "bin/java").string());
  command.append_args({"-Djna.boot.library.path=" + (ide / "lib/jna/amd64").string(), "-Djna.nosys=true",
                       "-Djna.noclasspath=true", "-cp", (ide / "lib/jna.jar").string(), (dir / "Pid.java").string()});
  const auto ran = process::run_bounded_process_output(command, std::chrono::seconds(120), 1 << 16, 1 << 16);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  const std::string release = testing::read_file(home / "release");
  const auto version = ran->stdout_bytes.substr(0, ran->stdout_bytes.find(' '));
  EXPECT_NE(release.find("JAVA_VERSION=\"" + version + "\""), std::string::npos) << ran->stdout_bytes;
  EXPECT_GT(std::atoi(ran->stdout_bytes.substr(version.size()).c_str()), 0) << ran->stdout_bytes;

  const auto javac =
      process::run_bounded_process_output(process::CommandSpec((home / "bin/javac").string()).append_args({"-version"}),
                                          std::chrono::seconds(60), 1 << 16, 1 << 16);
  ASSERT_TRUE(javac) << javac.error().text();
  EXPECT_EQ(javac->exit_code, 0) << javac->stderr_bytes;
}

}  // namespace
}  // namespace velmora::headless_jps
