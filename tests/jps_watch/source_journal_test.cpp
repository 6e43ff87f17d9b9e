/*
 * Checks how a journal of watched source paths becomes the delta handed to a build. The first
 * tests work on a bare SourceJournalState, the later ones on a SourceSnapshot over a temporary
 * tree. No watcher runs; observations go straight into the journal. delta_before_build freezes
 * them into one batch, which must be committed or discarded before the next freeze. Where the
 * journal cannot vouch for its paths, the delta asks for a rescan and names a reason.
 */
#include "jps_watch/source_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

WallInstant at(std::int64_t seconds) { return WallInstant(std::chrono::seconds(seconds)); }

SourceCandidateObservation seen(std::int64_t first, std::int64_t last, bool namespace_changed = false) {
  return {at(first), at(last), namespace_changed};
}

// The state functions take a plain SourceJournalState and no lock, so the caller must hold the
// journal's lock while changing it.
void insert(SourceSnapshot& snapshot, const fs::path& path, const SourceCandidateObservation& observation) {
  std::lock_guard guard(snapshot.journal()->lock);
  insert_source_journal_observation(snapshot.journal()->state, path, observation);
}

void set_mtime(const fs::path& path, WallInstant instant) {
  const auto since = instant.time_since_epoch();
  // utimensat wants whole seconds and a nanosecond remainder: 12.5 s becomes {12, 500000000}. The
  // remainder's count is used unscaled, so WallInstant must tick in nanoseconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {{seconds.count(), static_cast<long>((since - seconds).count())},
                             {seconds.count(), static_cast<long>((since - seconds).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(HeadlessJpsSourceJournal, DiagnosticRendersFlagsAndKey) {
  EXPECT_EQ((SourceRescanDiagnostic{"continuity_loss", {}, {}}.render()),
            "reason=continuity_loss, native_flags=unavailable, path_key=unavailable");
  EXPECT_EQ((SourceRescanDiagnostic{"x", 0x10u, std::string(64, 'a')}.render()),
            "reason=x, native_flags=0x00000010, path_key=" + std::string(64, 'a'));
}

TEST(HeadlessJpsSourceJournal, ObservationsMergeAndBudgetsDegradeToRescan) {
  SourceJournalState journal;
  insert_source_journal_observation(journal, "/p/src/A.java", seen(5, 6));
  insert_source_journal_observation(journal, "/p/src/A.java", seen(3, 4, true));
  insert_source_journal_observation(journal, "/p/src/A.java", seen(7, 9));
  ASSERT_EQ(journal.observations.size(), 1u);
  // A path has one entry, widened by each sighting: (5,6), (3,4) and (7,9) give first 3 and last
  // 9. The namespace flag sticks although the third sighting lacks it.
  EXPECT_EQ(journal.observations.begin()->second, seen(3, 9, true));
  // The path's bytes count once however often it is seen, while the revision moves with each
  // insert.
  EXPECT_EQ(journal.path_bytes, std::string("/p/src/A.java").size());
  EXPECT_EQ(journal.revision, 3u);

  SourceJournalState full;
  for (std::size_t i = 0; i < kSourceJournalPathBudget; ++i) {
    insert_source_journal_observation(full, fs::path("/p") / std::to_string(i), seen(1, 1));
  }
  EXPECT_FALSE(full.rescan);
  // One path over the budget empties the journal and asks for a rescan, without counting as lost
  // continuity. This insert moves the revision by two, hence budget + 2 after budget + 1 inserts.
  insert_source_journal_observation(full, "/p/last", seen(1, 1));
  EXPECT_TRUE(full.rescan);
  EXPECT_FALSE(full.continuity_lost);
  EXPECT_TRUE(full.observations.empty());
  EXPECT_EQ(full.pending_rescan->reason, "source_path_count_budget");
  EXPECT_EQ(full.revision, kSourceJournalPathBudget + 2);
  insert_source_journal_observation(full, "/p/ignored", seen(1, 1));
  EXPECT_EQ(full.revision, kSourceJournalPathBudget + 2);  // ignored while a rescan is pending

  SourceJournalState long_paths;
  // The leading slash makes this single path one byte longer than the budget.
  insert_source_journal_observation(long_paths, "/" + std::string(kSourceJournalPathBytesBudget, 'a'), seen(1, 1));
  EXPECT_EQ(long_paths.pending_rescan->reason, "source_path_bytes_budget");
}

TEST(HeadlessJpsSourceJournal, FirstReasonWinsAndRevisionOverflowStays) {
  SourceJournalState journal;
  mark_source_journal_for_recoverable_rescan(journal);
  // The second mark keeps the earlier reason but still sets continuity_lost, so reason and flag
  // can come from different calls.
  mark_source_journal_for_rescan(journal);
  EXPECT_EQ(journal.pending_rescan->reason, "recoverable_source_rescan");
  EXPECT_TRUE(journal.continuity_lost);
  EXPECT_EQ(journal.revision, 2u);

  SourceJournalState overflow;
  // The revision stays at its largest value, since a wrap to 0 would make newer state look older.
  // The path is given up for a rescan with continuity lost.
  overflow.revision = std::numeric_limits<std::uint64_t>::max();
  insert_source_journal_observation(overflow, "/p/a", seen(1, 1));
  EXPECT_EQ(overflow.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(overflow.rescan && overflow.continuity_lost && overflow.observations.empty());
  EXPECT_EQ(overflow.pending_rescan->reason, "source_revision_overflow");
}

class SourceSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src / "pkg");
    fs::create_directories(out / "pkg");
  }
  // dir must stay first: members are initialised in declaration order, and src and out are built
  // from it.
  TempDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";
};

TEST_F(SourceSnapshotTest, LineageThenListsChangedAndDeleted) {
  SourceSnapshot snapshot({src}, {out});
  write_file(src / "pkg/A.java", "class A {}");
  insert(snapshot, src / "pkg/A.java", seen(1, 1));
  insert(snapshot, src / "pkg/Gone.java", seen(1, 1));

  // Without lineage the delta is a rescan even though both candidates are known. It still freezes
  // a batch, so another freeze is refused until this one is settled.
  auto first = snapshot.delta_before_build();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->rescan);
  EXPECT_EQ(first->rescan_diagnostic->reason, "uninitialized_lineage");
  EXPECT_EQ(snapshot.delta_before_build().error().text(), "source journal already has an uncommitted build batch");
  ASSERT_TRUE(snapshot.commit_build_batch());
  EXPECT_EQ(snapshot.commit_build_batch().error().text(), "source journal has no build batch to commit");

  insert(snapshot, src / "pkg/A.java", seen(2, 2));
  insert(snapshot, src / "pkg/Gone.java", seen(2, 2));
  auto second = snapshot.delta_before_build();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->rescan);
  // Both paths were reported alike; the file system sorts them. A.java was written above, while
  // Gone.java was never created and counts as deleted.
  EXPECT_EQ(second->changed, std::vector<fs::path>{src / "pkg/A.java"});
  EXPECT_EQ(second->deleted, std::vector<fs::path>{src / "pkg/Gone.java"});
  EXPECT_EQ(render_fs_delta_lines(*second),
            "Velmora JPS delta: rescan=false, changed=1, deleted=1, suppressed_mirrored_writebacks=0.\n");
}

