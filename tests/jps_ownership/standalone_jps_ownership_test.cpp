/*
 * Checks the scan that decides which Studio and builder processes own a project's JPS state, with
 * real children behind an injected observation source. An owner is an exact target, a proved
 * sibling working on another project, or ambiguous with a reason. The revalidation tests go
 * through the steps one at a time: collect a stable observation, classify it, then compare the
 * recorded identities with the processes as they are now. That order matters, because a process
 * may exit or its pid may be reused after it was classified. The last tests cover the wait for an
 * ambiguous builder to end, which takes place when an expected owner is given.
 */
#include "jps_ownership/standalone_jps_ownership.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process_scan/instance_id.hpp"
#include "process_scan/jps_processes.hpp"
#include "process_scan/pid_reuse.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::headless_jps {

using process_scan::collect_process_observation;
using process_scan::ConfirmedIdentities;
using process_scan::current_process_instance_id;
using process_scan::kJpsBuildMainClass;
using process_scan::kJpsLauncherClass;
using process_scan::opaque_process_instance_id;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Owner = StandaloneJpsOwner;
using Role = Owner::Role;
using Ownership = Owner::Ownership;
using Reason = Owner::AmbiguityReason;

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

// A process that is gone yields "?", so a comparison fails with a visible value and no empty
// optional is dereferenced.
std::string instance(pid_t pid) { return current_process_instance_id(pid).value_or("?"); }

const std::string kBuildMain{kJpsBuildMainClass};

TEST(StandaloneJpsOwnershipScan, OnlyAnExactExistingProjectRoot) {
  testing::TempDir dir;
  // Three ways to miss an exact project root: a directory that exists but holds no project, a path
  // that doesn't exist, and a relative path.
  for (const fs::path& root : {dir.path(), dir.path() / "missing", fs::path("relative/pc")}) {
    // The source fails the test when called, which proves that the root is refused before any
    // observation. It still has to return one to fit the expected signature.
    const auto scan = scan_processes_for_standalone_jps_ownership(root, std::nullopt, {}, [] {
      ADD_FAILURE() << "no process may be read";
      return collect_process_observation();
    });
    ASSERT_FALSE(scan) << root;
    EXPECT_EQ(scan.error().text(), "standalone JPS ownership requires an exact existing Zedorizid project root");
  }
}

