/*
 * Exercises the runtime lookups on live child processes and the pure decision functions on
 * hand-built rows and maps. A stable lookup ties a row from a process table observation to the
 * kernel's identity for that pid, and yields an empty success when the two cannot be tied
 * together. Tests pass their own observation callback to kill or replace the process at the moment
 * in between. The rest covers matching a Studio to its project, walking and rechecking a chain of
 * parent processes, and deciding which rows and evidence count as a Studio.
 */
#include "process_scan/studio_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "process_scan/instance_evidence.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/pid_reuse.hpp"
#include "process_scan/ps_observation.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

TEST(StableProcessRow, CarriesTheRowAndItsExactInstance) {
  testing::ScopedChild child({"sleep", "30"});
  const auto stable = find_stable_process_row_runtime_with(u32(child.pid()));
  ASSERT_TRUE(stable) << stable.error().text();
  ASSERT_TRUE(*stable);
  // The result has two layers: the outer one tells whether the lookup failed, the inner one
  // whether a stable process was found. Both are checked before this double dereference.
  const StableProcessRow& row = **stable;
  EXPECT_EQ(row.row.pid, u32(child.pid()));
  EXPECT_EQ(row.row.command, "sleep 30");
  EXPECT_EQ(row.runtime.pid, u32(child.pid()));
  EXPECT_EQ(row.runtime.command_line, "sleep 30");
  // The start time in the runtime has to be the one from the observed row; the next check rules
  // out that both are merely empty.
  EXPECT_EQ(row.runtime.observed_start_unix_ms, row.row.start_time_ms);
  EXPECT_TRUE(row.runtime.observed_start_unix_ms);
  EXPECT_EQ(row.runtime.process_instance_id, current_process_instance_id(child.pid()));

  const auto runtime = find_stable_process_runtime(u32(child.pid()));
  ASSERT_TRUE(runtime && *runtime);
  EXPECT_EQ(**runtime, row.runtime);
}

