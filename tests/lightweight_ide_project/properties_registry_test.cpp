/*
 * Exercises reading and editing two settings formats as plain text: a Java properties file with
 * one buffer-size line, and an XML file with registry entries. Inspection turns optional text into
 * an observation holding values, raw source and byte ranges, and the rendering functions build new
 * text from that observation. An edited document is inspected again before its entry is restored,
 * since ranges taken from the old text need not fit the new one. Expected texts are compared byte
 * for byte, so a change in spacing alone fails here.
 */
#include "lightweight_ide_project/properties_registry.hpp"

#include <gtest/gtest.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide_project {
namespace {

using lightweight_ide::testing::error_of;

TEST(LightweightIdeProjectProperties, FindsTheOneCycleBufferLine) {
  // An empty `value` means the key is there with nothing after it; nullopt means no such line, and
  // then `raw` isn't read.
  struct Case {
    std::string text;
    std::optional<std::string> value;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"idea.cycle.buffer.size = 8192 \n", "8192", "idea.cycle.buffer.size = 8192 \n"},
      {"a=1\nidea.cycle.buffer.size:8192", "8192", "idea.cycle.buffer.size:8192"},
      {"idea\\.cycle\\.buffer\\.size=8192\r\nb=2\n", "8192", "idea\\.cycle\\.buffer\\.size=8192\r\n"},
      {"idea.cycle.buffer.size=8192\\u0020\n", "8192", "idea.cycle.buffer.size=8192\\u0020\n"},
      {"  # idea.cycle.buffer.size=1\n! idea.cycle.buffer.size=2\n   \nidea.cycle.buffer.size\n", "",
       "idea.cycle.buffer.size\n"},
      {"other=a\\\\\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto observation = inspect_properties(c.text, "<p>").value();
    EXPECT_EQ(observation.text, c.text);
    // Has to stop the test on a mismatch, because the checks below dereference `line`.
    ASSERT_EQ(observation.line.has_value(), c.value.has_value()) << c.text;
    if (!c.value) continue;
    EXPECT_EQ(observation.line->value, *c.value) << c.text;
    EXPECT_EQ(observation.line->raw, c.raw) << c.text;
    EXPECT_EQ(c.text.substr(observation.line->start, observation.line->end - observation.line->start), c.raw);
  }
  EXPECT_FALSE(inspect_properties(std::nullopt, "<p>").value().text);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"some.key=a\\\n", "Lightweight IDE cannot safely edit continued Java properties in `<p>`"},
      {"idea.cycle.buffer.size=1\nidea.cycle.buffer.size=2\n",
       "`<p>` contains multiple `idea.cycle.buffer.size` entries"},
      {"idea.cycle.buffer.size=\\u004", "`<p>` has an invalid Java-properties Unicode escape"},
      {"k\\uzz12=1", "`<p>` has an invalid Java-properties Unicode escape"},
      {"idea.cycle.buffer.size=\\u00é1", "`<p>` has an invalid Java-properties Unicode escape"},
      {"idea.cycle.buffer.size=\\uD83D", "`<p>` has an invalid Java-properties Unicode scalar"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of(inspect_properties(text, "<p>")), error) << text;
  // Only keys are decoded on every line; another key's value is never looked at.
  EXPECT_TRUE(inspect_properties("other=\\uzz\n", "<p>"));
  // A backslash before a character with no special meaning is just dropped, so `\b` gives the
  // letter b and not a backspace, as Java properties define it.
  EXPECT_EQ(decode_property_token("\\u0041\\t\\=\\b\\ x", "<p>").value(), "A\t=b x");
  EXPECT_EQ(error_of(decode_property_token("a\\", "<p>")), "`<p>` has a dangling Java-properties escape");
}

