/*
 * Feeds the watch handler hand-made events, then runs the registered watcher over real
 * directories, and checks what both leave in two shared objects: the source journal, read under
 * its lock, and the generation cells. A source change shows up in the journal as an observation or
 * a rescan mark, while a generation input moves flags and revisions in the cells. Handler tests
 * can check right after the call; tests on real trees have to poll, since their events arrive
 * later. One test also binds the watch to a snapshot and takes a build window from begin to
 * finalize before its batch is committed or discarded.
 */
#include "jps_watch/portable_source_watcher.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "jps_watch/generation_write_window.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Nothing creates this directory, so the handler tests work on path text alone; the tests that
// need a disk build their own tree.
const fs::path kProject = "/work/project";

// The handler is built from `journal` and `cells`, and members are initialized in declaration
// order, so both must stay declared above it. Moved below, they would be handed over before their
// own initializers had run.
struct Harness {
  explicit Harness(std::vector<fs::path> owned = {})
      : handler({kProject / "src"}, {kProject / "out"}, {kProject / ".idea", kProject / "lib"}, std::move(owned),
                journal, cells) {}
  // Takes a snapshot under the journal's lock so that expectations run without holding it. Just
  // the fields named here are copied: any other field of the result keeps its default, so a test
  // that reads a new one must add it here first.
  SourceJournalState state() {
    std::lock_guard guard(journal->lock);
    SourceJournalState copy;
    copy.pending_rescan = journal->state.pending_rescan;
    copy.observations = journal->state.observations;
    copy.revision = journal->state.revision;
    copy.rescan = journal->state.rescan;
    copy.continuity_lost = journal->state.continuity_lost;
    return copy;
  }
  std::shared_ptr<SharedSourceJournal> journal = std::make_shared<SharedSourceJournal>();
  std::shared_ptr<PortableGenerationCells> cells = std::make_shared<PortableGenerationCells>();
  PortableSourceEventHandler handler;
};

TEST(HeadlessJpsPortableWatcher, SourceEventsAreRecordedOrMarked) {
  Harness h;
  h.handler.handle({PortableEventKind::ModifyData, {kProject / "src/A.java"}});
  h.handler.handle({PortableEventKind::Access, {kProject / "src/B.java"}});
  h.handler.handle({PortableEventKind::RenameBoth, {kProject / "src/C.java", kProject / "src/D.java"}});
  auto state = h.state();
  // Four paths were named and three entries remain, which fits a read of B.java leaving nothing
  // and a rename recording both of its ends.
  ASSERT_EQ(state.observations.size(), 3u);
  EXPECT_FALSE(state.observations.at(kProject / "src/A.java").namespace_changed);
  EXPECT_TRUE(state.observations.at(kProject / "src/D.java").namespace_changed);
  EXPECT_FALSE(state.rescan);

  struct Case {
    PortableWatchEvent event;
    std::string reason;
    bool continuity_lost;
  };
  // A vague event that touches the source tree, from above or from inside, costs a rescan but
  // keeps continuity, and so does a rename that names one end. A path outside the roots loses
  // continuity, even for a plain file creation. The last two rows name no path and set one of the
  // event's two trailing flags, and either flag is enough to lose continuity.
  const std::vector<Case> cases = {
      {{PortableEventKind::ModifyName, {kProject}}, "recoverable_source_rescan", false},  // contains the source root
      {{PortableEventKind::CreateFile, {"/elsewhere/A.java"}}, "continuity_loss", true},
      {{PortableEventKind::Other, {kProject / "src/pkg"}}, "recoverable_source_rescan", false},
      {{PortableEventKind::Other, {"/elsewhere"}}, "continuity_loss", true},
      {{PortableEventKind::RenameBoth, {kProject / "src/A.java"}}, "recoverable_source_rescan", false},
      {{PortableEventKind::ModifyData, {}, true}, "continuity_loss", true},
      {{PortableEventKind::ModifyData, {}, false, true}, "continuity_loss", true},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a mark left by one event cannot satisfy the next row.
    Harness each;
    each.handler.handle(c.event);
    const auto marked = each.state();
    EXPECT_TRUE(marked.rescan) << c.reason;
    EXPECT_EQ(marked.pending_rescan->reason, c.reason);
    EXPECT_EQ(marked.continuity_lost, c.continuity_lost) << c.reason;
  }
}

