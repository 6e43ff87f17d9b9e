// The three guidance commands and the Build Accelerator status's query, in process, on a fixture
// project: user text kept byte for byte, refreshed and toggled blocks, refusals that write nothing.

#include "application_agents_guidance/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "application_agents_guidance/guidance_fixture.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using testing::GuidanceProject;
using velmora::testing::read_file;
using velmora::testing::write_file;

using testing::error_of;
// Calls the guidance commands directly and compares AGENTS.md byte for byte with text put together
// from markers and rendered blocks. The fixture wraps each command with the same project,
// Application and IDE path, and context() supplies the blocks that a sync is expected to write.
// Blocks and report items share one index order: 0 application-runtime, 1 incremental-build, 2
// build-accelerator, 3 gosu-property-null-safety, 4 boolean-comparisons, 5 zedorizid-ust-reading.
// Tests usually write or sync a file first, then run a command and check both its report and the
// bytes on disk.
const GuidanceItemDefinition& definition(std::string_view id) { return *guidance_item_by_id(id).value(); }

class GuidanceCommands : public ::testing::Test {
 protected:
  GuidanceProject project;
  // Moves the lock directory under the fixture's base. It must stay declared after project,
  // because members are initialized in declaration order and this one reads project.base().
  velmora::testing::ScopedEnv tmpdir{"TMPDIR", project.base().c_str()};

  // The two flags are swapped between this parameter list and the request, which takes the
  // accelerator default before dry_run.
  ApplicationAgentsGuidanceRequest request(bool dry_run = false, bool accelerator_default = true) const {
    return {project.root(), "Server", accelerator_default, dry_run};
  }
  Result<ApplicationAgentsGuidanceReport> sync(bool dry_run = false, bool accelerator_default = true) const {
    return sync_application_agents_guidance_for_selected_ide(request(dry_run, accelerator_default), project.studio());
  }
  Result<ApplicationAgentsGuidanceCatalogReport> set(std::string id, bool enabled, bool dry_run = false) const {
    return set_application_agents_guidance_enabled_for_selected_ide(
        {project.root(), "Server", std::move(id), enabled, true, dry_run}, project.studio());
  }
  Result<ApplicationAgentsGuidanceCatalogReport> inspect(bool accelerator_default = true) const {
    return inspect_application_agents_guidance_for_selected_ide(request(false, accelerator_default), project.studio());
  }
  // Dereferences the result at once, so it is meant for a fixture whose Application and IDE path
  // resolve.
  ResolvedGuidanceContext context() const {
    return *resolve_guidance_context_from_validated_root(project.root(), "Server", project.studio(), true);
  }
};

TEST_F(GuidanceCommands, SyncKeepsUserTextAndRefreshesEditedBlocks) {
  const auto blocks = context().blocks;
  // The markers are intact but the body is not what would be rendered, as after a hand edit
  // between them.
  const std::string edited = definition("build-accelerator").start_marker + "\nhand edit\n" + definition("build-accelerator").end_marker;
  // The user text mixes CRLF, a tab, trailing spaces and a missing final newline, which a
  // line-based rewrite could easily normalize. Item 0 is current, item 2 edited, item 4 disabled,
  // and items 1, 3 and 5 are absent.
  const std::string user = "# Mine\r\n\ttabs kept  \n\n" + blocks[0] + "\nbetween\n\n" + edited + "\n" +
                           definition("boolean-comparisons").disabled_marker + "\ntrailing without newline";
  write_file(project.agents(), user, 0640);
  // The status query and inspect disagree on an edited block: the query says Missing because the
  // body is not current, while inspect below says Enabled because the markers are there.
  EXPECT_EQ(*inspect_build_accelerator_guidance_state_for_selected_ide(project.root(), "Server", project.studio()),
            GuidanceItemState::Missing);
  const auto inspected = inspect();
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_EQ(inspected->items[2].state, GuidanceItemState::Enabled);

  const auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_TRUE(synced->changed);
  EXPECT_FALSE(synced->created_file);
  // The edited block is refreshed where it stands and the disabled marker stays. Blocks 1, 3 and 5
  // are appended in index order with blank lines between them. The last user line had no newline,
  // so two are added before the first appended block.
  const std::string expected = "# Mine\r\n\ttabs kept  \n\n" + blocks[0] + "\nbetween\n\n" + blocks[2] + "\n" +
                               definition("boolean-comparisons").disabled_marker + "\ntrailing without newline\n\n" +
                               blocks[1] + "\n\n" + blocks[3] + "\n\n" + blocks[5] + "\n";
  EXPECT_EQ(read_file(project.agents()), expected);
  // The rewrite keeps the 0640 mode the file was given above.
  EXPECT_EQ(fs::status(project.agents()).permissions(), fs::perms(0640));
  EXPECT_EQ(*inspect_build_accelerator_guidance_state_for_selected_ide(project.root(), "Server", project.studio()),
            GuidanceItemState::Enabled);
  // A second sync finds nothing to do, so the appended layout is stable.
  EXPECT_EQ(sync()->message, "Application guidance already current for `Server`");
}