// Each case goes through a full round: observe, set the managed value, observe the result, then
// put back what was captured at the start.
TEST(LightweightIdeProjectRegistry, SetsAndRestoresEntriesInPlace) {
  const auto key = std::string(kKeepUpToDateKey);
  struct Case {
    std::optional<std::string> original;
    std::string managed;
  };
  // A missing file and an empty one both yield a whole new document. Otherwise only the needed
  // piece changes: a self-closing element is opened up, an existing entry is replaced whole
  // whatever its quotes or attribute order, and a new entry goes right before the closing tag,
  // after the indentation already there.
  const std::vector<Case> cases = {
      {std::nullopt,
       "<application>\n  <component name=\"Registry\">\n    <entry key=\"vcs.log.keep.up.to.date\" "
       "value=\"false\" />\n  </component>\n</application>\n"},
      {"",
       "<application>\n  <component name=\"Registry\">\n    <entry key=\"vcs.log.keep.up.to.date\" value=\"false\" "
       "/>\n  </component>\n</application>\n"},
      {"<application/>",
       "<application><component name=\"Registry\"><entry key=\"vcs.log.keep.up.to.date\" "
       "value=\"false\" /></component></application>"},
      {"<application>\n  <component name=\"Registry\"/>\n</application>",
       "<application>\n  <component name=\"Registry\"><entry key=\"vcs.log.keep.up.to.date\" value=\"false\" "
       "/></component>\n</application>"},
      {"<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" />\n  "
       "</component>\n</application>",
       "<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" />\n  <entry "
       "key=\"vcs.log.keep.up.to.date\" value=\"false\" /></component>\n</application>"},
      {"<application><component name=\"Registry\"><entry value='true'  key=\"vcs.log.keep.up.to.date\"/></component>"
       "</application>",
       "<application><component name=\"Registry\"><entry key=\"vcs.log.keep.up.to.date\" value=\"false\" "
       "/></component></application>"},
  };
  for (const auto& c : cases) {
    auto observed = inspect_registry(c.original, "<r>").value();
    auto managed = render_registry_value(observed, key).value();
    EXPECT_EQ(managed, c.managed) << c.original.value_or("(absent)");
    auto after = inspect_registry(managed, "<r>").value();
    EXPECT_TRUE(registry_entry_matches_managed(registry_entry(after, key), key));
    std::optional<std::string> captured;
    // Keeps the entry's source text rather than its value, so that quotes and spacing can come
    // back too. It stays nullopt when the key wasn't in the original.
    if (auto entry = registry_entry(observed, key)) captured = entry->xml;
    auto restored = render_restored_registry_entry(after, key, captured).value();
    // Only the last case captures an entry; its single quotes and double space must return
    // exactly. The others had no entry, and their restored text isn't compared.
    if (captured) {
      EXPECT_EQ(restored, *c.original);
    }
  }
  // A component the mode created comes out again through the lexical collapse.
  auto created =
      inspect_registry("<application><component name=\"Registry\"></component></application>", "<r>").value();
  EXPECT_TRUE(created.component_bare);
  EXPECT_EQ(collapse_empty_element(*created.text, *created.component, "component").value(),
            "<application><component name=\"Registry\"/></application>");
  // The range covers all 8 bytes of the text. The single space between the tags already counts as
  // content, so collapsing would lose it.
  EXPECT_EQ(error_of(collapse_empty_element("<a> </a>", {0, 8}, "a")),
            "Lightweight IDE cannot safely restore a non-empty XML element");
  EXPECT_EQ(error_of(insert_xml_child("<a>", {0, 3}, "a", "x")), "Lightweight IDE XML closing tag is missing");
  // The text has 4 bytes, so an end of 9 lies outside it and is refused before any edit.
  EXPECT_EQ(error_of(insert_xml_child("<a/>", {0, 9}, "a", "x")), "Lightweight IDE XML range is invalid");
}

