// The update plan: target texts for on and off, when Web Resources is needed, and the pending source.

#include "theme/minimal_update_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "theme/west_panel_fixture.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// Gives "(ok)" for a plan that was not refused, so the mismatch shows in the test output.
std::string plan_error(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

// Every call to plan writes the stylesheet first and then resolves and binds afresh, so one test
// can go through many starting texts without carrying state over from the plan before.
class ThemeUpdatePlan : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  const std::string user = ".mine { color: red; }\n";

  void SetUp() override {
    ::umask(022);
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_file_creating_parents(root / kStylesheetPath, user);
  }
  // Errors from resolving, binding and planning come back through the same result, so plan_error
  // can show whichever step refused.
  Result<MinimalUiThemeUpdatePlan> plan(const std::string& stylesheet, bool enable) const {
    write_file(root / kStylesheetPath, stylesheet);
    const auto context = resolve_context(root);
    if (!context) return std::unexpected(context.error());
    const MinimalUiThemeTransaction transaction = TRY(MinimalUiThemeTransaction::bind(*context));
    return prepare_update_plan(transaction, enable);
  }
};

TEST_F(ThemeUpdatePlan, StylesheetTargets) {
  auto on = plan(user, true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->target_stylesheet, user + canonical_appended_managed_block("\n"));
  EXPECT_TRUE(on->needs_web_resources);
  // The pending source is the target text plus the marker, so removing the marker leaves the
  // finished file.
  EXPECT_EQ(on->pending_source, append_pending_marker(on->target_stylesheet));

  auto off = plan(on->target_stylesheet, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->target_stylesheet, user);  // the prefix and the block go together
  // Turning off a stylesheet that has no theme leaves nothing to do, so there is no pending text
  // either.
  auto nothing = plan(user, false);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->needs_web_resources);
  EXPECT_EQ(nothing->pending_source, std::nullopt);

  // An appended block would land inside the open rule, so the plan is refused, and the file is
  // read back to show it was not touched.
  EXPECT_EQ(plan_error(plan(".open {\n", true)),
            "Minimal UI Theme cannot append its managed block because customer.scss ends inside an incomplete or "
            "non-top-level SCSS construct; the source was preserved");
  EXPECT_EQ(velmora::testing::read_file(root / kStylesheetPath), ".open {\n");

  const std::string block = canonical_managed_block("\n");
  const std::string commented =
      line_comment_payload(block.substr(0, block.size() - 1), "\n", "// ", false) + "\n";
  // A commented block is made active where it stands. No append prefix is added, unlike in the
  // first case.
  EXPECT_EQ(plan(user + commented, true)->target_stylesheet, user + block);

  std::string payload(theme_payload());
  const auto copy_on = plan(user + payload, true);
  ASSERT_TRUE(copy_on);
  // An exact copy without markers already counts as on, so enabling keeps it as it is; disabling
  // removes it.
  EXPECT_EQ(copy_on->target_stylesheet, user + payload);
  EXPECT_FALSE(copy_on->needs_web_resources);
  EXPECT_EQ(plan(user + payload, false)->target_stylesheet, user);

  // An interrupted run: only the marker differs, and the pending source is the file as it is.
  const std::string current = user + canonical_appended_managed_block("\n");
  const auto resumed = plan(append_pending_marker(current), true);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(resumed->needs_web_resources);
  EXPECT_EQ(resumed->pending_source, append_pending_marker(current));

  // After an interrupted disable, only off is accepted.
  EXPECT_EQ(plan_error(plan(append_pending_marker(user), true)),
            "Minimal UI Theme cannot enable while an earlier disable cleanup is pending; the pending journal was "
            "preserved for an explicit off retry");
  // The theme is already gone from this text, but the marker shows unfinished work, so Web
  // Resources is still needed.
  EXPECT_TRUE(plan(append_pending_marker(user), false)->needs_web_resources);
}

TEST_F(ThemeUpdatePlan, LineEndsAndTheWestPanel) {
  const std::string crlf_user = ".mine { color: red; }\r\n";
  const auto on = plan(crlf_user, true);
  ASSERT_TRUE(on);
  // The block takes the line end of the file, and so does the marker below.
  EXPECT_EQ(on->target_stylesheet, crlf_user + canonical_appended_managed_block("\r\n"));
  EXPECT_TRUE(on->pending_source->ends_with(std::string(kPendingMarker) + "\r\n"));
  // Empty text gets the marker alone, with LF. Text without a final line end gets one first, so
  // that the marker starts its own line.
  EXPECT_EQ(append_pending_marker(""), std::string(kPendingMarker) + "\n");
  EXPECT_EQ(append_pending_marker("x"), "x\n" + std::string(kPendingMarker) + "\n");

  // From here on the project also has a west panel source, which makes the plan cover two files.
  write_file_creating_parents(root / kWestPanelPath, testing::source(true));
  const auto with_west = plan(user, true);
  ASSERT_TRUE(with_west) << with_west.error().text();
  EXPECT_TRUE(with_west->west_changed);
  EXPECT_NE(with_west->west_target->find("WEST PANEL LIVE DRAG"), std::string::npos);
  const auto west_off = plan(user, false);
  // The panel source on disk holds no patch, so off has nothing to remove from either file.
  EXPECT_FALSE(west_off->west_changed);
  EXPECT_FALSE(west_off->needs_web_resources);
}

}  // namespace
}  // namespace velmora::theme::minimal