TEST_F(SourceSnapshotTest, UnsafeOrOutsideCandidatesTurnTheDeltaIntoARescan) {
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", src / "linked");
  write_file(src / "pkg/Dir.java", "");
  struct Case {
    fs::path key;
    std::string reason;
    bool continuity_lost;
  };
  const std::vector<Case> cases = {
      {dir / "other/B.java", "candidate_outside_source_roots", true},
      {src / "linked/C.java", "unsafe_source_restat", false},
      {src / "pkg", "unsafe_source_restat", false},
  };
  for (const auto& c : cases) {
    SourceSnapshot snapshot({src}, {});
    // Lineage is set up here so that a rescan cannot be put down to uninitialized_lineage.
    snapshot.establish_lineage();
    // An ordinary file beside the bad candidate shows that one bad path withdraws the whole list.
    insert(snapshot, src / "pkg/Dir.java", seen(1, 1));
    insert(snapshot, c.key, seen(1, 1));
    auto delta = snapshot.delta_before_build();
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->rescan) << c.key;
    EXPECT_EQ(delta->rescan_diagnostic->reason, c.reason) << c.key;
    EXPECT_EQ(delta->continuity_lost, c.continuity_lost) << c.key;
    EXPECT_TRUE(delta->changed.empty() && delta->deleted.empty());
  }
}