// Three harnesses cover a window that is closed, one that is open over an owned path, and a
// revision that has no next value.
TEST(HeadlessJpsPortableWatcher, GenerationInputsDriveTheSharedCells) {
  Harness closed;
  // A settings file counts as a generation input but does not invalidate the binary, unlike the
  // jars below. Both revisions go from 0 to 1, yet no source observation is made.
  closed.handler.handle({PortableEventKind::ModifyData, {kProject / ".idea/misc.xml"}});
  EXPECT_TRUE(closed.cells->generation_inputs_changed);
  EXPECT_FALSE(closed.cells->fallback_binary_invalidated);
  EXPECT_EQ(closed.cells->fallback_revision, 1u);
  EXPECT_EQ(closed.state().revision, 1u);
  EXPECT_TRUE(closed.state().observations.empty());

  Harness open({kProject / "lib/generated"});
  // While the window is open, a write under an owned path is taken as the build's own: the
  // revisions still advance, but the inputs are not flagged as changed.
  open.cells->fallback_window_open = true;
  open.handler.handle({PortableEventKind::ModifyData, {kProject / "lib/generated/x.jar"}});
  EXPECT_FALSE(open.cells->generation_inputs_changed);
  EXPECT_EQ(open.cells->fallback_revision, 1u);
  EXPECT_EQ(open.state().revision, 1u);
  // The same path and event kind now count as a foreign change, so ownership excuses a write
  // during the window and not after it.
  open.cells->fallback_window_open = false;
  open.handler.handle({PortableEventKind::ModifyData, {kProject / "lib/generated/x.jar"}});
  EXPECT_TRUE(open.cells->generation_inputs_changed);
  EXPECT_TRUE(open.cells->fallback_binary_invalidated);

  Harness overflow;
  // At the largest 64-bit value another step has nowhere to go. The handler must not let that pass
  // as an ordinary change, so it gives up continuity in the journal and still invalidates the
  // binary.
  overflow.cells->fallback_revision = std::numeric_limits<std::uint64_t>::max();
  overflow.handler.handle({PortableEventKind::ModifyData, {kProject / "lib/a.jar"}});
  EXPECT_TRUE(overflow.cells->fallback_binary_invalidated);
  EXPECT_TRUE(overflow.state().continuity_lost);
}

TEST(HeadlessJpsPortableWatcher, RootsMustBeRealCanonicalDirectories) {
  testing::TempDir dir;
  // Resolved first because a temporary directory may itself lie behind a link; this way the alias
  // made below is the one link in the paths under test.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "src");
  fs::create_directory_symlink(root / "src", root / "alias");
  testing::write_file(root / "file", "");
  EXPECT_TRUE(validate_source_watcher_roots({root / "src"}));
  EXPECT_EQ(validate_source_watcher_roots({}).error().text(), "JPS source watcher has no source roots");
  // The alias leads to a real directory and is refused all the same, so the entry itself is judged
  // and not its target.
  EXPECT_EQ(validate_source_watcher_roots({root / "alias"}).error().text(),
            "JPS source watcher root `" + (root / "alias").string() + "` is not a real directory");
  EXPECT_EQ(validate_source_watcher_roots({root / "file"}).error().text(),
            "JPS source watcher root `" + (root / "file").string() + "` is not a real directory");
  // A root that does not exist gets a registration error, distinct from the one for an entry of
  // the wrong kind.
  EXPECT_TRUE(validate_source_watcher_roots({root / "gone"})
                  .error()
                  .text()
                  .starts_with("cannot register JPS source watcher for `"));
}

