/*
 * Follows IDE logging setup from process snapshots to files on disk. Comparing two snapshot maps
 * yields start and exit events, which decide whether logging settings need reconciling. A plan is
 * then inferred from the command lines of processes bound to the project, and applying it edits a
 * VM options file and a category file. Applying must be repeatable: a second run finds nothing to
 * write, and symbolic links stop it with an error.
 */
#include "ide/logging_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Markers are given by the caller and not derived from the command line, so a test has to keep the
// two in agreement itself.
IdeProcessSnapshot snapshot(std::uint32_t pid, std::string command_line, std::set<IdeProcessMarker> markers) {
  IdeProcessSnapshot out;
  out.pid = pid;
  out.command_line = std::move(command_line);
  out.markers = std::move(markers);
  return out;
}

TEST(ProcessEvents, StartedThenExitedAndTheReconcileRule) {
  using M = IdeProcessMarker;
  const auto studio = snapshot(1, "idea -Didea.platform.prefix=Studio", {M::idea_platform_prefix});
  const auto jps = snapshot(2, "java org.jetbrains.jps.cmdline.BuildMain", {M::intellij_main, M::jps_build_main});
  const auto bystander = snapshot(3, "tool -Didea.properties.file=/p", {M::project_path, M::idea_properties_file});
  const auto map = [](std::vector<IdeProcessSnapshot> list) { return ide_process_map(std::move(list)); };

  // Pid 1 is replaced by pid 2 while pid 3 stays. The start is reported before the exit, and the
  // unchanged bystander gives no event.
  const auto events = diff_process_snapshots(map({studio, bystander}), map({jps, bystander}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ProcessStarted>(events[0]).pid, 2u);
  EXPECT_EQ(std::get<ProcessExited>(events[1]).command_line, studio.command_line);
  EXPECT_TRUE(diff_process_snapshots(map({studio}), map({studio})).empty());

  struct Case {
    std::vector<IdeProcessSnapshot> previous, current;
    bool reconcile;
  };
  // Reconciling needs both an IDE among the exits and no IDE left running. The first row meets
  // both; the last two have no exit at all.
  const Case cases[] = {
      {{studio}, {}, true},
      {{studio, jps}, {jps}, false},  // a JPS builder's intellij_main counts as an IDE still running
      {{bystander}, {}, false},       // only project_path and idea_properties_file: not an IDE
      {{}, {}, false},
      {{studio}, {studio}, false},
  };
  for (const auto& c : cases) {
    const auto previous = map(c.previous);
    const auto current = map(c.current);
    EXPECT_EQ(should_reconcile_logging_after_ide_exit(previous, current, diff_process_snapshots(previous, current)),
              c.reconcile);
  }
}

TEST(LoggingPlan, InferredOnlyFromProcessesOfTheProject) {
  TempDir dir;
  const auto root = fs::canonical(dir.path()) / "proj";
  // Nested several folders deep, this file is the project's own candidate, found by searching
  // under .idea/vmoptions when no process supplies a usable path.
  testing::write_file_creating_parents(root / ".idea/vmoptions/a/b/c/studio.vmoptions", "");
  const std::set<IdeProcessMarker> bound = {IdeProcessMarker::project_path, IdeProcessMarker::idea_platform_prefix};
  const auto inside = snapshot(7,
                               "idea -Didea.vmoptions.file=" + (root / "x.vmoptions").string() +
                                   " -Didea.config.path=" + (root / "cfg").string(),
                               bound);
  // Its markers and the root in its text bind this process to the project, although its options
  // file lies elsewhere. That separates belonging to the project from having a path inside it.
  const auto outside = snapshot(8, "idea -Didea.vmoptions.file=/elsewhere/x.vmoptions " + root.string(), bound);

  auto plan = build_verbose_logging_plan(root, std::vector{inside});
  EXPECT_EQ(plan.vm_options_path, root / "x.vmoptions");
  // No command line names a system path, so this value is built from the project root. The
  // settings path below instead extends the config path taken from the process.
  EXPECT_EQ(plan.system_properties,
            (std::map<std::string, std::string>{{"idea.system.path", (root / ".idea/system").string()}}));
  EXPECT_EQ(plan.debug_log_settings_path, root / "cfg/options/log-categories.xml");
  EXPECT_EQ(plan.notes.size(), 2u);
  EXPECT_TRUE(plan.categories.empty());

  // A VM options file outside the project stops the search: the project's own candidates count,
  // not a later process's in-project value.
  EXPECT_EQ(infer_vm_options_path(std::vector{outside, inside}, root), root / ".idea/vmoptions/a/b/c/studio.vmoptions");

  // This process is an IDE but has no project_path marker, so nothing is taken from it. The plan
  // stays empty and carries three notes instead of two.
  plan =
      build_verbose_logging_plan(root, std::vector{snapshot(9, "idea /unrelated", {IdeProcessMarker::intellij_main})});
  EXPECT_EQ(plan.notes.size(), 3u);
  EXPECT_FALSE(plan.vm_options_path);
  EXPECT_TRUE(plan.system_properties.empty());
}

TEST(LoggingPlan, CategoryEntries) {
  // White space and leading # signs are stripped, then a known level is split off at the colon. In
  // the next case ":info" is not such a level, so it stays part of the name and DEBUG is the
  // default.
  EXPECT_EQ(parse_debug_log_category("  ##com.example.Foo:ALL "),
            (std::pair<std::string, std::string>{"com.example.Foo", "ALL"}));
  EXPECT_EQ(parse_debug_log_category("com.example.Bar:info"),
            (std::pair<std::string, std::string>{"com.example.Bar:info", "DEBUG"}));
  // Nothing is left as a name once the # or the level is removed, so there is no entry.
  EXPECT_EQ(parse_debug_log_category("#"), std::nullopt);
  EXPECT_EQ(parse_debug_log_category(":trace"), std::nullopt);
  ide_runtime::StudioDebugCategories set;
  // The result says whether the set changed. ALL replaces DEBUG, but a later TRACE does not
  // replace ALL, so merging does not narrow what is already logged.
  EXPECT_TRUE(merge_debug_log_category(set, "a", "DEBUG"));
  EXPECT_TRUE(merge_debug_log_category(set, "a", "ALL"));
  EXPECT_FALSE(merge_debug_log_category(set, "a", "TRACE"));
}

TEST(LoggingPlan, AppliedToTheFiles) {
  TempDir dir;
  const auto options = dir / "config/options";
  // Neither the deep folder nor the file exists yet, so the first run has to create both.
  const auto vm = dir / "deep/studio.vmoptions";
  LoggingPlan plan;
  plan.vm_options_path = vm;
  plan.system_properties = {{"idea.system.path", "/p/proj/.idea/system"}};
  plan.debug_log_settings_path = options / "log-categories.xml";

  // A missing VM options file is made, its folders too; the plain-lines categories lose the
  // retired default only.
  testing::write_file_creating_parents(options / "log-categories.xml",
                                       "#com.intellij.compiler.server.BuildManager\ncom.example.Mine:trace\n");
  auto result = apply_logging_plan(plan);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(testing::read_file(vm), "-Didea.system.path=/p/proj/.idea/system\n");
  EXPECT_EQ(testing::read_file(options / "log-categories.xml"),
            "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":"
            "\"com.example.Mine\",\"level\":\"TRACE\"}]}]]></component>\n</application>\n");
  // The order is part of the check: the VM options file is listed before the category file.
  EXPECT_EQ(result->written_paths, (std::vector<fs::path>{vm, options / "log-categories.xml"}));
  // Again: nothing left to change.
  result = apply_logging_plan(plan);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->written_paths.empty());

  // The first line of the property is replaced (its indentation goes), later ones stay; CRLF
  // becomes LF. An exact line with indentation is not rewritten.
  testing::write_file(vm, "-Xmx2g\r\n  -Didea.system.path=/old\r\n-Didea.system.path=/older\r\n");
  // Of the three lines, -Xmx2g is kept, the indented /old line becomes the planned value and
  // /older stays as it was.
  ASSERT_TRUE(apply_logging_plan(plan));
  EXPECT_EQ(testing::read_file(vm), "-Xmx2g\n-Didea.system.path=/p/proj/.idea/system\n-Didea.system.path=/older\n");
  testing::write_file(vm, "  -Didea.system.path=/p/proj/.idea/system\r\n");
  // Here the property already has the planned value, so neither the indentation nor the CRLF is
  // reason enough to write.
  EXPECT_FALSE(apply_logging_plan(plan)->vm_options_changed);

  // A user's level for the retired name stays; the file is left as it is.
  testing::write_file(options / "log-categories.xml", "#com.intellij.compiler.server.BuildManager:trace\n");
  // Only the bare name counts as the retired default; with an explicit level it is the user's own
  // entry.
  EXPECT_FALSE(apply_logging_plan(plan)->debug_log_settings_changed);

  // Links are refused, the VM options file's among them: the write would land where it points.
  fs::remove(vm);
  // The target exists, so the link is valid and an ordinary write through it would succeed.
  // Reading the target back below shows that the refusal came before any write.
  testing::write_file(dir / "target.vmoptions", "");
  fs::create_symlink(dir / "target.vmoptions", vm);
  EXPECT_EQ(apply_logging_plan(plan).error().text(), "IDE logging settings must not use symbolic links");
  EXPECT_EQ(testing::read_file(dir / "target.vmoptions"), "");
  // Clearing the VM options path removes the first link from the plan, so the next error can only
  // come from the category file's side.
  plan.vm_options_path.reset();
  fs::rename(options, dir / "real-options");
  // This time the parent folder is the link and the category file inside it is ordinary, so
  // checking the file alone would miss it.
  fs::create_directory_symlink(dir / "real-options", options);
  EXPECT_EQ(apply_logging_plan(plan).error().text(), "IDE logging settings must not use symbolic links");
}

}  // namespace
}  // namespace velmora::ide