TEST_F(SourceSnapshotTest, RestatClassifiesThroughDescriptors) {
  write_file(src / "pkg/A.java", "");
  ASSERT_EQ(::mkfifo((src / "pkg/F.java").c_str(), 0600), 0);
  write_file(src / "file", "");
  const std::vector<fs::path> roots = {src};
  EXPECT_EQ(descriptor_relative_source_candidate_restat(roots, src / "pkg/A.java"), SourceCandidateRestat::Present);
  // A missing directory on the way means the file is gone too, whereas a regular file standing
  // where a directory is needed gives NotOrdinary.
  EXPECT_EQ(descriptor_relative_source_candidate_restat(roots, src / "none/A.java"), SourceCandidateRestat::Deleted);
  EXPECT_EQ(descriptor_relative_source_candidate_restat(roots, src / "pkg/F.java"), SourceCandidateRestat::NotOrdinary);
  EXPECT_EQ(descriptor_relative_source_candidate_restat(roots, src / "file/A.java"),
            SourceCandidateRestat::NotOrdinary);
  EXPECT_EQ(descriptor_relative_source_candidate_restat(roots, src), SourceCandidateRestat::NotOrdinary);
  // The .. step is refused although the path leads to the existing A.java.
  EXPECT_EQ(descriptor_relative_source_candidate_restat(roots, src / "pkg/../pkg/A.java"),
            SourceCandidateRestat::NotOrdinary);
  // Two equally long owning roots are ambiguous; a longer one wins.
  EXPECT_EQ(descriptor_relative_source_candidate_restat({src, src}, src / "pkg/A.java"),
            SourceCandidateRestat::NotOrdinary);
  EXPECT_EQ(descriptor_relative_source_candidate_restat({src, src / "pkg"}, src / "pkg/A.java"),
            SourceCandidateRestat::Present);
}

TEST_F(SourceSnapshotTest, PortableWatcherAlwaysRescans) {
  SourceSnapshot snapshot({src}, {});
  // The backend forces a rescan despite the lineage set up next, yet continuity counts as kept.
  snapshot.bind_watcher(SourceWatcherBackend::Portable);
  snapshot.establish_lineage();
  insert(snapshot, src / "pkg/A.java", seen(1, 1));
  auto delta = snapshot.delta_before_build();
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->rescan);
  EXPECT_EQ(delta->rescan_diagnostic->reason, "portable_backend");
  EXPECT_FALSE(delta->continuity_lost);
}

TEST_F(SourceSnapshotTest, RestoreMergesWithNewerObservationsOrKeepsTheRescan) {
  SourceSnapshot snapshot({src}, {});
  snapshot.establish_lineage();
  insert(snapshot, src / "pkg/A.java", seen(5, 5));
  ASSERT_TRUE(snapshot.delta_before_build());
  // This sighting arrives while the first batch is frozen, so it goes into the live journal. The
  // discard merges both: (5,5) and (8,9,true) become (5,9,true).
  insert(snapshot, src / "pkg/A.java", seen(8, 9, true));
  ASSERT_TRUE(snapshot.discard_build_batch());
  ASSERT_TRUE(snapshot.discard_build_batch());  // nothing frozen: no effect
  {
    std::lock_guard guard(snapshot.journal()->lock);
    const auto& journal = snapshot.journal()->state;
    ASSERT_EQ(journal.observations.size(), 1u);
    EXPECT_EQ(journal.observations.begin()->second, seen(5, 9, true));
    EXPECT_EQ(journal.revision, 3u);
  }

  // A restore into a journal already in rescan drops the batch's paths and keeps continuity loss.
  ASSERT_TRUE(snapshot.delta_before_build());
  {
    std::lock_guard guard(snapshot.journal()->lock);
    mark_source_journal_for_rescan(snapshot.journal()->state);
  }
  // With false the helper puts the batch back and ends the freeze; with true, at the end of this
  // test, the batch stays frozen.
  ASSERT_TRUE(restore_source_batch_unless_profile_validated(snapshot, false));
  EXPECT_FALSE(snapshot.has_frozen_batch());
  {
    std::lock_guard guard(snapshot.journal()->lock);
    const auto& journal = snapshot.journal()->state;
    EXPECT_TRUE(journal.observations.empty());
    EXPECT_TRUE(journal.continuity_lost);
    EXPECT_EQ(journal.pending_rescan->reason, "continuity_loss");
  }
  auto delta = snapshot.delta_before_build();
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->rescan_diagnostic->reason, "continuity_loss");
  ASSERT_TRUE(restore_source_batch_unless_profile_validated(snapshot, true));
  EXPECT_TRUE(snapshot.has_frozen_batch());
}

