// Proving and undoing a theme transaction's sources: exact images, the two-source rollback that
// keeps external edits, and the pending journal put back after a failed final proof.

#include "theme/minimal_rollback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "theme/west_panel_fixture.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// Puts a project's stylesheet and west panel into the states a failed or interrupted run can
// leave, calls the rollback and proof functions, and checks both the message and the bytes on
// disk. For each source the fixture holds the text before the run and the text the run writes. A
// file matching one of those two may be moved back; anything else counts as somebody's edit and
// must survive unchanged. The transaction is bound once per test and stays usable while the files
// beneath it are rewritten.
std::string rollback_error(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

class ThemeRollback : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  std::string pre = "$a: 1;\n";
  // What a run writes first: the user's text, the managed block, then the pending line as the
  // journal.
  std::string pending = "$a: 1;\n" + canonical_managed_block("\n") + std::string(kPendingMarker) + "\n";
  std::string west_pre = testing::source(false);
  // Filled in SetUp, since it is rendered from west_pre.
  std::string west_new;

  void SetUp() override {
    ::umask(022);
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_file_creating_parents(root / kStylesheetPath, pre);
    write_file_creating_parents(root / kWestPanelPath, west_pre);
    west_new = minimal_west_panel::render_west_panel_source(
                   *minimal_west_panel::parse_west_panel_snapshot(west_pre, std::nullopt), true)
                   ->first;
  }
  // Both results are dereferenced unchecked, so the project files must already be on disk.
  MinimalUiThemeTransaction transaction() const { return *MinimalUiThemeTransaction::bind(*resolve_context(root)); }
  void put(std::string_view relative, const std::string& text) const { write_file(root / relative, text); }
};

TEST_F(ThemeRollback, BothSourcesComeBackAndExternalEditsStay) {
  const MinimalUiThemeTransaction tx = transaction();
  put(kStylesheetPath, pending);
  put(kWestPanelPath, west_new);
  // Both sources hold what the run wrote, so both are put back to their earlier text.
  ASSERT_TRUE(rollback_sources_after_failure(tx, pre, pending, west_pre, west_new, true));
  EXPECT_EQ(read_file(root / kStylesheetPath), pre);
  EXPECT_EQ(read_file(root / kWestPanelPath), west_pre);
  // Repeating it finds the pre-images and writes nothing.
  ASSERT_TRUE(rollback_sources_after_failure(tx, pre, pending, west_pre, west_new, true));

  put(kStylesheetPath, pending);
  // The added line makes the file match neither west_pre nor west_new, so it cannot be attributed
  // to the run.
  put(kWestPanelPath, west_new + "// mine\n");
  // The unprovable west panel also stops the stylesheet from being reverted, although the
  // stylesheet on its own matches the pending text.
  EXPECT_EQ(rollback_error(rollback_sources_after_failure(tx, pre, pending, west_pre, west_new, true)),
            "gwWestPanel.ts changed while the failed operation was running; the external edit was preserved");
  EXPECT_EQ(read_file(root / kStylesheetPath), pending);  // the journal stays for a later run

  put(kWestPanelPath, west_pre);
  // Now the stylesheet is the edited one: it matches neither the earlier nor the pending text,
  // while the west panel is already back to its own.
  put(kStylesheetPath, pre + ".mine {}\n");
  EXPECT_EQ(rollback_error(rollback_sources_after_failure(tx, pre, pending, west_pre, west_new, false)),
            fmt::format("`{}` changed while the failed operation was running; the external edit was preserved",
                        (root / kStylesheetPath).string()));
  EXPECT_EQ(read_file(root / kStylesheetPath), pre + ".mine {}\n");
}

