/*
 * Checks how settings files that hold boolean entries are read, switched to their managed values
 * and put back. The usual path parses XML text into an observation, renders the managed form from
 * that observation and a provenance state, then observes the result and renders the restoration.
 * The state ties the two directions together: it records which containers and entries existed
 * before, and restoration consults it to choose between writing old bytes and removing the file.
 * Error cases compare complete message texts, so rewording a message breaks these tests. Most
 * tests work on strings, and the last one reads files from a temporary project.
 */
#include "lightweight_ide/entry_files.hpp"

#include <gtest/gtest.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

using testing::error_of;

// Parses under the fixed label `f`, which error messages quote in place of a path. A parse failure
// is recorded without aborting the test, and the empty observation returned then looks like an
// absent file, so later failures in the same test may only be consequences of the first.
ObservedEntryFile observe(const std::string& text, const EntryFileShape& shape) {
  auto observed = inspect_boolean_entry_file_xml(text, "f", shape);
  EXPECT_TRUE(observed) << observed.error().text();
  return observed ? *observed : ObservedEntryFile{};
}

// An empty observation stands for a missing file, and the default state records that nothing
// existed before. That is why the whole document is generated here, and why the way back is a
// removal and not an empty file.
TEST(LightweightIdeEntryFiles, AnAbsentRegistryFileIsCreatedAndRemovedAgain) {
  LightweightExtendedProvenance state;
  auto managed = render_enabled_registry(ObservedEntryFile{}, state);
  ASSERT_TRUE(managed) << managed.error().text();
  EXPECT_EQ(*managed,
            "<application>\n  <component name=\"Registry\">\n    <entry key=\"ide.open.project.view.on.startup\" "
            "value=\"false\" />\n  </component>\n</application>\n");
  // The first star unwraps the result and the second the optional text inside it.
  auto observed = observe(**managed, registry_shape());
  // No value means there is nothing to write, so enabling a file that is already managed leaves it
  // alone.
  EXPECT_EQ(render_enabled_registry(observed, state).value(), std::nullopt);
  EXPECT_EQ(render_restored_registry(observed, state).value().kind, SettingsReplacement::Kind::remove);
}

// The component exists but holds just a comment, so the `settings` option and its map have to be
// added around the two entries and taken out again. The comment and the indentation must survive
// both steps.
TEST(LightweightIdeEntryFiles, AdvancedSettingsGainTheirContainersAndLoseThemAgain) {
  const std::string original =
      "<application>\n  <component name=\"AdvancedSettings\">\n    <!-- mine -->\n  </component>\n</application>\n";
  LightweightExtendedProvenance state;
  // The leading flags say that the file and the component existed while the option and the map did
  // not. The two empty originals mark both entries as previously absent.
  state.advanced = {true, true, false, false, {}, StoredMapEntryOriginal{}};
  state.git_incoming_outgoing = StoredCapabilityDisposition::managed;
  auto shape = advanced_shape(state);
  // The keys to look for follow from the state: with the Git entry owned, it joins the README
  // entry and makes two. The same shape has to serve both observations below.
  ASSERT_EQ(shape.keys.size(), 2u);
  auto managed = render_enabled_advanced(observe(original, shape), state).value();
  ASSERT_TRUE(managed);
  EXPECT_EQ(
      *managed,
      "<application>\n  <component name=\"AdvancedSettings\">\n    <!-- mine -->\n    <option name=\"settings\">\n"
      "      <map>\n        <entry key=\"ide.open.readme.md.on.startup\" value=\"false\" />\n        <entry "
      "key=\"git.update.incoming.outgoing.info\" value=\"false\" />\n      </map>\n    </option>\n  "
      "</component>\n</application>\n");
  auto restored = render_restored_advanced(observe(*managed, shape), state).value();
  // The file existed before, so it is written back and not removed, even though it held no
  // entries.
  EXPECT_EQ(restored.kind, SettingsReplacement::Kind::write);
  EXPECT_EQ(restored.bytes, original);
}

// Restoration replays the captured fragment instead of formatting a new one. A value that is
// neither the recorded original nor the managed one counts as drift, and both directions refuse it
// so that a user's edit isn't overwritten.
TEST(LightweightIdeEntryFiles, OriginalsComeBackExactlyAndDriftIsRefused) {
  const std::string original =
      "<application><component name=\"Registry\"><entry   value='true' key=\"ide.open.project.view.on.startup\"/>"
      "</component></application>";
  auto observed = observe(original, registry_shape());
  LightweightExtendedProvenance state;
  // The fragment is the raw source text. The extra spaces, the single quotes and the attribute
  // order of the original are kept, which makes the byte comparison below possible.
  state.registry = {true, true, observed_entry_xml(observed, kProjectViewKey), true};
  auto managed = render_enabled_registry(observed, state).value().value();
  auto restored = render_restored_registry(observe(managed, registry_shape()), state).value();
  EXPECT_EQ(restored.bytes, original);

  LightweightExtendedProvenance absent;
  // File and component existed but the entry did not. The acceptable forms are therefore no entry
  // or `false`, and the `true` below matches neither.
  absent.registry = {true, true, std::nullopt, std::nullopt};
  const std::string user_true =
      "<application><component name=\"Registry\"><entry key=\"ide.open.project.view.on.startup\" value=\"true\" />"
      "</component></application>";
  EXPECT_EQ(error_of(render_enabled_registry(observe(user_true, registry_shape()), absent)),
            "Lightweight IDE found drift in the Project-view startup Registry setting");
  EXPECT_EQ(error_of(render_restored_registry(observe(user_true, registry_shape()), absent)),
            "Lightweight IDE found drift in the Project-view startup Registry setting");
  // An empty observation contradicts a state that says the file existed, so it is reported as a
  // disappearance and not as drift.
  EXPECT_EQ(error_of(render_restored_registry(ObservedEntryFile{}, absent)),
            "Lightweight IDE owned ide.general.xml disappeared");

  // A captured value and its fragment have to come as a pair and agree. A value without a fragment
  // fails, and so does a fragment with the right key and value plus an attribute beyond those two.
  EXPECT_TRUE(validate_stored_entry_fragment(kReadmeKey, true,
                                             R"(<entry key="ide.open.readme.md.on.startup" value="true" />)"));
  EXPECT_EQ(error_of(validate_stored_entry_fragment(kReadmeKey, true, std::nullopt)),
            "stored entry fragment is inconsistent");
  EXPECT_EQ(error_of(validate_stored_entry_fragment(
                kReadmeKey, true, R"(<entry key="ide.open.readme.md.on.startup" value="true" extra="1" />)")),
            "stored entry fragment does not match its captured value");
}