// The registered watcher over real trees: what the handler is fed by the platform's watch.
class PortableRegistrationTest : public ::testing::Test {
 protected:
  // The model file and the directories must exist before `watch()` runs, so that creating them is
  // not among the events a test waits for.
  void SetUp() override {
    fs::create_directories(project / "src");
    fs::create_directories(project / "out");
    fs::create_directories(project / "lib");
    std::ofstream(project / "model.xml") << "<model/>";
  }
  PortableSourceWatch watch() {
    // `missing` is never created, and registration is still expected to succeed: an absent
    // generation input is tolerated, while a linked one is refused in the last test.
    auto registered = watch_roots_with_outputs_and_generation_ownership(
        {project / "src"}, {project / "out"}, {project / "lib", project / "model.xml", project / "missing"}, {});
    EXPECT_TRUE(registered) << registered.error().text();
    return std::move(*registered);
  }
  // Polls the journal until `done` holds; true when it did within 10 s.
  template <typename Done>
  static bool eventually(const PortableSourceWatch& watch, Done done) {
    // 2,000 rounds with a pause of 5 ms make up the 10 s.
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock ends with this inner block, before the pause, so the handler can write to the
        // journal between rounds. `done` runs with the lock held and must not take it again.
        std::lock_guard guard(watch.journal->lock);
        if (done(watch.journal->state)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  testing::TempDir dir;
  // Reads `dir`, which therefore has to be declared first. The temporary directory is what gets
  // resolved, because `project` does not exist until `SetUp` and resolving a path requires it to
  // exist.
  fs::path project = fs::canonical(dir.path()) / "project";
};

TEST_F(PortableRegistrationTest, RealEditsReachTheJournalAndTheGenerationCells) {
  auto registered = watch();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before polling starts.
  std::ofstream(project / "src" / "A.java") << "class A {}";
  EXPECT_TRUE(eventually(registered, [&](const SourceJournalState& journal) {
    return journal.observations.contains(project / "src" / "A.java");
  }));
  // Checked after the journal has shown the source edit, so the handler has already dealt with it
  // and left the generation flag alone.
  EXPECT_FALSE(registered.cells->generation_inputs_changed.load());

  std::ofstream(project / "model.xml") << "<model changed='1'/>";
  EXPECT_TRUE(eventually(
      registered, [&](const SourceJournalState&) { return registered.cells->generation_inputs_changed.load(); }));
  EXPECT_GT(registered.cells->fallback_revision.load(), 0u);
  // A file that appears in a watched generation directory is a generation input too.
  std::ofstream(project / "lib" / "x.jar") << "x";
  EXPECT_TRUE(eventually(registered,
                         [&](const SourceJournalState&) { return registered.cells->fallback_revision.load() >= 2; }));
}

// A source saved while a Build's window is open, after its batch was frozen, is no write of the
// Build's: it reaches the journal, outlives the batch committed (or, restored, turns the journal
// into a rescan), and the next freeze has the next Build look at every source again.
TEST_F(PortableRegistrationTest, ASourceSavedDuringTheBuildWindowOutlivesItsBatch) {
  // Both rounds share one project tree, so the second starts with the first round's file in place.
  // The saved file has a different name in each round, so an observation of it must come from that
  // round's own save.
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "restored");
    auto registered = watch();
    SourceSnapshot snapshot({project / "src"}, {project / "out"});
    // From here the snapshot works on the same journal and cells that the watcher writes to.
    snapshot.bind_portable_watcher(registered.watcher, registered.journal, registered.cells);
    snapshot.establish_lineage();
    // Freezes the batch. The save further down comes after this point, which is why it belongs to
    // the next build.
    ASSERT_TRUE(snapshot.delta_before_build());
    const GenerationDeliveryGuard guard = snapshot.generation_delivery_guard();
    // The window is taken through its steps in order: begin, authorize, commit and activate,
    // close, finalize. Authorization and activation are both given the guard's revision as read at
    // that moment.
    auto window = guard.begin(GenerationWindowPurpose::Active);
    ASSERT_TRUE(window) << window.error().text();
    ASSERT_TRUE(window->authorize(*guard.revision()));
    ASSERT_TRUE(window->commit_and_activate(*guard.revision(), [] { return ok(); }));
    const fs::path saved = project / "src" / (commit ? "Committed.java" : "Restored.java");
    std::ofstream(saved) << "class Saved {}";
    // Waiting here makes sure the event has arrived while the window is still open; closing
    // earlier would test a different case.
    EXPECT_TRUE(eventually(registered,
                           [&](const SourceJournalState& journal) { return journal.observations.contains(saved); }));
    ASSERT_TRUE(window->close_at_terminal_bound(1));
    ASSERT_TRUE(window->finalize(std::nullopt));
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(commit ? snapshot.commit_successful_build_batch({now - std::chrono::seconds(10), now, now})
                       : snapshot.discard_build_batch());
    {
      // The block releases the journal before the snapshot, which shares it, is asked for its next
      // delta.
      std::lock_guard lock(registered.journal->lock);
      const SourceJournalState& journal = registered.journal->state;
      EXPECT_EQ(journal.observations.contains(saved), commit);
      EXPECT_EQ(journal.rescan, !commit);
    }
    auto next = snapshot.delta_before_build();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(next->rescan);
    // Both rounds ask for a rescan but for different reasons. After a commit the journal holds no
    // rescan mark, and the delta gives the backend as the reason; after a discard it passes on the
    // reason recorded in the journal.
    EXPECT_EQ(next->rescan_diagnostic->reason, commit ? "portable_backend" : "recoverable_source_rescan");
  }
}

