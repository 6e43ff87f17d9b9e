/*
 * Pins down how Studio debug log categories are parsed, merged and cleaned up. A single entry goes
 * through the parser, which yields a name with a level or nothing. A whole text is first split
 * into entries, which are then merged into one StudioDebugCategories map, where a repeated name
 * keeps the more verbose level. The last test covers two clean-up passes that edit such a map in
 * place.
 */
#include "ide_runtime/studio_debug_categories.hpp"

#include <gtest/gtest.h>

#include "ide/logging_policy.hpp"

namespace velmora::ide_runtime {
namespace {

TEST(StudioDebugLevels, NormalizeAcceptsOnlyTheThreeNames) {
  // Surrounding whitespace, the newline included, and letter case are dropped before the
  // comparison, so callers get the upper-case spelling.
  EXPECT_EQ(normalize_debug_log_level("  trace \n"), "TRACE");
  EXPECT_EQ(normalize_debug_log_level("All"), "ALL");
  EXPECT_EQ(normalize_debug_log_level("Info"), std::nullopt);
  EXPECT_EQ(normalize_debug_log_level("  "), std::nullopt);
}

TEST(StudioDebugLevels, TheMoreVerboseLevelSurvivesAMerge) {
  struct Case {
    const char* existing;
    const char* given;
    const char* kept;
  };
  // DEBUG ranks below TRACE and TRACE below ALL. A stored level that is not known, such as
  // "verbose", gives way to TRACE but survives DEBUG, so it ranks no higher than DEBUG does.
  for (const Case c : {Case{"debug", "TRACE", "TRACE"}, Case{"ALL", "DEBUG", "ALL"}, Case{"TRACE", "trace", "TRACE"},
                       Case{"verbose", "TRACE", "TRACE"}, Case{"verbose", "DEBUG", "verbose"}}) {
    StudioDebugCategories categories{{"a", c.existing}};
    merge_studio_debug_category(categories, "a", c.given);
    EXPECT_EQ(categories.at("a"), c.kept) << c.existing << " + " << c.given;
  }
  StudioDebugCategories categories;
  // With nothing stored under the name, the given level goes in as it stands: merging does not
  // validate.
  merge_studio_debug_category(categories, "b", "whatever");
  EXPECT_EQ(categories.at("b"), "whatever");
}

TEST(StudioDebugEntries, HashesSuffixesAndDefaults) {
  using Entry = StudioDebugCategoryEntry;
  EXPECT_EQ(parse_studio_debug_log_category(" #com.example.A ", "DEBUG"), (Entry{"com.example.A", "DEBUG"}));
  // One leading hash is taken off, but a doubled one leaves the name whole, both hashes included.
  EXPECT_EQ(parse_studio_debug_log_category("##twice", "DEBUG"), (Entry{"##twice", "DEBUG"}));
  EXPECT_EQ(parse_studio_debug_log_category("#foo:ALL", "DEBUG"), (Entry{"foo", "ALL"}));
  EXPECT_EQ(parse_studio_debug_log_category("foo:Trace", "DEBUG"), (Entry{"foo", "TRACE"}));
  EXPECT_EQ(parse_studio_debug_log_category("foo", "all"), (Entry{"foo", "ALL"}));
  // A default level outside the three names falls back to DEBUG instead of dropping the entry.
  EXPECT_EQ(parse_studio_debug_log_category("foo", "INFO"), (Entry{"foo", "DEBUG"}));
  // Once the hash and the level suffix are gone nothing is left to name a category, so there is no
  // entry.
  EXPECT_EQ(parse_studio_debug_log_category(":trace", "DEBUG"), std::nullopt);
  EXPECT_EQ(parse_studio_debug_log_category("#", "DEBUG"), std::nullopt);
  EXPECT_EQ(parse_studio_debug_log_category("  ", "DEBUG"), std::nullopt);
}

TEST(StudioDebugEntries, ATextSplitsIntoLinesAndEntries) {
  StudioDebugCategories categories;
  // CRLF, semicolon and comma all separate entries. The empty pieces after the last comma are
  // skipped, and a suffix such as ":trace" overrides the default for its own entry alone.
  merge_studio_debug_category_text(categories, "#com.example.A\r\ncom.example.B:trace;com.example.C,,\n", "DEBUG");
  EXPECT_EQ(categories, (StudioDebugCategories{
                            {"com.example.A", "DEBUG"}, {"com.example.B", "TRACE"}, {"com.example.C", "DEBUG"}}));
  merge_studio_debug_category_text(categories, std::nullopt, "DEBUG");
  EXPECT_EQ(categories.size(), 3u);
}

TEST(RetiredStudioDebugDefaults, OnlyTheDefaultLevelIsRetired) {
  StudioDebugCategories categories{
      {"com.intellij.compiler.server.BuildManager", "DEBUG"},
      {"org.jetbrains.jps.cmdline.BuildSession", "TRACE"},
      {"org.jetbrains.jps.cmdline.BuildRunner", "TRACE"},
      {"com.intellij.compiler.server.buildmanager", "DEBUG"},
      {"GosuBuilder", "ALL"},
      {"com.example.Mine", "DEBUG"},
  };
  // A listed name goes only at its own default level, and that level differs by name: BuildSession
  // is retired at TRACE while BuildRunner at TRACE stays. The lower-case buildmanager also stays,
  // since names are compared with case. The result says whether something was removed, so a second
  // call on the same map gives false.
  EXPECT_TRUE(ide::logging_policy::retire_default_debug_categories(categories));
  EXPECT_EQ(categories, (StudioDebugCategories{{"GosuBuilder", "ALL"},
                                               {"com.example.Mine", "DEBUG"},
                                               {"com.intellij.compiler.server.buildmanager", "DEBUG"},
                                               {"org.jetbrains.jps.cmdline.BuildRunner", "TRACE"}}));
  EXPECT_FALSE(ide::logging_policy::retire_default_debug_categories(categories));

  StudioDebugCategories cancel{{"com.intellij.compiler.progress.CompilerTask", "ALL"}, {"x", "DEBUG"}};
  // This pass looks at the name and not the level: CompilerTask goes even at ALL.
  remove_obsolete_studio_cancel_debug_categories(cancel);
  EXPECT_EQ(cancel, (StudioDebugCategories{{"x", "DEBUG"}}));
}

}  // namespace
}  // namespace velmora::ide_runtime
