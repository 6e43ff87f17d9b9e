/*
 * Feeds made-up file events straight to the source event handler and checks what it writes to the
 * journal and the shared generation cells. No real watcher runs, so the paths under /work/project
 * need not exist. Source events become observations or a rescan mark, and events on generation
 * inputs move revisions and flags. The last test checks root validation on real directories.
 */
#include "headless_jps/portable_source_watcher.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

const fs::path kProject = "/work/project";

// Each harness has its own journal and cells, which the handler shares. Sources lie under src,
// generation inputs under .idea and lib, and the optional owned paths matter while the fallback
// window is open.
struct Harness {
  explicit Harness(std::vector<fs::path> owned = {})
      : handler({kProject / "src"}, {kProject / "out"}, {kProject / ".idea", kProject / "lib"}, std::move(owned),
                journal, cells) {}
  // Copies the fields under the journal's lock, so the checks read a snapshot instead of the live
  // state.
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
  // A.java counts once, the access to B.java is not recorded, and the rename records both C.java
  // and D.java, which makes three.
  ASSERT_EQ(state.observations.size(), 3u);
  EXPECT_FALSE(state.observations.at(kProject / "src/A.java").namespace_changed);
  EXPECT_TRUE(state.observations.at(kProject / "src/D.java").namespace_changed);
  EXPECT_FALSE(state.rescan);

  struct Case {
    PortableWatchEvent event;
    std::string reason;
    bool continuity_lost;
  };
  // An event that touches the source tree but cannot be pinned to files asks for a recoverable
  // rescan; one outside the known paths, or with either of its flags set, loses continuity. The
  // RenameBoth entry has one path where a rename needs two, so it is rescanned too.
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
    // A new harness for every case, so a mark left by one cannot make the next one pass.
    Harness each;
    each.handler.handle(c.event);
    const auto marked = each.state();
    EXPECT_TRUE(marked.rescan) << c.reason;
    EXPECT_EQ(marked.pending_rescan->reason, c.reason);
    EXPECT_EQ(marked.continuity_lost, c.continuity_lost) << c.reason;
  }
}

TEST(HeadlessJpsPortableWatcher, GenerationInputsDriveTheSharedCells) {
  Harness closed;
  // A settings file changes the generation inputs but does not invalidate the fallback binary,
  // unlike the jars under lib below. Both revisions go from 0 to 1, and no source observation is
  // added.
  closed.handler.handle({PortableEventKind::ModifyData, {kProject / ".idea/misc.xml"}});
  EXPECT_TRUE(closed.cells->generation_inputs_changed);
  EXPECT_FALSE(closed.cells->fallback_binary_invalidated);
  EXPECT_EQ(closed.cells->fallback_revision, 1u);
  EXPECT_EQ(closed.state().revision, 1u);
  EXPECT_TRUE(closed.state().observations.empty());

  Harness open({kProject / "lib/generated"});
  // While the window is open, a change below an owned path only moves the revisions. The same
  // event after the window closes sets both flags, so it is the window and not the path alone that
  // excuses it.
  open.cells->fallback_window_open = true;
  open.handler.handle({PortableEventKind::ModifyData, {kProject / "lib/generated/x.jar"}});
  EXPECT_FALSE(open.cells->generation_inputs_changed);
  EXPECT_EQ(open.cells->fallback_revision, 1u);
  EXPECT_EQ(open.state().revision, 1u);
  open.cells->fallback_window_open = false;
  open.handler.handle({PortableEventKind::ModifyData, {kProject / "lib/generated/x.jar"}});
  EXPECT_TRUE(open.cells->generation_inputs_changed);
  EXPECT_TRUE(open.cells->fallback_binary_invalidated);

  Harness overflow;
  // At the largest value one more step would wrap to 0 and look like an old revision. The handler
  // reports lost continuity instead.
  overflow.cells->fallback_revision = std::numeric_limits<std::uint64_t>::max();
  overflow.handler.handle({PortableEventKind::ModifyData, {kProject / "lib/a.jar"}});
  EXPECT_TRUE(overflow.cells->fallback_binary_invalidated);
  EXPECT_TRUE(overflow.state().continuity_lost);
}

TEST(HeadlessJpsPortableWatcher, RootsMustBeRealCanonicalDirectories) {
  testing::TempDir dir;
  // Canonical first, because the temporary directory may itself be reached through a symbolic
  // link.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "src");
  // The alias leads to a valid directory and is refused all the same: the root itself must not be
  // a link.
  fs::create_directory_symlink(root / "src", root / "alias");
  testing::write_file(root / "file", "");
  EXPECT_TRUE(validate_source_watcher_roots({root / "src"}));
  EXPECT_EQ(validate_source_watcher_roots({}).error().text(), "JPS source watcher has no source roots");
  EXPECT_EQ(validate_source_watcher_roots({root / "alias"}).error().text(),
            "JPS source watcher root `" + (root / "alias").string() + "` is not a real directory");
  EXPECT_EQ(validate_source_watcher_roots({root / "file"}).error().text(),
            "JPS source watcher root `" + (root / "file").string() + "` is not a real directory");
  // A missing root gets another message than one of the wrong type. Only its beginning is
  // compared, which leaves the remaining text open.
  EXPECT_TRUE(validate_source_watcher_roots({root / "gone"})
                  .error()
                  .text()
                  .starts_with("cannot register JPS source watcher for `"));
}

}  // namespace
}  // namespace velmora::headless_jps
