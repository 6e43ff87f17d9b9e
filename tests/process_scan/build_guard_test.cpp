/*
 * Checks how the guard scan decides which live builders belong to one project root, and which
 * verdict follows. Apart from the root check, the tests start real child processes, observe just
 * their pids and scan with a resolver that hands out a FixedActivity. The scan takes build-log
 * generations from that activity to attribute builders that nothing else explains, asks it about
 * builders, and asks it for the project verdict; when ownership stays ambiguous or a Studio
 * unproved, the guard is Indeterminate instead. FixedActivity keeps the questions it received, so
 * a test can check what was asked as well as what came back.
 */
#include "process_scan/build_guard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "process_scan/instance_evidence.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/jps_processes.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using ide_build_activity::IdeBuildGuardVerdict;
using ide_build_activity::ProjectIdeBuildActivity;
using State = IdeBuildGuardVerdict::State;
using Windows = std::vector<std::optional<ProcessStartWindow>>;

// Scan entries and start windows use unsigned pids, while the children give a signed pid_t; live
// pids are positive, so the value is unchanged.
std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

// The test's build activity: fixed build-log generations, a verdict per builder chosen by the
// start of its window, and a project verdict that records what it was asked.
class FixedActivity final : public ProjectIdeBuildActivity {
 public:
  std::vector<std::uint64_t> generations;
  // Keyed by a window's earliest_ms. A builder whose window is known but has no entry here gets
  // EndedBuild.
  std::map<std::uint64_t, IdeBuildGuardVerdict> by_start;
  IdeBuildGuardVerdict guard{State::Idle, "no build is running"};
  // Stays empty until the project verdict is requested, so a test can prove the scan decided
  // without it. It is mutable because the overridden methods are const.
  mutable std::optional<std::tuple<Windows, Windows, std::uint64_t>> asked;
  // The whole group handed over with the latest builder question; each new question overwrites it.
  mutable Windows last_group;

  std::vector<std::uint64_t> jps_generation_evidence() const override { return generations; }
  IdeBuildGuardVerdict resolve_for_jps_process(const std::optional<ProcessStartWindow>& own,
                                               const Windows& all) const override {
    last_group = all;
    // This has to come before the lookup, because the start of the window is the key.
    if (!own) return {State::Indeterminate, "process start time is unavailable"};
    const auto found = by_start.find(own->earliest_ms);
    return found == by_start.end() ? IdeBuildGuardVerdict{State::EndedBuild, "the build has ended"} : found->second;
  }
  IdeBuildGuardVerdict resolve_for_project_guard(const Windows& jps, const Windows& studios,
                                                 std::uint64_t now_ms) const override {
    // emplace() discards an earlier question, so the record describes the last call only.
    asked.emplace(jps, studios, now_ms);
    return guard;
  }
};

// Arguments of a Studio run through the Java launcher. The properties file is the only argument
// that names the root, so it alone can tie the process to a project.
std::vector<std::string> profile_studio_argv(const testing::FakeJdk& jdk, const fs::path& root) {
  return {jdk.java().string(),
          "-Dapple.awt.application.name=Zedorizid Studio",
          "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string(),
          "-cp",
          "x.jar",
          "com.intellij.idea.Main"};
}

// The result points into the scan, which has to outlive it. Null means that the pid is not among
// the build helpers.
const ProcessScanEntry* find(const ProjectBuildGuardScan& scan, pid_t pid) {
  for (const auto& entry : scan.build_helpers) {
    if (entry.pid == u32(pid)) return &entry;
  }
  return nullptr;
}

// Accepts the null that find() may return, so a missing helper shows up as a failed comparison and
// not as a crash. The item is copied out of the entry.
std::optional<ProcessScanEvidence> evidence(const ProcessScanEntry* entry, std::string_view marker) {
  if (!entry) return std::nullopt;
  for (const auto& item : entry->evidence) {
    if (item.marker == marker) return item;
  }
  return std::nullopt;
}

ProcessScanRequest request_for(const fs::path& root) {
  ProcessScanRequest request;
  request.project_root = root.string();
  return request;
}