// The first case also nests its second component, yet the duplicate is what gets reported. Boolean
// values are case-sensitive, so `False` is refused, and a repeated entry is refused even when both
// copies agree.
TEST(LightweightIdeEntryFiles, MalformedEntryFilesAreRefused) {
  const auto shape = registry_shape();
  const std::string entry_false = "<entry key=\"ide.open.project.view.on.startup\" value=\"False\" />";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<application><component name=\"Registry\" /><x><component name=\"Registry\" /></x></application>",
       "Lightweight IDE settings `f` contain multiple `Registry` components"},
      {"<application><x><component name=\"Registry\" /></x></application>",
       "Lightweight IDE settings `f` nest `Registry` unexpectedly"},
      {"<application><component name=\"Registry\">" + entry_false + "</component></application>",
       "Lightweight IDE editor setting `ide.open.project.view.on.startup` in `f` must use boolean value `true` or "
       "`false`"},
      {"<application><component name=\"Registry\"><entry key=\"ide.open.project.view.on.startup\" value=\"true\" />"
       "<entry key=\"ide.open.project.view.on.startup\" value=\"true\" /></component></application>",
       "Lightweight IDE settings `f` contain duplicate entry `ide.open.project.view.on.startup`"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(inspect_boolean_entry_file_xml(text, "f", shape)), error);
  // Values are checked just for the keys in the shape, so the foreign entry with value `0` does no
  // harm.
  EXPECT_TRUE(inspect_boolean_entry_file_xml(
      "<application><component name=\"Registry\"><entry key=\"other\" value=\"0\" /></component></application>", "f",
      shape));
}

// Sticky lines are managed by holding on to the value the user had, here `true`, while the other
// two options were absent and are added. Restoring drops the additions and gives back the original
// bytes.
TEST(LightweightIdeEntryFiles, ExtendedEditorKeepsStickyLinesAtTheUsersValue) {
  const std::string original =
      "<application>\n  <component name=\"EditorSettings\">\n    <option name=\"SHOW_STICKY_LINES\" value=\"true\" />\n"
      "  </component>\n</application>\n";
  auto observed = inspect_editor_settings_xml(original, "e").value();
  LightweightExtendedProvenance state;
  state.editor = {true,
                  true,
                  {true, std::nullopt, std::nullopt, false},
                  {true, std::nullopt, std::nullopt, false},
                  StoredBooleanOriginal{true, true, observed_option_xml(observed, kStickyLines), true}};
  // The disposition has to agree with the sticky-lines original stored above; a managed
  // disposition without an original is an inconsistent state.
  state.sticky_lines = StoredCapabilityDisposition::managed;
  auto managed = render_enabled_extended_editor(observed, state).value().value();
  auto managed_observed = inspect_editor_settings_xml(managed, "e").value();
  EXPECT_TRUE(extended_editor_is_managed(managed_observed, state));
  EXPECT_EQ(observed_option_xml(managed_observed, kStickyLines),
            "<option name=\"SHOW_STICKY_LINES\" value=\"true\" />");
  EXPECT_EQ(render_enabled_extended_editor(managed_observed, state).value(), std::nullopt);
  auto restored = render_restored_extended_editor(managed_observed, state).value();
  EXPECT_EQ(restored.bytes, original);
}

TEST(LightweightIdeEntryFiles, TheProfilesEntryFilesAreReadBounded) {
  velmora::testing::TempDir dir;
  auto context = resolve_context(testing::make_project(dir.path())).value();
  // A missing file is a successful read without text, not an error.
  EXPECT_FALSE(read_registry_optimization_settings(context).value().text);
  velmora::testing::write_file_creating_parents(
      context.advanced_settings_path,
      "<application><component name=\"AdvancedSettings\"><option name=\"settings\"><map>"
      "<entry key=\"git.update.incoming.outgoing.info\" value=\"true\" /></map></option></component></application>");
  auto advanced = read_advanced_optimization_settings(context).value();
  EXPECT_TRUE(advanced.entries.at(std::string(kGitIncomingOutgoingKey)).value);
  // The byte 0xff cannot occur in UTF-8, so the read fails before the XML matters, and the message
  // names the full path.
  velmora::testing::write_file_creating_parents(context.ide_general_path, "<application>\xff</application>");
  EXPECT_EQ(error_of(read_registry_optimization_settings(context)),
            "Lightweight IDE ide.general.xml `" + context.ide_general_path.native() + "` is not UTF-8");
}

}  // namespace
}  // namespace velmora::lightweight_ide