TEST(StandaloneJpsOwnershipScan, StudiosAndBuildersByOwnership) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("pc");
  const fs::path other = studio.project("bc");
  // A second spelling of the same project. Asking through the link must give the same owners as
  // asking for the real path.
  fs::create_directory_symlink(root, studio.base() / "pc-link");

  // The project's native Studio with a compile server that names no project.
  testing::ReportingChild native({studio.idea().string(), root.string()},
                                 {testing::fake_spawn_env({testing::jps_builder_argv(studio.java(), {"-Xmx700m"})})},
                                 2);
  // This builder has just a heap flag and names no project, so its ownership can come from nothing
  // but the Studio that started it.
  const pid_t compile_server = native.reported_pid(1);
  // A Studio bound to the project by its profile.
  testing::ReportingChild profile({studio.java().string(), "-Dapple.awt.application.name=Zedorizid Studio",
                                   "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string(),
                                   "-cp", "x.jar", "com.intellij.idea.Main"},
                                  {});
  // Names the other project outright, which makes it a proved sibling when asked about root and an
  // exact target when asked about other.
  testing::ReportingChild sibling(
      testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + other.string()}), {});
  // Names no project and descends from the test process, not from a Studio, so nothing ties it to
  // a project or rules one out.
  testing::ReportingChild orphan(testing::jps_builder_argv(studio.java(), {}), {});
  // The byte 0xff can't occur in UTF-8, so the arguments can't be taken as exact. Such a Java
  // process is listed as an ambiguous builder even though its main class is an unrelated one.
  testing::ReportingChild unreadable({studio.java().string(), "-cp", "x.jar", "org.example.Main", "not\xffutf8"}, {});
  // The builder class appears here as an argument to the launcher class, not as the main class.
  // The entry point therefore stays unresolved and the process is ambiguous.
  testing::ReportingChild launcher({studio.java().string(), "-cp", "/opt/a.jar:/opt/plugins/java/lib/jps-launcher.jar",
                                    std::string(kJpsLauncherClass), "/opt/jps", kBuildMain},
                                   {});
  testing::ScopedChild unrelated({"sleep", "30"});
  // The test process itself and the sleep child are observed too, yet have no entry in the
  // expected list: processes that are neither Studio nor Java are left out of the owners.
  const auto observe = testing::own_observation({::getpid(), native.pid(), compile_server, profile.pid(), sibling.pid(),
                                                 orphan.pid(), unreadable.pid(), launcher.pid(), unrelated.pid()});

  std::vector<Owner> want{
      {instance(native.pid()), u32(native.pid()), Role::Studio, Ownership::exact_target, Reason::unspecified},
      {instance(compile_server), u32(compile_server), Role::BuildMain, Ownership::exact_target, Reason::unspecified},
      {instance(profile.pid()), u32(profile.pid()), Role::Studio, Ownership::exact_target, Reason::unspecified},
      {instance(sibling.pid()), u32(sibling.pid()), Role::BuildMain, Ownership::proved_sibling, Reason::unspecified},
      {instance(orphan.pid()), u32(orphan.pid()), Role::BuildMain, Ownership::ambiguous,
       Reason::project_root_or_ancestry_absent},
      {instance(unreadable.pid()), u32(unreadable.pid()), Role::BuildMain, Ownership::ambiguous,
       Reason::exact_arguments_unavailable},
      {instance(launcher.pid()), u32(launcher.pid()), Role::BuildMain, Ownership::ambiguous,
       Reason::entrypoint_unresolved},
  };
  // The scan's owners are compared as a whole list in pid order. Start order can't be relied on
  // for that, since the system may wrap around and give a later child a smaller pid.
  std::stable_sort(want.begin(), want.end(), [](const Owner& a, const Owner& b) { return a.pid < b.pid; });

  for (const fs::path& asked : {root, studio.base() / "pc-link"}) {
    const auto scan = scan_processes_for_standalone_jps_ownership(asked, std::nullopt, studio.probe(), observe);
    ASSERT_TRUE(scan) << scan.error().text();
    // A complete scan may still list ambiguous owners; judging them is left to the caller.
    EXPECT_TRUE(scan->complete);
    EXPECT_EQ(scan->owners, want) << asked;
  }

  // Seen from the other project the same processes are siblings, except what names nothing.
  const auto from_other = scan_processes_for_standalone_jps_ownership(other, std::nullopt, studio.probe(), observe);
  ASSERT_TRUE(from_other) << from_other.error().text();
  for (const Owner& owner : from_other->owners) {
    if (owner.pid == u32(native.pid()) || owner.pid == u32(compile_server) || owner.pid == u32(profile.pid())) {
      EXPECT_EQ(owner.ownership, Ownership::proved_sibling) << owner.pid;
    }
    if (owner.pid == u32(sibling.pid())) {
      EXPECT_EQ(owner.ownership, Ownership::exact_target);
    }
  }

  // Without a trusted native proof the native launcher of the project is only an ambiguous owner,
  // and so is the compile server that inherits from it.
  const auto unproven = scan_processes_for_standalone_jps_ownership(root, std::nullopt, {}, observe);
  ASSERT_TRUE(unproven) << unproven.error().text();
  // The observation and root are those of the first scan, and the probe argument alone is now
  // empty. The change from exact_target to ambiguous is thus due to the lacking proof.
  for (const Owner& owner : unproven->owners) {
    if (owner.pid == u32(native.pid())) {
      EXPECT_EQ(owner.ownership, Ownership::ambiguous);
      EXPECT_EQ(owner.ambiguity_reason, Reason::project_roots_conflicting_or_unresolved);
    }
    // The reasons differ: the Studio has a project root that can't be confirmed, while its child
    // names no root and has no proved ancestor to take one from.
    if (owner.pid == u32(compile_server)) {
      EXPECT_EQ(owner.ownership, Ownership::ambiguous);
      EXPECT_EQ(owner.ambiguity_reason, Reason::project_root_or_ancestry_absent);
    }
  }
}