TEST_F(GuidanceCommands, SetTogglesOneItem) {
  ASSERT_TRUE(sync());
  const std::string synced = read_file(project.agents());
  const std::string block = context().blocks[2];

  auto off = set("build-accelerator", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->message, "AGENTS guidance item `build-accelerator` disabled");
  EXPECT_TRUE(off->changed);
  EXPECT_EQ(off->items[2].state, GuidanceItemState::Disabled);
  EXPECT_FALSE(off->items[2].enabled);
  std::string expected = synced;
  // Only the block's own bytes give way to the marker, so the blank lines around it must survive.
  expected.replace(expected.find(block), block.size(), definition("build-accelerator").disabled_marker);
  EXPECT_EQ(read_file(project.agents()), expected);
  EXPECT_EQ(*inspect_build_accelerator_guidance_state_for_selected_ide(project.root(), "Server", project.studio()),
            GuidanceItemState::Disabled);

  // The spaces around the id are trimmed, as the message shows. Repeating the same state succeeds
  // with changed false.
  const auto again = set(" build-accelerator ", false);
  EXPECT_EQ(again->message, "AGENTS guidance item `build-accelerator` is already disabled");
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(again->file_exists);
  const auto dry = set("build-accelerator", true, true);
  EXPECT_EQ(dry->message, "AGENTS guidance item `build-accelerator` would be enabled");
  // The dry run announced the change but left the disabled marker on disk.
  EXPECT_EQ(read_file(project.agents()), expected);
  EXPECT_EQ(set("build-accelerator", true)->message, "AGENTS guidance item `build-accelerator` enabled");
  // Switching the item back on restores the synced file exactly, so a round trip leaves no trace.
  EXPECT_EQ(read_file(project.agents()), synced);

  // A missing item is appended (as the marker when turned off).
  fs::remove(project.agents());
  const auto created = set("boolean-comparisons", false);
  EXPECT_TRUE(created->file_exists);
  // Setting one item creates the file with that item alone; the other five are not filled in as
  // sync would do.
  EXPECT_EQ(read_file(project.agents()), definition("boolean-comparisons").disabled_marker + "\n");
}

TEST_F(GuidanceCommands, DefaultsAndDryRun) {
  // The second argument turns the Build Accelerator default off, which matters while the item has
  // no entry in the file.
  const auto dry = sync(true, false);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_TRUE(dry->changed);
  EXPECT_TRUE(dry->created_file);
  EXPECT_EQ(dry->message, "Dry run: Application guidance would be synced for `Server`");
  EXPECT_FALSE(fs::exists(project.agents()));
  // A dry run does not even create the lock directory.
  EXPECT_FALSE(fs::exists(project.base() / fmt::format("velmora-application-agents-guidance-locks-{}", ::geteuid())));

  const auto inspected = inspect(false);
  ASSERT_TRUE(inspected);
  EXPECT_FALSE(inspected->file_exists);
  for (const auto& entry : inspected->items) {
    EXPECT_EQ(entry.state, GuidanceItemState::Missing);
    // For a missing item, enabled shows the default that would apply: true for five items, and
    // false for build-accelerator because this request turned its default off. The state stays
    // Missing either way.
    EXPECT_EQ(entry.enabled, entry.id != "build-accelerator") << entry.id;
  }
  ASSERT_TRUE(sync(false, false));
  // With its default off, sync writes the disabled marker instead of leaving the item out. The
  // marker has blank lines on both sides, since it sits between other items.
  EXPECT_NE(read_file(project.agents()).find("\n\n" + definition("build-accelerator").disabled_marker + "\n\n"),
            std::string::npos);
}