TEST(LightweightIdeProjectRegistry, RefusesAmbiguousFilesAndEntries) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"<application", "Lightweight IDE registry file `<r>` is malformed XML: "},
      {"<project/>", "Lightweight IDE registry file `<r>` must have an `application` root"},
      {"<application><component name=\"Registry\"/><component name=\"Registry\"/></application>",
       "Lightweight IDE registry file `<r>` contains multiple Registry components"},
      {"<application><component name=\"Registry\"><entry key=\"vcs.log.index.git\" value=\"false\"/><entry "
       "key=\"vcs.log.index.git\" value=\"true\"/></component></application>",
       "Lightweight IDE registry file `<r>` contains duplicate `vcs.log.index.git` entries"},
      {"<application><component name=\"Registry\"><entry key=\"vcs.log.index.git\" "
       "value=\"TRUE\"/></component></application>",
       "Lightweight IDE registry entry `vcs.log.index.git` in `<r>` is not boolean"},
  };
  for (const auto& [text, error] : refused) {
    // Only the start is compared, because the malformed XML message goes on with further detail
    // after the colon.
    EXPECT_TRUE(error_of(inspect_registry(text, "<r>")).starts_with(error)) << text;
  }
  // An untracked entry with any value, and a lower-case "registry" component, are not looked at.
  auto ignored = inspect_registry(
                     "<application><component name=\"registry\"><entry key=\"vcs.log.index.git\" "
                     "value=\"x\"/></component><component name=\"Registry\"><entry key=\"other\" "
                     "/></component></application>",
                     "<r>")
                     .value();
  // The component found is the second one. The same `x` value under the exact name `Registry`
  // would be refused as not boolean.
  EXPECT_TRUE(ignored.component);
  EXPECT_TRUE(ignored.entries.empty());

  EXPECT_TRUE(
      validate_stored_registry_entry(kKeepUpToDateKey, "<entry key=\"vcs.log.keep.up.to.date\" value=\"true\" />"));
  // The stored entry is well formed, but its key isn't the one asked for, so it must not be
  // accepted in that key's place.
  EXPECT_EQ(error_of(validate_stored_registry_entry(kIndexGitKey,
                                                    "<entry key=\"vcs.log.keep.up.to.date\" "
                                                    "value=\"true\" />")),
            "stored Lightweight IDE registry entry is invalid");
}

TEST(LightweightIdeProjectRegistry, TheIndexKeyFollowsTheVerifiedBuild) {
  // The number before the first dot isn't enough: `241.18034.62` has a key while `241.15989` has
  // none. An `IC-` prefix is accepted and `IU-` is not, even with the same build number.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string_view>>> cases = {
      {"223.8836.41", kIndexGitKey},        {"IC-223.8836.41", kIndexGitKey}, {"241.18034.62", kIndexEnableKey},
      {"IC-241.18034.62", kIndexEnableKey}, {"IU-223.8836.41", std::nullopt}, {"241.15989", std::nullopt},
      {"233.11799.241", std::nullopt},      {"223..1", std::nullopt},         {std::nullopt, std::nullopt},
  };
  for (const auto& [build, key] : cases) EXPECT_EQ(validated_context_vcs_index_key(build), key) << build.value_or("-");
}

TEST(LightweightIdeProjectRegistry, CombinedDryRunBoundsTheCandidate) {
  velmora::testing::TempDir dir;
  // This build selects the `kIndexGitKey` variant, so the text below carries an index entry to
  // match.
  ProjectOptimizationContext context{dir.path(), dir.path() / "config", "id", "223.8836.41"};
  EXPECT_TRUE(preflight_combined_registry_enable(context, std::nullopt));
  const std::string head =
      "<application><component name=\"Registry\"><entry value=\"false\" "
      "key=\"vcs.log.keep.up.to.date\"/><entry key=\"vcs.log.index.git\" value=\"false\"/>";
  const std::string tail = "</component></application>";
  // The 7 is the length of the comment's opening and closing marks, 4 and 3, which makes the
  // result exactly `size` bytes. A `size` smaller than the fixed parts would wrap around, as the
  // subtraction is unsigned.
  auto padded = [&](std::size_t size) {
    return head + "<!--" + std::string(size - head.size() - tail.size() - 7, 'x') + "-->" + tail;
  };
  // Both entries are already off in whatever form: unchanged, so the size alone decides.
  EXPECT_TRUE(preflight_combined_registry_enable(context, padded(262'144 + 0)));
  // One byte more than the accepted text above: the limit itself is still allowed.
  EXPECT_EQ(error_of(preflight_combined_registry_enable(context, padded(262'145))),
            "combined Lightweight IDE Registry/Memory/VCS candidate exceeds its 262144-byte safety limit");
}

}  // namespace
}  // namespace velmora::lightweight_ide_project
