/*
 * Takes a Web Resources run from binding to report against a throwaway project on the real file
 * system. Binding yields a plan that holds an open project directory, an unlinked copy of the
 * wrapper and the minify setting; the process test hands those descriptors to a child, and the
 * action test runs the whole sequence and reads its report. Between steps the tests change files,
 * modes or locks and compare the refusal text. The fixture points TMPDIR at a private directory
 * under its own temporary root, so leftovers can be looked for in one place.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>

#include "build_accelerator/locks.hpp"
#include "commands/web_resources/action.hpp"
#include "commands/web_resources/bound_plan.hpp"
#include "platform/spawn.hpp"
#include "process/web_resources_command.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/web_resources_project.hpp"
#include "theme/minimal_ui_theme_lock.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::outcome_text;
using velmora::testing::read_file;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WebResourcesProject;
using velmora::testing::write_file;
using web_resources::ProjectWebResourcesReport;

// Declaration order matters here: tmp comes first because the other paths lie under it, and it is
// destroyed last. Each test gets its own project and its own temporary directory.
class WebResources : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path private_tmp = tmp / "tmp";
  // A member initializer rather than SetUp, because the directory must exist with mode 0700 before
  // tmpdir names it. The chmod makes the mode independent of the umask; the 0755 case below is
  // refused for that mode alone.
  bool made_tmp = [this] {
    fs::create_directories(private_tmp);
    ::chmod(private_tmp.c_str(), 0700);
    return true;
  }();
  ScopedEnv tmpdir{"TMPDIR", private_tmp.c_str()};
  WebResourcesProject project{tmp / "project"};

  // Looks only at direct entries of the temporary directory. The leading dot in the prefix keeps
  // Gradle registries, named velmora-web-resources- without a dot, from counting as leftover
  // snapshots.
  void expect_no_snapshot_left() const {
    for (const auto& entry : fs::directory_iterator(private_tmp)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".velmora-web-resources-")) << entry.path();
    }
  }
  // A fresh descriptor owned by the caller; it keeps referring to this directory even if the
  // project path is later renamed.
  platform::UniqueFd project_fd() const {
    return platform::UniqueFd(::open(project.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Fills the one placeholder of an expected message with the project path. The format arrives as
  // an argument, not a constant, so fmt::runtime is needed to get past the compile-time format
  // check.
  std::string in_project(std::string_view format) const { return fmt::format(fmt::runtime(format), project.root.native()); }
};

TEST_F(WebResources, ThePlanBindsEverythingAndSnapshotsTheWrapperWithoutANamePrivateHome) {
  auto plan = prepare_project_web_resources_bound_from_path(project.root);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->project_root, project.root);
  EXPECT_TRUE(plan->minify_web_resources);
  // Descriptors 0 to 2 are the standard streams, so the bound directory must sit above them.
  EXPECT_GE(plan->project_directory.get(), 3);
  struct stat st {};
  ASSERT_EQ(::fstat(plan->wrapper_snapshot.get(), &st), 0);
  // A link count of zero means the snapshot has no name in any directory: it is reachable only
  // through the descriptor, and the kernel frees it when the last one closes.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Opening through /proc/self/fd starts a new read at offset zero, so the comparison covers the
  // whole snapshot wherever the plan's own descriptor is positioned.
  EXPECT_EQ(read_file(fmt::format("/proc/self/fd/{}", plan->wrapper_snapshot.get())), read_file(project.root / "gwb"));
  EXPECT_EQ(outcome_text(plan->revalidate_for_run()), "ok");
  expect_no_snapshot_left();

  // The directory replaced at the project path after binding.
  fs::rename(project.root, tmp / "moved");
  // The replacement is private and owned by us, so it would pass the directory rules on its own.
  // The refusal has to come from the path no longer leading to the directory that was bound.
  fs::create_directory(project.root);
  ::chmod(project.root.c_str(), 0700);
  EXPECT_EQ(outcome_text(plan->revalidate_for_run()),
            in_project("Web Resources project path `{}` changed after its directory was bound"));
}

TEST_F(WebResources, UnsafeWrappersAndDirectoriesAreRefusedPrivateHome) {
  const std::string body = "#!/bin/sh\necho hi\n";
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string expected;
  };
  // Each case breaks a single rule. The symlink gives ELOOP, which is 40 on Linux; the hard link
  // raises the wrapper's link count to 2; the NUL body needs an explicit length, since a plain C
  // string would end at the NUL. The size cases pad the 18-byte body with # to exactly the limit,
  // which passes, and to one byte more, which fails.
  const std::vector<Case> cases = {
      {"link", [&] {
         fs::rename(project.root / "gwb", project.root / "gwb.real");
         fs::create_symlink("gwb.real", project.root / "gwb");
       },
       "io error: Too many levels of symbolic links (os error 40)"},
      {"hard link", [&] { fs::create_hard_link(project.root / "gwb", project.root / "gwb.copy"); },
       in_project("Web Resources wrapper for `{}` must be a current-user-owned regular single-link file")},
      {"bash", [&] { project.wrapper("#!/bin/bash\necho hi\n"); },
       in_project("Web Resources wrapper for `{}` must be a POSIX sh script")},
      {"crlf", [&] { project.wrapper("#!/bin/sh\r\necho hi\n"); }, "ok"},
      {"nul", [&] { project.wrapper(std::string("#!/bin/sh\necho\0hi\n", 17)); },
       in_project("Web Resources wrapper for `{}` contains unsupported NUL bytes")},
      {"at the bound", [&] { project.wrapper(body + std::string(kWebResourcesWrapperLimit - body.size(), '#')); }, "ok"},
      {"past the bound", [&] { project.wrapper(body + std::string(kWebResourcesWrapperLimit + 1 - body.size(), '#')); },
       in_project("Web Resources wrapper for `{}` exceeds the 4194304 byte safety limit")},
      {"open project", [&] { ::chmod(project.root.c_str(), 0770); },
       in_project("Web Resources project directory `{}` must be a current-user-owned real directory that is not "
                  "group/other writable")},
      {"open temporary directory", [&] { ::chmod(private_tmp.c_str(), 0755); },
       fmt::format("Web Resources temporary directory `{}` must be private or use sticky-file ownership protection",
                   private_tmp.native())},
  };
  // Damage outlives a case, so the project is rebuilt and the temporary directory's mode reset
  // each time. The rebuild uses the same path, which keeps the expected texts, formatted before
  // the loop, valid.
  for (const auto& c : cases) {
    fs::remove_all(project.root);
    project = WebResourcesProject(tmp / "project");
    ::chmod(private_tmp.c_str(), 0700);
    c.damage();
    EXPECT_EQ(outcome_text(prepare_project_web_resources_bound_from_path(project.root)), c.expected) << c.name;
  }
  // Covers the refused bindings and the accepted ones alike: once the plans are gone, no named
  // snapshot may remain.
  expect_no_snapshot_left();
}

TEST_F(WebResources, TheMinifySwitchComesFromStudioSettingsThroughTheBoundDirectory) {
  const auto options = project.root / ".idea/settings/config/options";
  const auto settings = options / "studio_settings.xml";
  const auto display = settings.native();
  struct Case {
    std::string text;
    std::string expected;
  };
  // The value matches in any letter case, but spaces are not trimmed and an unknown value is an
  // error, not the default. A missing attribute, or one on another component, gives true.
  // Duplicate components count even at different depths. 262145 spaces is one byte past the bound,
  // and the size is reported rather than the bad XML.
  const std::vector<Case> cases = {
      {R"(<application><component name="StudioSettings" MinifyWebResources="FALSE"/></application>)", "false"},
      {R"(<application><component name="StudioSettings" MinifyWebResources="True"/></application>)", "true"},
      {R"(<application><component name="StudioSettings"/></application>)", "true"},
      {R"(<application><component name="Other" MinifyWebResources="false"/></application>)", "true"},
      {R"(<application><component name="StudioSettings" MinifyWebResources=" false"/></application>)",
       fmt::format("Studio setting MinifyWebResources has unsupported value ` false` in {}", display)},
      {R"(<application><component name="StudioSettings" MinifyWebResources=""/></application>)",
       fmt::format("Studio setting MinifyWebResources has unsupported value `` in {}", display)},
      {R"(<a><b><component name="StudioSettings"/></b><component name="StudioSettings"/></a>)",
       fmt::format("Studio settings `{}` contain multiple StudioSettings components", display)},
      {std::string(262145, ' '), fmt::format("Studio settings `{}` exceed the 262144 byte safety limit", display)},
      {"\xff<a/>", fmt::format("Studio settings `{}` are not valid UTF-8: invalid UTF-8 sequence", display)},
  };
  const auto fd = project_fd();
  // Folds both outcomes into one string, so a case can expect a value or an error text in the same
  // field.
  const auto minify = [&] {
    auto value = studio_minify_web_resources_bound(project.root, fd.get());
    return value ? std::string(*value ? "true" : "false") : value.error().text();
  };
  for (const auto& c : cases) {
    write_file(settings, c.text, 0600);
    EXPECT_EQ(minify(), c.expected) << c.text.substr(0, 80);
  }
  // Only the prefix is compared; what follows it is the parser's own wording.
  write_file(settings, R"(<!DOCTYPE a><a/>)", 0600);
  EXPECT_TRUE(minify().starts_with("xml parse error: ")) << minify();

  // Absent, linked and unsafe levels all mean the default.
  write_file(settings, R"(<application><component name="StudioSettings" MinifyWebResources="false"/></application>)",
             0600);
  // The baseline for the steps below: the file itself says false, so each later true shows that
  // the file was passed over, not read.
  EXPECT_EQ(minify(), "false");
  // The second name raises the settings file's link count to 2. Removing it again leaves the
  // directory mode as the only fault in the next step.
  fs::create_hard_link(settings, tmp / "second");
  EXPECT_EQ(minify(), "true");
  fs::remove(tmp / "second");
  ::chmod(options.c_str(), 0775);
  EXPECT_EQ(minify(), "true");
  ::chmod(options.c_str(), 0700);
  // The real directory keeps its content and good mode; only the symlink at one level of the path
  // makes the lookup fall back.
  fs::rename(options, project.root / ".idea/options-real");
  fs::create_directory_symlink(project.root / ".idea/options-real", options);
  EXPECT_EQ(minify(), "true");
  fs::remove_all(project.root / ".idea/settings");
  EXPECT_EQ(minify(), "true");
}

TEST_F(WebResources, TheChildRunsTheSnapshotAndRefusesAChangedDirectoryWithEstaleRealJvm) {
  auto plan = prepare_project_web_resources_bound_from_path(project.root);
  ASSERT_TRUE(plan) << plan.error().text();
  plan->minify_web_resources = false;
  // Borrows raw descriptor numbers and pointers into the plan, so the plan must outlive both the
  // run and the prepared command below.
  const process::BoundWebResourcesInputs inputs{plan->project_directory.get(), plan->wrapper_snapshot.get(),
                                                &plan->java_home, &plan->node, plan->minify_web_resources};
  TempDir registry_parent;
  auto run = process::run_web_resources_command_bound_supervised(inputs, registry_parent / "registry", std::nullopt,
                                                                 nullptr);
  ASSERT_TRUE(run) << run.error().error.text();
  EXPECT_EQ(run->output.status, 0) << run->output.stderr_text;
  // The prod flag follows the minify setting that was switched off above.
  EXPECT_NE(run->output.stdout_text.find("args: ./. webResources -Dgw.webapp.dir=idea/webapp -Pprod=false\n"),
            std::string::npos)
      << run->output.stdout_text;
  EXPECT_NE(run->output.stdout_text.find("_JAVA_OPTIONS=-Dorg.gradle.native=false\n"), std::string::npos);

  // Prepared while the directory still matches, so that the change below falls between preparation
  // and start.
  auto command = process::prepare_web_resources_command_bound_with_hooks(inputs);
  ASSERT_TRUE(command) << command.error().text();
  ::chmod(project.root.c_str(), 0750);
  // Mode 0750 gives no write access to others and so breaks no directory rule. The spawn still
  // fails with ESTALE, because the directory is no longer in the state that was bound.
  const auto spawned = platform::spawn(*command);
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().as<VelmoraError::Io>() && spawned.error().as<VelmoraError::Io>()->error.is(ESTALE))
      << spawned.error().text();
  ::chmod(project.root.c_str(), 0700);

  TempDir quoted;
  // The directory really exists, which leaves the single quote in its name as the reason for the
  // refusal.
  fs::create_directory(quoted / "it's");
  EXPECT_EQ(outcome_text(process::configure_owned_web_resources_gradle(*command, quoted / "it's/registry")),
            "Web Resources private Gradle registry has an unsupported path");
}

TEST_F(WebResources, ARetainedRegistryStaysAndAClearedOneGoesWithItsContents) {
  fs::path kept;
  {
    auto registry = web_resources::PrivateGradleRegistry::create();
    ASSERT_TRUE(registry) << registry.error().text();
    // Copied out because the registry object is gone by the time the path is checked.
    kept = registry->path();
    EXPECT_EQ(kept.parent_path(), private_tmp);
    // The prefix has 22 characters and 48 follow it, so the name is 70 characters long.
    EXPECT_EQ(kept.filename().native().size(), std::string("velmora-web-resources-").size() + 48);
    registry->set_retained(true);
  }
  EXPECT_TRUE(fs::is_directory(kept));
  fs::path removed;
  {
    auto registry = web_resources::PrivateGradleRegistry::create();
    ASSERT_TRUE(registry);
    removed = registry->path();
    // A nested file makes the directory non-empty, so removal has to be recursive to succeed.
    velmora::testing::write_file_creating_parents(removed / "daemon/registry.bin", "x");
  }
  EXPECT_FALSE(fs::exists(removed));
}

TEST_F(WebResources, TheActionReportsEveryRefusalAndCompletesRealJvm) {
  const auto markers = tmp / "markers";
  fs::create_directories(markers);
  ::chmod(markers.c_str(), 0700);
  // Refusals come back as a report with a status, not as an error, so an error fails the test
  // here. The blank report returned then lets the later comparisons fail normally instead of
  // reading a missing value.
  const auto run = [&](std::optional<fs::path> marker, bool dry_run = false) {
    auto report = web_resources::run_project_web_resources_action(project.root.native(), marker, dry_run);
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : ProjectWebResourcesReport{};
  };
  write_file(markers / "cancel", "cancel\n", 0600);
  auto report = run(markers / "cancel");
  EXPECT_EQ(report.status, "cancelled");
  EXPECT_EQ(report.stdout_text + report.stderr_text, "");
  fs::remove(markers / "cancel");

  report = run(fs::path("relative/cancel"));
  EXPECT_EQ(report.status, "failed");
  EXPECT_EQ(report.stderr_text, "Web Resources cancellation requires an absolute private marker path");

  {
    // Two layers: the outer result tells whether the attempt worked, the inner value whether the
    // lease was free. The lease is held until the end of this block, which makes the run below
    // meet a conflict.
    auto held = build_accelerator::try_acquire_build_accelerator_operation_lease(project.root);
    ASSERT_TRUE(held && *held) << (held ? "busy" : held.error().text());
    report = run(std::nullopt);
    EXPECT_EQ(report.stderr_text, "Web Resources conflicts with another active project operation");
    // A dry run takes no lease.
    EXPECT_EQ(run(std::nullopt, true).status, "dry_run");
  }
  {
    // A different lock from the lease above, with its own message: the action has to respect both.
    auto theme = theme::minimal::MinimalUiThemeLock::acquire(project.root);
    ASSERT_TRUE(theme) << theme.error().text();
    report = run(std::nullopt);
    EXPECT_EQ(report.stderr_text, in_project("Minimal UI Theme is already being updated for `{}`"));
  }
  // Both guards have been released, and the refused runs before this one must not have kept a lock
  // of their own.
  EXPECT_EQ(run(std::nullopt).status, "completed");

  // An error text is cut before a character that would cross the bound.
  const std::string long_text = std::string(web_resources::kWebResourcesReportTextLimit - 1, 'a') + "\xc3\xa9" + "tail";
  // The two-byte character would start at the last byte within the limit and end one past it, so
  // the whole character is dropped and the text ends one byte short of the limit.
  EXPECT_EQ(ProjectWebResourcesReport::failed_before_spawn("/p", VelmoraError::message(long_text)).stderr_text,
            std::string(web_resources::kWebResourcesReportTextLimit - 1, 'a'));
}

}  // namespace
}  // namespace velmora::commands