TEST(StandaloneJpsOwnershipRevalidation, DropsGoneTransientsAndRefusesOtherLosses) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("pc");
  // Both children carry an argument that isn't UTF-8, so they are classified as ambiguous for lack
  // of exact arguments and land in transient_pids, the group that may vanish before revalidation.
  testing::ReportingChild leaving({jdk.java().string(), "-cp", "x.jar", "org.example.Main", "a\xff"}, {});
  testing::ReportingChild staying({jdk.java().string(), "-cp", "x.jar", "org.example.Main", "b\xff"}, {});
  const auto observe = testing::own_observation({leaving.pid(), staying.pid()});
  const auto stable = collect_stable_standalone_jps_observation(observe);
  ASSERT_TRUE(stable) << stable.error().text();
  const auto classification = classify_standalone_jps_owners(root, *stable, stable->start_identities, {});
  ASSERT_EQ(classification.owners.size(), 2u);
  EXPECT_EQ(classification.transient_pids, (std::set<std::uint32_t>{u32(leaving.pid()), u32(staying.pid())}));

  // The child must end after classification and before revalidation, otherwise there would be no
  // loss to observe. Its pid is kept for the hand-built classification below.
  const pid_t gone = leaving.pid();
  leaving.end();
  const auto owners = revalidate_standalone_jps_owners(classification, stable->start_identities, std::nullopt);
  ASSERT_TRUE(owners) << owners.error().text();
  // The ended transient is dropped without an error, while the one still running is returned with
  // its reason unchanged.
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ(owners->front().pid, u32(staying.pid()));
  EXPECT_EQ(owners->front().ambiguity_reason, Reason::exact_arguments_unavailable);

  // A gone builder that was not transient fails the scan, unless it is the expected owner.
  StandaloneJpsOwnershipClassification builder;
  // Rebuilds the id the ended process had from its recorded start identity; it can no longer be
  // read from the live system.
  const std::string old_instance = opaque_process_instance_id(u32(gone), stable->start_identities.at(u32(gone)));
  builder.owners = {{old_instance, u32(gone), Role::BuildMain, Ownership::exact_target, Reason::unspecified}};
  // transient_pids stays empty here, so the missing process is a loss that has to be reported and
  // can't be dropped quietly.
  builder.identified_pids = {u32(gone)};
  const auto lost = revalidate_standalone_jps_owners(builder, stable->start_identities, std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(),
            fmt::format("standalone JPS ownership revalidation lost the exact-target BuildMain owner PID {}: the "
                        "process exited or its identity became unavailable",
                        gone));
  const auto accepted =
      revalidate_standalone_jps_owners(builder, stable->start_identities, ExpectedJpsOwner{u32(gone), old_instance});
  ASSERT_TRUE(accepted) << accepted.error().text();
  // With pid and instance id both matching the expected owner, the gone builder is accepted and
  // stays in the list.
  EXPECT_EQ(accepted->size(), 1u);
}