TEST_F(PortableRegistrationTest, LostEventsMarkTheJournalForARescan) {
  auto registered = watch();
  {
    // The handler waits for the journal while the kernel's queue overflows.
    std::lock_guard guard(registered.journal->lock);
    // Linux queues 16,384 inotify events per instance by default. The names all differ, so their
    // events are not merged, and 20,000 creations exceed that queue once the handler has stopped
    // draining it.
    for (int i = 0; i < 20'000; ++i) {
      const auto path = project / "src" / fmt::format("F{:05}.java", i);
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // The guard above has to be gone by now: `eventually` takes the same lock, and the handler needs
  // it to record the loss.
  EXPECT_TRUE(eventually(registered, [](const SourceJournalState& journal) { return journal.continuity_lost; }));
}

TEST_F(PortableRegistrationTest, RegistrationRefusesWhatItCannotWatch) {
  fs::create_symlink(project / "lib", project / "link");
  EXPECT_EQ(
      watch_roots_with_outputs_and_generation_ownership({project / "src"}, {}, {project / "link"}, {}).error().text(),
      fmt::format("JPS generation input `{}` has an unsupported identity", (project / "link").string()));
  EXPECT_EQ(watch_roots_with_outputs_and_generation_ownership({}, {}, {}, {}).error().text(),
            "JPS source watcher has no source roots");
  fs::create_directories(project / "src" / "deep");
  // With no outputs or generation inputs, `src` uses up the single watch allowed and `src/deep`
  // needs a second. The error names both the root being registered and the directory where the
  // watches ran out.
  const auto limited =
      watch_roots_with_outputs_and_generation_ownership({project / "src"}, {}, {}, {}, {.watch_limit = 1});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(),
            fmt::format("cannot watch JPS source root `{}` recursively: cannot watch `{}`: the inotify watch limit is "
                        "reached (raise fs.inotify.max_user_watches)",
                        (project / "src").string(), (project / "src" / "deep").string()));
}

}  // namespace
}  // namespace velmora::headless_jps