// The resolver shares ownership of the activity but holds asked_root as a plain pointer, so that
// path has to live as long as the resolver is called. Null means the root is not recorded.
ide_build_activity::BuildActivityResolver resolver_of(const std::shared_ptr<FixedActivity>& activity,
                                                      fs::path* asked_root = nullptr) {
  return [activity, asked_root](const fs::path& root) -> std::shared_ptr<const ProjectIdeBuildActivity> {
    if (asked_root) *asked_root = root;
    return activity;
  };
}

TEST(ProjectBuildGuard, RequiresAProjectRoot) {
  const auto activity = std::make_shared<FixedActivity>();
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ProcessScanRequest request;
    request.project_root = root;
    // Runs only if the scan starts observing, so the failure inside proves that a missing or blank
    // root is refused first.
    const auto scan = scan_project_build_guard(request, resolver_of(activity), {}, []() -> Result<ProcessObservation> {
      ADD_FAILURE() << "no process may be read";
      return ProcessObservation{};
    });
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().text(), "project build guard requires an exact project root");
  }
}

// Seven builders and two Studios run at once, and four builders belong to root: two through their
// own arguments, one through its Studio parent and one through a generation. The other three show
// what must not be attributed.
TEST(ProjectBuildGuard, AttributesBuildersByTheirStrongestEvidence) {
  testing::FakeJdk jdk;
  testing::FakeStudio profiles;
  const fs::path root = profiles.project("pc");
  const fs::path other = profiles.project("bc");
  // The first spawned builder names no project and can only inherit one from this Studio. The
  // second names the other project, and its own argument must outweigh its parent.
  testing::ReportingChild studio(
      profile_studio_argv(jdk, root),
      {testing::fake_spawn_env({testing::jps_builder_argv(jdk.java(), {}),
                                testing::jps_builder_argv(jdk.java(), {"-Dpreload.project.path=" + other.string()})})},
      3);
  const pid_t from_studio = studio.reported_pid(1);
  const pid_t names_other = studio.reported_pid(2);
  testing::ReportingChild other_studio(profile_studio_argv(jdk, other),
                                       {testing::fake_spawn_env({testing::jps_builder_argv(jdk.java(), {})})}, 2);
  const pid_t other_child = other_studio.reported_pid(1);
  testing::ReportingChild own(testing::jps_builder_argv(jdk.java(), {"-Dpreload.project.path=" + root.string()}), {});
  // Two of its own properties name different roots. It still counts as a helper of this project,
  // but carries evidence that its ownership is ambiguous.
  testing::ReportingChild conflicting(
      testing::jps_builder_argv(
          jdk.java(), {"-Dpreload.project.path=" + root.string(), "-Dgosu.jar.projectRoot=" + other.string()}),
      {});
  testing::ReportingChild by_generation(testing::jps_builder_argv(jdk.java(), {}), {});
  testing::ReportingChild shadowed(testing::jps_builder_argv(jdk.java(), {}), {});

  auto observation = testing::own_observation({studio.pid(), from_studio, names_other, other_studio.pid(), other_child,
                                               own.pid(), conflicting.pid(), by_generation.pid(), shadowed.pid()})();
  ASSERT_TRUE(observation) << observation.error().text();
  const auto window = [](std::uint64_t start) { return StartWindow{start, start + 100}; };
  // Fixed windows replace the real start times so that the generations below fall where they are
  // wanted. 100'055 lies in the windows of both own (100'000 to 100'100) and shadowed (100'050 to
  // 100'150), so own explains it and shadowed gains nothing. 602'000 comes 1'900 ms after
  // by_generation's window ends at 600'100, inside the slack.
  observation->start_windows = {
      {u32(studio.pid()), window(1'000)},        {u32(own.pid()), window(100'000)},
      {u32(conflicting.pid()), window(200'000)}, {u32(from_studio), window(300'000)},
      {u32(names_other), window(400'000)},       {u32(other_studio.pid()), window(500'000)},
      {u32(other_child), window(500'000)},       {u32(by_generation.pid()), window(600'000)},
      {u32(shadowed.pid()), window(100'050)},
  };
  const auto activity = std::make_shared<FixedActivity>();
  // One generation only the generation-less builder explains (within the 2 s slack), one that an
  // attributed builder explains too.
  activity->generations = {100'055, 602'000};
  activity->by_start = {{100'000, {State::ActiveBuild, "compiling"}}, {300'000, {State::Idle, "waiting"}}};

  // Asked through a link: everything is judged by the canonical root.
  fs::create_directory_symlink(root, profiles.base() / "pc-link");
  fs::path asked_root;
  const auto scan = scan_project_build_guard_from_observation(request_for(profiles.base() / "pc-link"), *observation,
                                                              777, resolver_of(activity, &asked_root), {});
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(asked_root, root);

  // Helpers are expected in order of evidence: named by their own arguments, then by a Studio
  // parent, then by a generation. The two in the first group are sorted because pids can wrap, so
  // starting later does not guarantee a higher pid.
  std::vector<pid_t> direct{own.pid(), conflicting.pid()};
  std::sort(direct.begin(), direct.end());
  std::vector<std::uint32_t> want{u32(direct[0]), u32(direct[1]), u32(from_studio), u32(by_generation.pid())};
  std::vector<std::uint32_t> got;
  for (const auto& entry : scan->build_helpers) got.push_back(entry.pid);
  EXPECT_EQ(got, want) << "never: the Studio, another project's builders, the shadowed builder";

  for (const auto& entry : scan->build_helpers) EXPECT_EQ(entry.project_hint, root.string()) << entry.pid;
  using S = ProcessEvidenceStrength;
  EXPECT_EQ(evidence(find(*scan, conflicting.pid()), "jps_project_ownership_ambiguous"),
            (ProcessScanEvidence{"jps_project_ownership_ambiguous", S::strong,
                                 "conflicting or unresolved intrinsic JPS project identities"}));
  EXPECT_EQ(evidence(find(*scan, from_studio), "project_root_from_studio_parent"),
            (ProcessScanEvidence{"project_root_from_studio_parent", S::strong,
                                 fmt::format("exact-project Studio ancestor PID {}", studio.pid())}));
  EXPECT_EQ(evidence(find(*scan, by_generation.pid()), "project_root_from_jps_generation"),
            (ProcessScanEvidence{"project_root_from_jps_generation", S::strong,
                                 "unique exact-project build-log generation overlap"}));
  EXPECT_EQ(evidence(find(*scan, own.pid()), "jps_build_active"),
            (ProcessScanEvidence{"jps_build_active", S::strong, "compiling"}));
  EXPECT_EQ(evidence(find(*scan, from_studio), "jps_compile_server_idle"),
            (ProcessScanEvidence{"jps_compile_server_idle", S::strong, "waiting"}));
  // No entry exists for a start of 600'000, so the activity answers EndedBuild. For a builder that
  // is still alive, the scan reports this as weak, indeterminate evidence and keeps the reason.
  EXPECT_EQ(evidence(find(*scan, by_generation.pid()), "jps_build_activity_indeterminate"),
            (ProcessScanEvidence{"jps_build_activity_indeterminate", S::weak, "the build has ended"}));
  // The group holds the four attributed builders, not all seven that were observed.
  EXPECT_EQ(activity->last_group.size(), 4u);

  // The verdict comes from the activity, over the project's builders and its Studio.
  EXPECT_EQ(scan->ide_build_guard.state, State::Idle);
  EXPECT_EQ(scan->ide_build_guard.reason, "no build is running");
  ASSERT_TRUE(activity->asked);
  const auto& [jps, studios, now] = *activity->asked;
  Windows want_jps;
  for (const auto pid : want)
    want_jps.push_back(
        ProcessStartWindow{observation->start_windows.at(pid).earliest, observation->start_windows.at(pid).latest});
  // The windows follow the order of the helpers, so this comparison also fixes their sequence.
  EXPECT_EQ(jps, want_jps);
  // Only this project's Studio is passed on; the other one, with a window starting at 500'000, is
  // left out.
  EXPECT_EQ(studios, (Windows{ProcessStartWindow{1'000, 1'100}}));
  EXPECT_EQ(now, 777u);

  // Without start windows no generation can be matched and no builder's activity told.
  observation->start_windows.clear();
  const auto blind =
      scan_project_build_guard_from_observation(request_for(root), *observation, 777, resolver_of(activity), {});
  ASSERT_TRUE(blind) << blind.error().text();
  EXPECT_EQ(find(*blind, by_generation.pid()), nullptr);
  // The three that remain are tied to the project by an argument or a parent, which needs no start
  // time.
  ASSERT_EQ(blind->build_helpers.size(), 3u);
  for (const auto& entry : blind->build_helpers) {
    EXPECT_EQ(evidence(&entry, "jps_build_activity_indeterminate"),
              (ProcessScanEvidence{"jps_build_activity_indeterminate", S::weak, "process start time is unavailable"}));
  }
}

TEST(ProjectBuildGuard, BuildersSharingOneGenerationLeaveTheGuardIndeterminate) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("pc");
  testing::ReportingChild first(testing::jps_builder_argv(jdk.java(), {}), {});
  testing::ReportingChild second(testing::jps_builder_argv(jdk.java(), {}), {});
  auto observation = testing::own_observation({first.pid(), second.pid()})();
  ASSERT_TRUE(observation) << observation.error().text();
  // Both windows match the generation 10'200: it lies inside 10'000 to 10'500, and it comes 1'100
  // ms after 9'100, within the 2 s slack.
  observation->start_windows = {{u32(first.pid()), {10'000, 10'500}}, {u32(second.pid()), {9'000, 9'100}}};
  const auto activity = std::make_shared<FixedActivity>();
  activity->generations = {10'200};

  const auto scan =
      scan_project_build_guard_from_observation(request_for(root), *observation, 1, resolver_of(activity), {});
  ASSERT_TRUE(scan) << scan.error().text();
  // The closer match does not win: both builders are listed with the same weak evidence.
  ASSERT_EQ(scan->build_helpers.size(), 2u);
  for (const auto& entry : scan->build_helpers) {
    EXPECT_EQ(entry.project_hint, root.string());
    EXPECT_EQ(evidence(&entry, "project_root_from_ambiguous_jps_generation"),
              (ProcessScanEvidence{"project_root_from_ambiguous_jps_generation", ProcessEvidenceStrength::weak,
                                   "multiple live JPS processes overlap the exact-project build-log generation"}));
    EXPECT_EQ(evidence(&entry, "jps_build_activity_indeterminate"),
              (ProcessScanEvidence{"jps_build_activity_indeterminate", ProcessEvidenceStrength::weak,
                                   "ambiguous exact-project JPS generation ownership"}));
  }
  EXPECT_EQ(scan->ide_build_guard.state, State::Indeterminate);
  EXPECT_EQ(scan->ide_build_guard.reason, kBuildGuardIndeterminateReason);
  // The scan settles on Indeterminate without asking for the project verdict, so the activity's
  // Idle cannot hide the ambiguity.
  EXPECT_FALSE(activity->asked);
}

TEST(ProjectBuildGuard, AnUnprovedNativeStudioOfTheProjectLeavesTheGuardIndeterminate) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("pc");
  // Started from the bundle's own launcher with the project root as its single argument, the form
  // that the fixture's probe accepts.
  testing::ReportingChild native({studio.idea().string(), root.string()}, {});
  const auto activity = std::make_shared<FixedActivity>();
  const auto observe = testing::own_observation({native.pid()});

  // An empty probe can prove nothing, so the process remains a possible Studio of this project,
  // and the empty helper list is not taken to mean idle.
  const auto unproved = scan_project_build_guard(request_for(root), resolver_of(activity), {}, observe);
  ASSERT_TRUE(unproved) << unproved.error().text();
  EXPECT_TRUE(unproved->build_helpers.empty());
  EXPECT_EQ(unproved->ide_build_guard.state, State::Indeterminate);
  EXPECT_EQ(unproved->ide_build_guard.reason, kBuildGuardIndeterminateReason);

  // Proven, it is the project's Studio: its window goes to the verdict, never to the helpers.
  const auto proved = scan_project_build_guard(request_for(root), resolver_of(activity), studio.probe(), observe);
  ASSERT_TRUE(proved) << proved.error().text();
  EXPECT_TRUE(proved->build_helpers.empty());
  EXPECT_EQ(proved->ide_build_guard.state, State::Idle);
  ASSERT_TRUE(activity->asked);
  EXPECT_TRUE(std::get<0>(*activity->asked).empty());
  EXPECT_EQ(std::get<1>(*activity->asked).size(), 1u);
  // The element is itself optional, so the count alone would not show that the Studio's start
  // window is known.
  EXPECT_TRUE(std::get<1>(*activity->asked).front());
}

}  // namespace
}  // namespace velmora::process_scan