TEST_F(SourceSnapshotTest, SuccessfulWindowRulesAndOverlappingRestore) {
  SourceSnapshot snapshot({src}, {out});
  ASSERT_TRUE(snapshot.delta_before_build());
  // The first instant, 10, lies after the second, 5, so the window is refused. The batch stays
  // frozen, which lets the valid window below commit it.
  EXPECT_EQ(snapshot.commit_successful_build_batch({at(10), at(5), at(20)}).error().text(),
            "successful JPS build window is invalid");
  EXPECT_TRUE(snapshot.has_frozen_batch());
  ASSERT_TRUE(snapshot.commit_successful_build_batch({at(1), at(5), at(20)}));
  EXPECT_TRUE(snapshot.successful_window());

  ASSERT_TRUE(snapshot.delta_before_build());  // the window moves into the batch
  EXPECT_FALSE(snapshot.successful_window());
  ASSERT_TRUE(snapshot.discard_build_batch());
  EXPECT_TRUE(snapshot.successful_window());  // and comes back on restore
}

// Sets up a source change that looks like the build's own writeback: source and copy hold the same
// bytes, with times inside the last build window.
class MirroredWritebackTest : public SourceSnapshotTest {
 protected:
  // A committed snapshot whose last build wrote between now-10 s and now+10 s.
  std::optional<FsDelta> freeze_after_build(const std::function<void()>& arrange) {
    SourceSnapshot snapshot({src}, {out});
    EXPECT_TRUE(snapshot.delta_before_build());
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const SuccessfulBuildWindow window{now - std::chrono::seconds(10), now + std::chrono::seconds(10),
                                       now + std::chrono::seconds(20)};
    EXPECT_TRUE(snapshot.commit_successful_build_batch(window));
    write_file(src / "pkg/A.java", "same bytes");
    write_file(out / "pkg/A.java", "same bytes");
    // Times are set after both writes, which would stamp the files anew. The copy ends up one
    // second older than the source.
    set_mtime(out / "pkg/A.java", now - std::chrono::seconds(1));
    set_mtime(src / "pkg/A.java", now);
    arrange();
    // arrange returns nothing, so a marker file outside src and out tells the observation to carry
    // the namespace flag.
    const bool namespace_changed = fs::exists(dir / "namespace");
    insert(snapshot, src / "pkg/A.java", {now, now, namespace_changed});
    auto delta = snapshot.delta_before_build();
    if (!delta) return std::nullopt;
    return *delta;
  }
};

TEST_F(MirroredWritebackTest, ByteIdenticalOnlyCopyIsSuppressed) {
  auto delta = freeze_after_build([] {});
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->changed.empty());
  EXPECT_EQ(delta->suppressed_mirrored_writebacks, 1u);
}

TEST_F(MirroredWritebackTest, DoubtfulCopiesStayChanged) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"namespace change", [&] { write_file(dir / "namespace", ""); }},
      {"different bytes", [&] { write_file(out / "pkg/A.java", "other bytes"); }},
      {"source older than copy",
       [&] {
         // The source moves to about now - 5 s and the copy stays at now - 1 s. Both are still
         // inside the window, so their order decides.
         set_mtime(src / "pkg/A.java", std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now() - std::chrono::seconds(5)));
       }},
      {"hard-linked copy",
       [&] {
         // create_hard_link fails on an existing name, so the old copy goes first. Both names then
         // share one inode, so equal bytes prove no separate copy.
         fs::remove(out / "pkg/A.java");
         fs::create_hard_link(src / "pkg/A.java", out / "pkg/A.java");
       }},
  };
  for (const auto& [name, arrange] : cases) {
    auto delta = freeze_after_build(arrange);
    ASSERT_TRUE(delta) << name;
    EXPECT_EQ(delta->changed, std::vector<fs::path>{src / "pkg/A.java"}) << name;
    EXPECT_EQ(delta->suppressed_mirrored_writebacks, 0u) << name;
    // The cases share one directory, so the first case's marker would otherwise set the flag for
    // the later ones.
    fs::remove(dir / "namespace");
  }
}

}  // namespace
}  // namespace velmora::headless_jps