TEST(StableProcessRow, NothingForPidsThatCannotBeProven) {
  // 0x80000000 is 2147483648, one past the largest signed 32-bit pid, so a plain cast to pid_t
  // would turn it negative. These inputs give an empty success, not an error.
  for (const std::uint32_t pid : {0u, 0x80000000u, 4'000'000'000u}) {
    const auto stable = find_stable_process_row_runtime_with(pid);
    ASSERT_TRUE(stable);
    EXPECT_FALSE(*stable) << pid;
  }

  // Started after the table was read: the kernel knows it, the observation does not.
  const auto earlier = collect_process_observation();
  ASSERT_TRUE(earlier);
  testing::ScopedChild late({"sleep", "30"});
  const auto unseen = find_stable_process_row_runtime_with(u32(late.pid()), [&] { return earlier; });
  ASSERT_TRUE(unseen);
  EXPECT_FALSE(*unseen);

  // Gone while it was being observed.
  testing::ScopedChild leaving({"sleep", "30"});
  const auto gone = find_stable_process_row_runtime_with(u32(leaving.pid()), [&] {
    auto observation = collect_process_observation();
    // The kill has to follow the collection, so that the row exists while the process does not.
    // Reaping matters too: a zombie would still hold the pid and its identity.
    leaving.kill_all();
    EXPECT_TRUE(leaving.reap());
    return observation;
  });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(StableProcessRow, APidReusedDuringTheObservationIsNotStable) {
  if (::geteuid() != 0) GTEST_SKIP() << "forcing pid reuse needs root";
  testing::ScopedChild first({"sleep", "30"});
  const pid_t pid = first.pid();
  testing::ChildOnPid successor;
  // Stays -1 if the callback never runs, and otherwise takes the result of start, where 0 means
  // the successor got the pid.
  int started = -1;
  const auto stable = find_stable_process_row_runtime_with(u32(pid), [&] {
    auto observation = collect_process_observation();
    std::this_thread::sleep_for(50ms);  // start stamps have clock-tick resolution
    first.kill_all();
    EXPECT_TRUE(first.reap());
    started = successor.start(pid);
    // The returned table still describes the first child, while the pid may by now belong to the
    // successor. A lookup that compared pids alone would accept this row.
    return observation;
  });
  ASSERT_TRUE(stable);
  EXPECT_FALSE(*stable);
  // If the pid could not be taken again, the lookup is still expected to be empty, but then
  // because the process is gone; the reuse itself is confirmed in this branch alone.
  if (started == 0) {
    EXPECT_TRUE(current_raw_process_identity(pid));  // the pid was really held again
  }
}

TEST(StableProcessRow, TheObservationErrorIsReturned) {
  testing::ScopedChild child({"sleep", "30"});
  const auto failed = find_stable_process_row_runtime_with(
      u32(child.pid()), []() -> Result<ProcessObservation> { return VelmoraError::message("observation failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "observation failed");
}

TEST(ExactProjectStudioRuntime, TheProjectsOwnStudioOnly) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("pc");
  const fs::path other = studio.project("bc");
  fs::create_directory_symlink(root, studio.base() / "pc-link");
  const auto native_launch = studio.launch_native(root);
  const testing::ReportingChild& native = *native_launch;
  // This Studio is tied to "bc" through the location of its idea.properties, without a native
  // launcher, so both ways of binding a process to a project are covered.
  const auto profile_argv =
      std::vector<std::string>{studio.java().string(),
                               "-Dapple.awt.application.name=Zedorizid Studio",
                               "-Didea.properties.file=" + (other / ".idea/settings/idea.properties").string(),
                               "-cp",
                               "x.jar",
                               "com.intellij.idea.Main"};
  testing::ReportingChild bound(profile_argv, {});
  testing::ScopedChild unrelated({"sleep", "30"});
  const ide::native_studio::Probe probe = ide::native_studio::probe;

  // The same process must be found through the real path and through the link, so the asked root
  // is resolved before it is compared.
  for (const fs::path& asked : {root, studio.base() / "pc-link"}) {
    const auto runtime = find_exact_project_studio_runtime(asked, u32(native.pid()), probe);
    ASSERT_TRUE(runtime) << runtime.error().text();
    ASSERT_TRUE(*runtime) << asked;
    EXPECT_EQ((*runtime)->process_instance_id, current_process_instance_id(native.pid()));
  }
  const auto bound_runtime = find_exact_project_studio_runtime(other, u32(bound.pid()), probe);
  ASSERT_TRUE(bound_runtime && *bound_runtime);

  struct Case {
    const char* name;
    fs::path root;
    pid_t pid;
  };
  // Each case pairs a live process with a root it does not belong to. The lookup must succeed and
  // come back empty, since a mismatch is an answer and not a failure.
  const Case refused[] = {
      {"native Studio of another project", other, native.pid()},
      {"profile-bound Studio of another project", root, bound.pid()},
      {"not an IDE", root, unrelated.pid()},
  };
  for (const Case& c : refused) {
    const auto runtime = find_exact_project_studio_runtime(c.root, u32(c.pid), probe);
    ASSERT_TRUE(runtime);
    EXPECT_FALSE(*runtime) << c.name;
  }
  // Without the probe the bare native launcher is no Studio at all.
  const auto unproven = find_exact_project_studio_runtime(root, u32(native.pid()), {});
  ASSERT_TRUE(unproven);
  EXPECT_FALSE(*unproven);
}

TEST(StableProcessChain, WalksConfirmedParentsUpToTheAncestor) {
  // 100 -> 101 -> ... -> 120: parents[i] = i + 1.
  std::map<std::uint32_t, std::uint32_t> parents;
  ProcessRowIndex rows;
  ConfirmedIdentities confirmed;
  for (std::uint32_t pid = 100; pid <= 120; ++pid) {
    parents[pid] = pid + 1;
    // Rows map a pid to its position in a process list, so pid 103 has index 3. The last parent,
    // 121, has neither a row nor a confirmed identity.
    rows[pid] = pid - 100;
    confirmed[pid] = "linux:boot:" + std::to_string(pid);
  }
  using Chain = std::optional<std::vector<std::uint32_t>>;
  const auto chain = [&](std::uint32_t start, std::uint32_t ancestor) {
    return stable_process_chain_to_ancestor(start, ancestor, parents, rows, confirmed);
  };
  EXPECT_EQ(chain(100, 100), (Chain{{100}}));
  EXPECT_EQ(chain(100, 102), (Chain{{100, 101, 102}}));
  std::vector<std::uint32_t> longest;
  // Pids 100 to 115 make 16 entries, the longest chain that is accepted; asking for 116 would need
  // a seventeenth.
  for (std::uint32_t pid = 100; pid <= 115; ++pid) longest.push_back(pid);
  EXPECT_EQ(chain(100, 115), Chain{longest});  // the start and 15 ancestors
  EXPECT_EQ(chain(100, 116), std::nullopt);    // 16 levels up
  EXPECT_EQ(chain(102, 100), std::nullopt);    // not an ancestor

  // A start that is its own ancestor needs no parent entry, yet it does need a row, as the third
  // check shows with an empty index.
  EXPECT_EQ(stable_process_chain_to_ancestor(100, 100, {}, rows, confirmed), (Chain{{100}}));
  EXPECT_EQ(stable_process_chain_to_ancestor(100, 101, {}, rows, confirmed), std::nullopt);
  EXPECT_EQ(stable_process_chain_to_ancestor(100, 100, parents, {}, confirmed), std::nullopt);

  auto unconfirmed = confirmed;
  // Pid 101 sits between start and ancestor, so one unconfirmed link in the middle is enough to
  // discard the whole chain.
  unconfirmed.erase(101);
  EXPECT_EQ(stable_process_chain_to_ancestor(100, 102, parents, rows, unconfirmed), std::nullopt);
  auto orphan = parents;
  // The walk goes 100, 101 and then parent 0, which ends it before 102 is reached.
  orphan[101] = 0;
  EXPECT_EQ(stable_process_chain_to_ancestor(100, 102, orphan, rows, confirmed), std::nullopt);
  auto cycle = parents;
  // The walk now circles through 100, 101 and 102 and never meets 103. It has to end with no chain
  // rather than loop forever.
  cycle[102] = 100;
  EXPECT_EQ(stable_process_chain_to_ancestor(100, 103, cycle, rows, confirmed), std::nullopt);
}

TEST(StableProcessChain, RevalidationNamesTheFirstPidThatFails) {
  testing::ScopedChild child({"sleep", "30"});
  testing::ScopedChild gone({"sleep", "30"});
  // Both identities are read while the children live; one child is then killed and reaped, so its
  // recorded identity outlives the process.
  const auto child_identity = current_raw_process_identity(child.pid());
  const auto gone_identity = current_raw_process_identity(gone.pid());
  ASSERT_TRUE(child_identity && gone_identity);
  gone.kill_all();
  ASSERT_TRUE(gone.reap());
  const std::uint32_t c = u32(child.pid());
  const std::uint32_t g = u32(gone.pid());
  // Pid 77 has a row but no confirmed identity, and 99 has neither. That lets the cases below fail
  // at different checks.
  const ProcessRowIndex rows{{c, 0}, {g, 1}, {77, 2}};
  const ConfirmedIdentities confirmed{{c, *child_identity}, {g, *gone_identity}};

  // An empty chain passes, as there is no pid in it to disprove.
  EXPECT_TRUE(revalidate_stable_process_chain({}, {}, {}));
  EXPECT_TRUE(revalidate_stable_process_chain({c}, rows, confirmed));

  struct Case {
    std::vector<std::uint32_t> chain;
    ConfirmedIdentities confirmed;
    std::string message;
  };
  // The cases follow the order of the checks: row missing, confirmed identity missing, current
  // identity unreadable, current identity different. In {g, c} the dead g is reported although c
  // is fine, and in {c, 99} the good c is passed over to name 99.
  const Case cases[] = {
      {{c, 99}, confirmed, "native Studio JPS binding lost ancestry process PID 99"},
      {{c, 77}, confirmed, "native Studio JPS binding could not prove repeated identity for ancestry PID 77"},
      {{g, c},
       confirmed,
       fmt::format("native Studio JPS binding is blocked because current identity for ancestry process PID {} is "
                   "unavailable",
                   g)},
      {{c},
       {{c, "linux:other-boot:1"}},
       fmt::format("native Studio JPS binding is blocked because ancestry process PID {} was reused by another "
                   "process instance",
                   c)},
  };
  for (const Case& k : cases) {
    const auto status = revalidate_stable_process_chain(k.chain, rows, k.confirmed);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), k.message);
  }
}

TEST(StudioTests, NativeCandidateForProject) {
  const auto row = [](std::string executable, std::string command) {
    return ProcessRow{1, std::nullopt, std::move(executable), std::move(command)};
  };
  EXPECT_TRUE(native_ide_candidate_for_project(row("/opt/x/idea", "/opt/x/idea /p/proj"), "/p/proj"));
  // The executable here stops at the space inside the application name, so the launcher has to be
  // recognised from the full command.
  EXPECT_TRUE(native_ide_candidate_for_project(
      row("/Applications/Zedorizid", "/Applications/Zedorizid Studio.app/Contents/MacOS/idea /p/proj"), "/p/proj"));
  // "/p/proj" is a prefix of "/p/project-x", so a plain substring search would wrongly accept this
  // row.
  EXPECT_FALSE(native_ide_candidate_for_project(row("/opt/x/idea", "/opt/x/idea /p/project-x"), "/p/proj"));
  EXPECT_FALSE(native_ide_candidate_for_project(row("/opt/x/idea64", "/opt/x/idea64 /p/proj"), "/p/proj"));
}

TEST(StudioTests, AStudioNeedsAStudioRoleAndNoPossibleBuilder) {
  const ProcessRow studio{1, std::nullopt, "/jdk/bin/java",
                          "/jdk/bin/java -Dapple.awt.application.name=Zedorizid Studio com.intellij.idea.Main"};
  // Same main class as the Studio row but without the application name, which shows that the main
  // class alone gives no Studio role.
  const ProcessRow intellij{2, std::nullopt, "/jdk/bin/java", "/jdk/bin/java com.intellij.idea.Main"};
  using I = JpsProcessInspection;
  const auto not_jps = I::not_jps("/jdk/bin/java", "com.intellij.idea.Main");

  EXPECT_TRUE(is_zedorizid_studio_process(studio, not_jps, {}));
  EXPECT_TRUE(is_zedorizid_studio_process(studio, I::not_candidate(), {}));
  EXPECT_FALSE(is_zedorizid_studio_process(intellij, not_jps, {}));
  // A certain builder, an undecided process and one with unreadable arguments each veto the Studio
  // role, even though the row itself carries it.
  for (const I& builder :
       {I::jps_builder("/jdk/bin/java", JpsProjectRootInference::none()), I::ambiguous(), I::arguments_unavailable()}) {
    EXPECT_FALSE(is_zedorizid_studio_process(studio, builder, {}));
  }
  // The native proof is a Studio role of its own.
  const ProcessRow native{3, std::nullopt, "/A/Studio.app/Contents/MacOS/idea", "/A/Studio.app/Contents/MacOS/idea /p"};
  // Proves whatever pid it is asked about, so the two results below differ solely by the presence
  // of the probe.
  const ide::native_studio::Probe proving = [](std::uint32_t, std::string_view, std::string_view) {
    return ide::native_studio::NativeStudioProof{1, "/A/Studio.app", "/p", std::string(64, 'b')};
  };
  EXPECT_FALSE(is_zedorizid_studio_process(native, I::not_candidate(), {}));
  EXPECT_TRUE(is_zedorizid_studio_process(native, I::not_candidate(), proving));
}

TEST(StudioTests, NativeStudioEvidenceMustNameTheVerifiedInstance) {
  const std::string identity = "linux:boot:500";
  const std::string earlier = "linux:boot:400";
  const auto entry_with = [](std::vector<ProcessScanEvidence> evidence) {
    ProcessScanEntry entry;
    entry.pid = 42;
    entry.evidence = std::move(evidence);
    return entry;
  };
  // Evidence of this kind is not bound to an instance, so entries holding it alone pass even with
  // no verified identities.
  const ProcessScanEvidence argv{"idea_platform_prefix", ProcessEvidenceStrength::strong, "argv"};
  const auto native = [](const std::string& id) {
    return ProcessScanEvidence{"native_studio_profile", ProcessEvidenceStrength::strong, id};
  };
  const ConfirmedIdentities verified{{42, identity}};
  // The map holds raw identities while native evidence holds the opaque id, so a match means
  // deriving that id from pid and raw identity first.
  const std::string current = opaque_process_instance_id(42, identity);

  EXPECT_TRUE(native_studio_entry_matches_identity(entry_with({}), {}));
  EXPECT_TRUE(native_studio_entry_matches_identity(entry_with({argv}), {}));
  EXPECT_FALSE(native_studio_entry_matches_identity(entry_with({native(current)}), {}));
  EXPECT_TRUE(native_studio_entry_matches_identity(entry_with({argv, native(current)}), verified));
  EXPECT_FALSE(
      native_studio_entry_matches_identity(entry_with({native(opaque_process_instance_id(42, earlier))}), verified));
  // One matching item does not excuse another: each native evidence item in the entry has to name
  // the verified instance.
  EXPECT_FALSE(native_studio_entry_matches_identity(entry_with({native(current), native("")}), verified));
  // The identity string is right but filed under pid 43, so nothing is verified for the entry's
  // own pid 42.
  EXPECT_FALSE(native_studio_entry_matches_identity(entry_with({native(current)}), {{43, identity}}));
}

}  // namespace
}  // namespace velmora::process_scan