TEST(StandaloneJpsOwnershipRevalidation, AReusedPidFailsTheScan) {
  testing::ReusedPid reused;
  std::string why;
  // Not every environment lets a test force a pid to be reused, so the test is skipped with the
  // reason given.
  if (!testing::force_pid_reuse(reused, why)) GTEST_SKIP() << why;
  const auto pid = u32(reused.pid);
  // Recorded only as the Studio ancestor of a rootless builder.
  StandaloneJpsOwnershipClassification classification;
  // The owners list is left empty, so the failure must come from identified_pids. This also
  // explains the wording of the message, which speaks of an ancestry proof and not of an owner.
  classification.identified_pids = {pid};
  // Pairs the pid with the start identity of its former holder. The pid is alive again, so a check
  // for mere existence would pass; the changed identity is what fails.
  const ConfirmedIdentities confirmed{{pid, reused.old_raw_identity}};
  const auto lost = revalidate_standalone_jps_owners(classification, confirmed, std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(),
            fmt::format("standalone JPS ownership revalidation lost the rootless BuildMain ancestry proof PID {}: the "
                        "numeric PID now names a different process instance",
                        pid));
}

// Sets up an expected builder that names the project beside one that names none and is therefore
// ambiguous. The members depend on declaration order: the children need the JDK, expected reads
// the id of the running own builder, and observe needs both pids.
class StandaloneJpsSettling : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  fs::path root = jdk.project("pc");
  testing::ReportingChild own{testing::jps_builder_argv(jdk.java(), {"-Dpreload.project.path=" + root.string()}), {}};
  testing::ReportingChild ending{testing::jps_builder_argv(jdk.java(), {}), {}};
  ExpectedJpsOwner expected{u32(own.pid()), instance(own.pid())};
  process_scan::ObservationSource observe = testing::own_observation({own.pid(), ending.pid()});

  static bool lists(const StandaloneJpsOwnershipScan& scan, pid_t pid) {
    return std::any_of(scan.owners.begin(), scan.owners.end(), [&](const Owner& o) { return o.pid == u32(pid); });
  }
};

TEST_F(StandaloneJpsSettling, WaitsForAnAmbiguousBuilderThatEnds) {
  // The builder ends between two passes (each observes twice), after the first pass and one
  // waiting pass saw it: a pass that saw it alive is never the one judged after it ended. Only
  // two passes need to fit in the settling budget, which a loaded machine's slow observations
  // still allow.
  int observations = 0;
  const process_scan::ObservationSource ending_later = [&] {
    // Calls 1 and 2 are the first pass, 3 and 4 the waiting pass. Call 5 ends the builder before
    // observing, so both observations of the third pass, 5 and 6, agree that it is gone.
    if (++observations == 5) ending.end();
    return observe();
  };
  const auto scan = scan_processes_for_standalone_jps_ownership(root, expected, {}, ending_later);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_TRUE(scan->complete);
  ASSERT_EQ(scan->owners.size(), 1u);
  EXPECT_EQ(scan->owners.front(),
            (Owner{expected.instance_id, expected.pid, Role::BuildMain, Ownership::exact_target, Reason::unspecified}));
  // Settled by the first pass after the end, not by the time budget.
  EXPECT_EQ(observations, 6);
}

TEST_F(StandaloneJpsSettling, KeepsTheFirstPassWhenTheBuilderStays) {
  const auto started = std::chrono::steady_clock::now();
  const auto scan = scan_processes_for_standalone_jps_ownership(root, expected, {}, observe);
  // The builder outlives the wait, so the scan must take at least two seconds before it gives up
  // on it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(scan) << scan.error().text();
  // Running out of time is not an error: the scan succeeds and still lists the ambiguous builder.
  EXPECT_TRUE(lists(*scan, ending.pid()));

  // Without an expected owner nothing is waited for: one pass, however long its observations take.
  int observations = 0;
  const process_scan::ObservationSource counted = [&] {
    ++observations;
    return observe();
  };
  const auto quick = scan_processes_for_standalone_jps_ownership(root, std::nullopt, {}, counted);
  // Two observations make up one pass, so the same ambiguous builder caused no second pass here.
  EXPECT_EQ(observations, 2);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(lists(*quick, ending.pid()));
}

}  // namespace
}  // namespace velmora::headless_jps