TEST_F(ThemeRollback, WestPanelWriteRollsThePendingStylesheetBack) {
  const MinimalUiThemeTransaction tx = transaction();
  // The journal goes to disk before the west panel is touched, so a run that stops in between
  // leaves a visible mark for the next one.
  ASSERT_TRUE(tx.compare_replace(pre, pending, "preparing Minimal UI Theme Web Resources"));
  EXPECT_EQ(read_file(root / kStylesheetPath), pending);
  // The star unwraps the result and leaves an optional, which the next line checks before it is
  // used.
  const auto snapshot = *tx.read_west_panel_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(prepare_west_panel_source(tx, pre, pending, *snapshot, west_new));
  EXPECT_EQ(read_file(root / kWestPanelPath), west_new);

  // The west panel was edited after it was read: the write is refused, the edit kept, and the stylesheet keeps
  // its pending journal for a later run, as the rollback cannot prove the west panel's pre-image.
  put(kWestPanelPath, west_pre + "// mine\n");
  // The old snapshot is passed on purpose. It still describes west_pre while the disk has the
  // extra line, so the write is refused, the rollback is refused for the same edit, and the
  // message carries both reasons.
  EXPECT_EQ(rollback_error(prepare_west_panel_source(tx, pre, pending, *snapshot, west_new)),
            fmt::format("Minimal UI Theme could not write the adaptive west-panel source (refusing to replace `{}` while "
                        "preparing Minimal UI Theme adaptive west-panel layout: it changed after inspection) and could "
                        "not safely restore its pending transaction (gwWestPanel.ts changed while the failed operation "
                        "was running; the external edit was preserved)",
                        (root / kWestPanelPath).string()));
  EXPECT_EQ(read_file(root / kWestPanelPath), west_pre + "// mine\n");
  EXPECT_EQ(read_file(root / kStylesheetPath), pending);

  // Read afresh, the same write goes through.
  put(kWestPanelPath, west_pre);
  // The disk is back to west_pre and the new snapshot agrees with it, which is what the write
  // requires.
  const auto fresh = *tx.read_west_panel_snapshot();
  put(kStylesheetPath, pending);
  EXPECT_EQ(rollback_error(prepare_west_panel_source(tx, pre, pending, *fresh, west_new)), "(ok)");
  EXPECT_EQ(read_file(root / kWestPanelPath), west_new);
}

TEST_F(ThemeRollback, ExactImagesAndThePendingJournal) {
  const MinimalUiThemeTransaction tx = transaction();
  EXPECT_TRUE(verify_exact_source_images(tx, pre, west_pre, "after Web Resources"));
  // The disk still holds pre, so expecting the pending text must fail and name the stylesheet.
  EXPECT_EQ(rollback_error(verify_exact_source_images(tx, pending, west_pre, "after Web Resources")),
            "Minimal UI Theme stylesheet changed after Web Resources; its pending transaction was not accepted as "
            "complete");
  // The stylesheet matches here, so the mismatch is reported for the west panel.
  EXPECT_EQ(rollback_error(verify_exact_source_images(tx, pre, west_new, "after Web Resources")),
            "Minimal UI Theme adaptive west-panel source changed after Web Resources; its pending transaction was not "
            "accepted as complete");

  // The pending text without its last line, which is what a completed run leaves.
  const std::string finalized = "$a: 1;\n" + canonical_managed_block("\n");
  put(kStylesheetPath, finalized);
  const VelmoraError cause = VelmoraError::message("final proof failed");
  // The disk equals finalized, so the pending line can be put back. The original cause stays at
  // the front of the message.
  EXPECT_EQ(error_with_restored_pending_journal(tx, finalized, pending, cause).text(),
            "final proof failed; the Minimal UI Theme pending marker was restored for a safe retry");
  EXPECT_EQ(read_file(root / kStylesheetPath), pending);
  put(kStylesheetPath, pre);
  // pre is neither the finalized nor the pending text, so the file is left alone and the reason is
  // added after the cause.
  EXPECT_EQ(error_with_restored_pending_journal(tx, finalized, pending, cause).text(),
            fmt::format("final proof failed; the Minimal UI Theme pending marker could not be safely restored (`{}` "
                        "changed while finalizing Minimal UI Theme; the external edit was preserved)",
                        (root / kStylesheetPath).string()));
  EXPECT_EQ(read_file(root / kStylesheetPath), pre);
}

}  // namespace
}  // namespace velmora::theme::minimal
