// The marked regions of AGENTS.md: states, splices, appends, the layout check and migrations.

#include "application_agents_guidance/items.hpp"

#include <gtest/gtest.h>

#include "application_agents_guidance/guidance_fixture.hpp"

namespace velmora::application_agents_guidance {
namespace {

// The tests pass the AGENTS.md text in directly; this path serves to appear in the expected error
// texts.
const std::filesystem::path kPath = "/p/AGENTS.md";

// Unwraps the lookup without checking it, so the id has to be in the catalog.
const GuidanceItemDefinition& item(std::string_view id) { return *guidance_item_by_id(id).value(); }
// Ends right after the end marker, with no newline. The byte ranges and spliced texts below count
// on that, so each test adds its own separators.
std::string block(std::string_view id, std::string_view body = "body") {
  return item(id).start_marker + "\n" + std::string(body) + "\n" + item(id).end_marker;
}
using testing::error_of;

TEST(GuidanceItems, CatalogMarkersAndLookup) {
  // The order matters as well as the count: later tests pick rendered blocks by position, such as
  // blocks[1] for incremental-build and blocks[3] for gosu-property-null-safety.
  ASSERT_EQ(guidance_items().size(), 6u);
  EXPECT_EQ(item("application-runtime").start_marker, "<!-- velmora:application-agents-guidance:start -->");
  EXPECT_EQ(item("build-accelerator").disabled_marker, "<!-- velmora:build-accelerator-guidance:disabled -->");
  EXPECT_EQ(item("gosu-property-null-safety").legacy_end_marker,
            "<!-- pellbrook:gosu-property-null-safety-guidance:end -->");
  // Blanks and tabs around the id are ignored, but its case is not: the next check refuses capital
  // letters and expects the error to list the ids in catalog order.
  EXPECT_EQ((*guidance_item_by_id("  build-accelerator\t"))->id, "build-accelerator");
  EXPECT_EQ(error_of(guidance_item_by_id("Build-Accelerator")),
            "unknown AGENTS guidance item `Build-Accelerator`; expected one of application-runtime, incremental-build, "
            "build-accelerator, gosu-property-null-safety, boolean-comparisons, zedorizid-ust-reading");
}

// Runs each text through the state lookup and compares either the state name or the error, so that
// one table covers both outcomes.
TEST(GuidanceItems, StatesAndMarkerErrors) {
  const auto& boolean = item("boolean-comparisons");
  const std::string start = boolean.start_marker;
  const std::string end = boolean.end_marker;
  const std::string disabled = boolean.disabled_marker;
  struct Case {
    std::string text;
    std::string expected;  // a state name or the error's text
  };
  const std::string label = "Boolean comparison guidance";
  // Markers count wherever they stand, even in the middle of a paragraph. One start without an
  // end, or two full pairs, is ambiguous; a single pair in reverse gets the order error instead.
  // An active pair beside a disabled marker is a conflict, and a repeated disabled marker is
  // ambiguous too.
  const std::vector<Case> cases = {
      {"", "missing"},
      {"notes\n" + block("boolean-comparisons") + "\n", "enabled"},
      {"text " + start + " quoted mid-paragraph " + end + " more", "enabled"},
      {"a\n" + disabled + "\n", "disabled"},
      {start + "\n", "cannot inspect " + label + " because AGENTS.md `/p/AGENTS.md` contains ambiguous managed markers"},
      {start + start + end + end,
       "cannot inspect " + label + " because AGENTS.md `/p/AGENTS.md` contains ambiguous managed markers"},
      {end + "\n" + start, "cannot inspect " + label + " because AGENTS.md `/p/AGENTS.md` has invalid managed marker order"},
      {block("boolean-comparisons") + disabled,
       "cannot inspect " + label + " because AGENTS.md `/p/AGENTS.md` contains both active and disabled markers"},
      {disabled + disabled,
       "cannot inspect " + label + " because AGENTS.md `/p/AGENTS.md` contains ambiguous disabled markers"},
  };
  for (const auto& c : cases) {
    const auto state = guidance_item_state(c.text, boolean, kPath);
    EXPECT_EQ(state ? std::string(state_name(*state)) : state.error().text(), c.expected) << c.text;
  }
  const std::string text = "x" + block("boolean-comparisons") + "y";
  // The range is half-open and covers both markers: it starts at 1, after the x, and stops at size
  // - 1, before the y. The two dereferences unwrap the result and then the optional inside it.
  EXPECT_EQ(**managed_block_range(text, boolean, kPath), (ByteRange{1, text.size() - 1}));
}

// The legacy lookup reports a state together with its range, and its errors say "migrate" where
// the current lookup says "inspect".
TEST(GuidanceItems, LegacyStates) {
  const auto& gosu = item("gosu-property-null-safety");
  const std::string label = "Gosu property null-safety guidance";
  const std::string legacy = gosu.legacy_start_marker + "\nold\n" + gosu.legacy_end_marker;
  auto enabled = legacy_guidance_item_state("a" + legacy, gosu, kPath);
  ASSERT_TRUE(enabled && *enabled);
  EXPECT_EQ((*enabled)->state, GuidanceItemState::Enabled);
  // The leading "a" moves the start to 1, and the end is that start plus the full length of the
  // legacy block, markers included.
  EXPECT_EQ((*enabled)->range, (ByteRange{1, 1 + legacy.size()}));
  auto disabled = legacy_guidance_item_state(gosu.legacy_disabled_marker, gosu, kPath);
  ASSERT_TRUE(disabled && *disabled);
  EXPECT_EQ((*disabled)->state, GuidanceItemState::Disabled);
  // Text without legacy markers is a success holding an empty optional, not an error; the
  // dereference reaches that optional.
  EXPECT_FALSE(*legacy_guidance_item_state("plain", gosu, kPath));
  EXPECT_EQ(error_of(legacy_guidance_item_state(legacy + gosu.legacy_disabled_marker, gosu, kPath)),
            "cannot migrate " + label + " because AGENTS.md `/p/AGENTS.md` contains both active and disabled legacy markers");
  EXPECT_EQ(error_of(legacy_guidance_item_state(gosu.legacy_end_marker + gosu.legacy_start_marker, gosu, kPath)),
            "cannot migrate " + label + " because AGENTS.md `/p/AGENTS.md` has invalid legacy managed marker order");
  EXPECT_EQ(error_of(legacy_guidance_item_state(gosu.legacy_start_marker, gosu, kPath)),
            "cannot migrate " + label + " because AGENTS.md `/p/AGENTS.md` contains ambiguous legacy managed markers");
}

TEST(GuidanceItems, AppendAndUpsertKeepEveryOtherByte) {
  // Text that is empty or all whitespace is dropped. Otherwise newlines are added until the text
  // ends in two: "notes" gets two, "notes\n" gets one, and "notes\n\n\n" gets none and keeps its
  // three.
  EXPECT_EQ(append_managed_block("", "B"), "B\n");
  EXPECT_EQ(append_managed_block(" \n\t", "B"), "B\n");
  EXPECT_EQ(append_managed_block("notes", "B"), "notes\n\nB\n");
  EXPECT_EQ(append_managed_block("notes\n", "B"), "notes\n\nB\n");
  EXPECT_EQ(append_managed_block("notes\n\n\n", "B"), "notes\n\n\nB\n");

  const auto& runtime = item("application-runtime");
  // The carriage returns sit outside the markers, so this shows that replacing a block leaves
  // foreign line endings alone.
  const std::string text = "before\r\n" + block("application-runtime", "old") + "\r\nafter";
  const std::string fresh = block("application-runtime", "new");
  EXPECT_EQ(*upsert_marked_block(text, fresh, runtime, kPath), "before\r\n" + fresh + "\r\nafter");
  // With no block to replace, the upsert falls back to the append rule: a blank line before the
  // block and a newline after it.
  EXPECT_EQ(*upsert_marked_block("x", fresh, runtime, kPath), "x\n\n" + fresh + "\n");
  // The markers are removed first and the blanks around the body next; text without markers is
  // just trimmed.
  EXPECT_EQ(guidance_block_content(block("application-runtime", "\n  body text \n"), runtime), "body text");
  EXPECT_EQ(guidance_block_content(" plain ", runtime), "plain");
}

TEST(GuidanceItems, LayoutRefusesOverlappingRegions) {
  // Each item's markers are well formed on their own here, so the fault shows up only when the
  // ranges of different items are compared.
  const std::string nested = item("application-runtime").start_marker + "\n" + block("boolean-comparisons") + "\n" +
                             item("application-runtime").end_marker;
  EXPECT_EQ(error_of(validate_managed_guidance_layout(nested, kPath)),
            "cannot inspect AGENTS guidance because AGENTS.md `/p/AGENTS.md` contains overlapping or nested managed "
            "items `application-runtime` (current active) and `boolean-comparisons` (current active)");
  const auto& ust = item("zedorizid-ust-reading");
  // The legacy block opens first in the text, yet the message names incremental-build first, so
  // the names do not follow text order.
  const std::string legacy_over_current = ust.legacy_start_marker + "\n" + block("incremental-build") + "\n" + ust.legacy_end_marker;
  EXPECT_EQ(error_of(validate_managed_guidance_layout(legacy_over_current, kPath)),
            "cannot inspect AGENTS guidance because AGENTS.md `/p/AGENTS.md` contains overlapping or nested managed "
            "items `incremental-build` (current active) and `zedorizid-ust-reading` (legacy active)");
  // Regions that follow one another are accepted, and a lone disabled marker may stand beside
  // active blocks of other items. Empty text passes too.
  EXPECT_TRUE(validate_managed_guidance_layout("u\n" + block("incremental-build") + "\n" + block("boolean-comparisons") +
                                                   "\n" + item("build-accelerator").disabled_marker,
                                               kPath));
  EXPECT_TRUE(validate_managed_guidance_layout("", kPath));
}

// Builds one block per catalog item, stored at that item's index. Each body carries its own id, so
// a block put in the wrong place would fail the comparison.
RenderedBlocks rendered() {
  RenderedBlocks blocks;
  for (const auto& definition : guidance_items()) blocks[guidance_item_index(definition)] = block(definition.id, "fresh " + definition.id);
  return blocks;
}

TEST(GuidanceItems, LegacyMigration) {
  const RenderedBlocks blocks = rendered();
  const auto& gosu = item("gosu-property-null-safety");
  const auto& ust = item("zedorizid-ust-reading");
  // A legacy block without a current one becomes the current block; a legacy disabled marker the current one.
  const std::string text = "top\n\n" + gosu.legacy_start_marker + "\nold\n" + gosu.legacy_end_marker + "\n\nmid\n" +
                           ust.legacy_disabled_marker + "\nend\n";
  // blocks[3] is the Gosu item's fresh block, so the old body is gone. The disabled item gets its
  // current disabled marker rather than a block, which keeps the user's choice to switch it off.
  EXPECT_EQ(*migrate_legacy_guidance_items(blocks, text, kPath),
            "top\n\n" + blocks[3] + "\n\nmid\n" + ust.disabled_marker + "\nend\n");
  // Beside a current block the legacy one is deleted, its blank lines kept.
  const std::string both = block("zedorizid-ust-reading") + "\n\n" + ust.legacy_disabled_marker + "\n\ntail";
  // The current block wins although the legacy marker says disabled. Removing just the marker
  // joins the two newlines before it to the two after it, hence four in a row.
  EXPECT_EQ(*migrate_legacy_guidance_items(blocks, both, kPath), block("zedorizid-ust-reading") + "\n\n\n\ntail");
  // A legacy block around the current disabled marker: nesting.
  const std::string nesting = gosu.legacy_start_marker + gosu.disabled_marker + gosu.legacy_end_marker;
  // Replacing the outer legacy range would also wipe out the current marker inside it, so the
  // migration stops with an error instead.
  EXPECT_EQ(error_of(migrate_legacy_guidance_items(blocks, nesting, kPath)),
            "cannot migrate Gosu property null-safety guidance because AGENTS.md `/p/AGENTS.md` nests current markers "
            "inside a legacy block");
}

// Covers text where one incremental-build block still holds the accelerator rule under its heading
// and has to become two separate items.
TEST(GuidanceItems, TransitionalBuildAcceleratorSplit) {
  const RenderedBlocks blocks = rendered();
  const auto& incremental = item("incremental-build");
  const auto& accelerator = item("build-accelerator");
  const std::string old = "u\n" + block("incremental-build", "## Zedorizid Build Accelerator Rule\nold") + "\nv";
  // The single old block turns into blocks[1] and blocks[2] with one blank line between them,
  // while "u" and "v" around it stay put.
  EXPECT_EQ(*migrate_transitional_build_accelerator_item(blocks, old, kPath), "u\n" + blocks[1] + "\n\n" + blocks[2] + "\nv");
  // The body lacks the accelerator heading, so there is nothing to split and the text comes back
  // unchanged, old body included.
  const std::string without = "u\n" + block("incremental-build", "plain") + "\nv";
  EXPECT_EQ(*migrate_transitional_build_accelerator_item(blocks, without, kPath), without);
  // A disabled combined item splits into two disabled markers, so the accelerator guidance does
  // not come back switched on.
  EXPECT_EQ(*migrate_transitional_build_accelerator_item(blocks, "a " + incremental.disabled_marker + " b", kPath),
            "a " + incremental.disabled_marker + "\n\n" + accelerator.disabled_marker + " b");
  // A present Build Accelerator item leaves everything as it is.
  const std::string present = old + "\n" + accelerator.disabled_marker;
  // The incremental block still has the old heading here, but the disabled accelerator marker
  // alone is enough to stop the split.
  EXPECT_EQ(*migrate_transitional_build_accelerator_item(blocks, present, kPath), present);
}

}  // namespace
}  // namespace velmora::application_agents_guidance