TEST_F(GuidanceCommands, RefusalsWriteNothing) {
  // The item is checked before anything else.
  EXPECT_EQ(error_of(set_application_agents_guidance_enabled_for_selected_ide(
                {project.base() / "nowhere", "Server", "nope", true, true, false}, project.studio())),
            "unknown AGENTS guidance item `nope`; expected one of application-runtime, incremental-build, "
            "build-accelerator, gosu-property-null-safety, boolean-comparisons, zedorizid-ust-reading");

  const auto& ust = definition("zedorizid-ust-reading");
  // A complete current block of item 4 lies inside the legacy marker pair of item 5. Neither could
  // be replaced without cutting into the other, so the commands refuse.
  const std::string overlapping =
      ust.legacy_start_marker + "\n" + context().blocks[4] + "\n" + ust.legacy_end_marker + "\n";
  write_file(project.agents(), overlapping);
  // The message names both items with their marker kind, and puts boolean-comparisons first
  // although the other marker opens first in the file.
  const std::string overlap = fmt::format(
      "cannot inspect AGENTS guidance because AGENTS.md `{}` contains overlapping or nested managed items "
      "`boolean-comparisons` (current active) and `zedorizid-ust-reading` (legacy active)",
      project.agents().string());
  EXPECT_EQ(error_of(sync()), overlap);
  EXPECT_EQ(error_of(set("boolean-comparisons", false)), overlap);
  // Inspect refuses as well, although it would not write.
  EXPECT_EQ(error_of(inspect()), overlap);
  EXPECT_EQ(read_file(project.agents()), overlapping);

  fs::remove(project.agents());
  // A generic lambda is needed because the calls return different result types. Comparing with
  // "(ok)" demands some error without fixing its text.
  const auto no_ide = [&](auto&& run) { EXPECT_NE(error_of(run()), "(ok)"); };
  const fs::path bad = project.base() / "Missing.app";
  no_ide([&] { return sync_application_agents_guidance_for_selected_ide(request(), bad); });
  no_ide([&] { return inspect_application_agents_guidance_for_selected_ide(request(), bad); });
  no_ide([&] { return inspect_build_accelerator_guidance_state_for_selected_ide(project.root(), "Server", bad); });
  EXPECT_FALSE(fs::exists(project.agents()));
  EXPECT_EQ(error_of(guidance_block(context(), "x")), "unknown AGENTS guidance item `x`");
}

TEST_F(GuidanceCommands, LegacyMarkersMigrateOnSyncOnly) {
  const auto& gosu = definition("gosu-property-null-safety");
  write_file(project.agents(), "intro\n\n" + gosu.legacy_disabled_marker + "\n");
  // Inspect does not count a legacy marker as a state, so the item shows as Missing until a sync
  // converts it.
  EXPECT_EQ(inspect()->items[3].state, GuidanceItemState::Missing);
  ASSERT_TRUE(sync());
  const std::string text = read_file(project.agents());
  // The user's choice survives the migration: the current disabled marker takes the old one's
  // place, and the other blocks follow after it.
  EXPECT_TRUE(text.starts_with("intro\n\n" + gosu.disabled_marker + "\n\n" + context().blocks[0]));
  EXPECT_EQ(text.find("pellbrook"), std::string::npos);
  EXPECT_EQ(inspect()->items[3].state, GuidanceItemState::Disabled);
}

}  // namespace
}  // namespace velmora::application_agents_guidance
