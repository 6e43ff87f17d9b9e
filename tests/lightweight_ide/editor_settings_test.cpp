/*
 * Checks the text-level handling of editor.xml: settings are parsed into a snapshot, rendered with
 * the managed values, and rendered back to what they were. A snapshot taken before managing
 * supplies the stored original; a snapshot of the managed text together with that original drives
 * the restore. The remaining tests cover documents that are refused, the consistency of stored
 * originals, and the removal of containers that managing had added. Everything works on strings,
 * so the file names passed in serve only as labels in messages.
 */
#include "lightweight_ide/editor_settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"

namespace velmora::lightweight_ide {
namespace {

using testing::error_of;

// A failed inspection is recorded as a test failure and an empty snapshot is returned, so callers
// never dereference an error. That empty snapshot is also what stands for a missing file.
ObservedEditorSettings observe(const std::string& text) {
  auto observed = inspect_editor_settings_xml(text, "editor.xml");
  EXPECT_TRUE(observed) << observed.error().text();
  return observed ? *observed : ObservedEditorSettings{};
}

// Fills in just what the render functions need here and leaves the other fields, such as the
// expected hashes, at their defaults. It must be given the snapshot from before managing, because
// the original to restore is captured from it.
LightweightEditorProvenance state_for(const ObservedEditorSettings& observed) {
  LightweightEditorProvenance state;
  state.phase = LightweightIdeTransactionPhase::applied;
  state.transaction_id = std::string(32, 'a');
  state.original = capture_editor_original(observed);
  return state;
}

// Managing keeps every byte the mode does not own, and restoring gives the original back.
TEST(LightweightIdeEditorSettings, ManagedAndRestoredRendersKeepTheLayout) {
  // The sample mixes what must change with what must survive: `codeVisionEnabled` resembles the
  // managed `enabled` option but is not it, its spacing is irregular, and `other` is a provider
  // the mode does not own. There is no `InlayHintsSettings` component, so managing has to add one
  // and restoring has to take it out again.
  const std::string user =
      "<application>\n"
      "  <component name=\"CodeVisionSettings\">\n"
      "    <!-- kept -->\n"
      "    <option name=\"codeVisionEnabled\"   value=\"true\"/>\n"
      "  </component>\n"
      "  <component name=\"CodeInsightSettings\">\n"
      "    <option name=\"AUTO_POPUP_JAVADOC_INFO\" value=\"true\" />\n"
      "  </component>\n"
      "  <component name=\"DeclarativeInlayHintsSettings\">\n"
      "    <option name=\"providerIdToEnabled\">\n"
      "      <map>\n"
      "        <entry key=\"java.method.chains\" value=\"true\" />\n"
      "        <entry key=\"other\" value=\"true\" />\n"
      "      </map>\n"
      "    </option>\n"
      "  </component>\n"
      "</application>\n";
  for (const std::optional<std::string>& original : {std::optional<std::string>(user), std::optional<std::string>()}) {
    SCOPED_TRACE(original ? "user file" : "no file");
    ObservedEditorSettings before = original ? observe(*original) : ObservedEditorSettings{};
    auto managed = render_enabled_editor_settings(before);
    ASSERT_TRUE(managed) << managed.error().text();
    auto after = observe(*managed);
    EXPECT_EQ(after.code_vision.value, false);
    EXPECT_EQ(after.inlay_hints.value, false);
    EXPECT_EQ(after.documentation_popup.value, false);
    // `at` throws for an absent key, so this also proves that an entry exists for each managed
    // provider, including those the user file lacks.
    for (auto provider : kManagedProviderIds) EXPECT_FALSE(after.declarative.providers.at(std::string(provider)).value);
    if (original) {
      // The new option goes in as the last child of the existing component, indented like its
      // siblings, and the comment and the irregular spacing before it stay untouched.
      EXPECT_NE(managed->find("    <!-- kept -->\n    <option name=\"codeVisionEnabled\"   value=\"true\"/>\n    "
                              "<option name=\"enabled\" value=\"false\" />\n  </component>"),
                std::string::npos)
          << *managed;
      EXPECT_NE(managed->find("<entry key=\"other\" value=\"true\" />"), std::string::npos);
    } else {
      EXPECT_TRUE(
          managed->starts_with("<application>\n  <component name=\"CodeVisionSettings\">\n    <option name=\"enabled\" "
                               "value=\"false\" />\n  </component>\n"))
          << *managed;
    }
    auto state = state_for(before);
    // The transient form carries the transaction id in a comment placed as the last child of the
    // root, which ties the file to its state.
    auto transient = render_transient_editor_settings(after, state.transaction_id);
    ASSERT_TRUE(transient) << transient.error().text();
    EXPECT_NE(transient->find("  <!-- velmora:lightweight-ide-editor:" + state.transaction_id + " -->\n</application>"),
              std::string::npos);
    auto restored = render_restored_editor_settings(after, state);
    ASSERT_TRUE(restored) << restored.error().text();
    if (original) {
      EXPECT_EQ(restored->kind, SettingsReplacement::Kind::write);
      // The comparison is byte for byte, so whitespace left behind by an added element would fail
      // here.
      EXPECT_EQ(restored->bytes, *original);
      // Restoring text that is already the original asks for no write, so the step can be
      // repeated.
      EXPECT_EQ(render_restored_editor_settings(before, state).value().kind, SettingsReplacement::Kind::keep);
    } else {
      // There was no file before, so undoing means deleting it; an empty document would not be the
      // original.
      EXPECT_EQ(restored->kind, SettingsReplacement::Kind::remove);
    }
  }
}

TEST(LightweightIdeEditorSettings, ChangesTheModeDidNotMakeStopTheRestore) {
  auto before = observe("<application />\n");
  auto state = state_for(before);
  auto managed = render_enabled_editor_settings(before).value();
  // The document had no entry for this provider, so its original is "absent" and its managed value
  // is `false`. A value of `true` is neither, so it must come from someone else, and restoring
  // would destroy that choice.
  auto user_flip = managed;
  user_flip.replace(user_flip.find("<entry key=\"java.implicit.types\" value=\"false\" />"), 50,
                    "<entry key=\"java.implicit.types\" value=\"true\"  />");
  EXPECT_EQ(error_of(render_restored_editor_settings(observe(user_flip), state)),
            "Lightweight IDE found an ambiguous managed-setting change in `<restoring editor.xml>`; no editor setting "
            "was overwritten");
  // The same rule for a single leaf: the option was absent originally, so `true` fits neither
  // form. At this level the error names the exact option.
  EXPECT_EQ(error_of(restore_boolean_editor_leaf("<application><component name=\"CodeVisionSettings\"><option "
                                                 "name=\"enabled\" value=\"true\" /></component></application>",
                                                 kCodeVision, state.original.code_vision)),
            "Lightweight IDE found an ambiguous change to `CodeVisionSettings.enabled` while restoring editor.xml");
}

TEST(LightweightIdeEditorSettings, MalformedEditorSettingsAreRefused) {
  // This marker is well formed, so the cases using it fail for its position or its number alone.
  const std::string marker = "<!-- velmora:lightweight-ide-editor:" + std::string(32, 'a') + " -->";
  // Each document breaks one rule. Managed components must be unique direct children of the root,
  // and managed options direct children of their component. Booleans are case-sensitive, so `TRUE`
  // is refused. Provider entries may not repeat even when their values agree. A marker must sit
  // directly in the root, at most once, and an id of 31 characters is one short of the valid 32.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<application><component name=\"CodeVisionSettings\"/><component name=\"CodeVisionSettings\"/></application>",
       "Lightweight IDE editor settings `editor.xml` contain multiple `CodeVisionSettings` components"},
      {"<application><x><component name=\"InlayHintsSettings\"/></x></application>",
       "Lightweight IDE editor settings `editor.xml` contain a nested `InlayHintsSettings` component"},
      {"<application><component name=\"CodeVisionSettings\"><x><option name=\"enabled\" "
       "value=\"false\"/></x></component></application>",
       "Lightweight IDE editor settings `editor.xml` nest managed option `CodeVisionSettings.enabled`"},
      {"<application><component name=\"CodeVisionSettings\"><option name=\"enabled\" "
       "value=\"TRUE\"/></component></application>",
       "Lightweight IDE editor setting `enabled` in `editor.xml` must use boolean value `true` or `false`"},
      {"<application><component name=\"DeclarativeInlayHintsSettings\"><option "
       "name=\"providerIdToEnabled\"><map><entry key=\"k\" value=\"yes\"/></map></option></component></application>",
       "Lightweight IDE editor setting `k` in `editor.xml` must use boolean value `true` or `false`"},
      {"<application><component name=\"DeclarativeInlayHintsSettings\"><option "
       "name=\"providerIdToEnabled\"><map><entry key=\"k\" value=\"true\"/><entry key=\"k\" "
       "value=\"true\"/></map></option></component></application>",
       "Lightweight IDE editor settings `editor.xml` contain duplicate provider entry `k`"},
      {marker + "<application />",
       "Lightweight IDE editor settings `editor.xml` place a transaction marker outside the application root"},
      {"<application><component name=\"X\">" + marker + "</component></application>",
       "Lightweight IDE editor settings `editor.xml` place a transaction marker outside the application root"},
      {"<application>" + marker + marker + "</application>",
       "Lightweight IDE editor settings `editor.xml` contain multiple transaction markers"},
      {"<application><!-- velmora:lightweight-ide-editor:" + std::string(31, 'a') + " --></application>",
       "Lightweight IDE editor settings `editor.xml` contain an invalid transaction marker"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(inspect_editor_settings_xml(text, "editor.xml")), error) << text;
}

TEST(LightweightIdeEditorSettings, StoredOriginalsAndCapturedRanges) {
  EXPECT_TRUE(validate_exact_boolean_leaf_fragment(R"(<option name="enabled" value="true" />)", "option", "name",
                                                   "enabled", true));
  // A stored fragment must be the bare leaf with the expected value and nothing else. The rejected
  // ones have, in order, the wrong value, a leading blank, an extra attribute, a namespace prefix,
  // a child element, and no XML at all.
  for (std::string bad :
       {R"(<option name="enabled" value="false" />)", R"( <option name="enabled" value="true" />)",
        R"(<option name="enabled" value="true" x="1" />)", R"(<p:option name="enabled" value="true" />)",
        R"(<option name="enabled" value="true"><x/></option>)", "not xml"}) {
    EXPECT_EQ(error_of(validate_exact_boolean_leaf_fragment(bad, "option", "name", "enabled", true)),
              "invalid stored boolean leaf fragment")
        << bad;
  }
  StoredBooleanOriginal original{true, false, std::string(R"(<option name="enabled" value="false" />)"), true};
  EXPECT_TRUE(validate_stored_boolean_original("s", "enabled", original));
  // An option cannot have existed inside a component that did not, so clearing this flag while the
  // fragment remains makes the record contradict itself.
  original.component_existed = false;
  EXPECT_EQ(error_of(validate_stored_boolean_original("s", "enabled", original)),
            "Lightweight IDE editor state `s` is internally inconsistent; refusing an ambiguous restore");
  EXPECT_EQ(error_of(captured_editor_xml(std::nullopt, SourceRange{0, 1})),
            "Lightweight IDE editor XML range exists without a settings file");
  // The two bytes encode a single character in UTF-8. The range 1 to 2 is within the string but
  // starts in the middle of that character, so it is refused.
  EXPECT_EQ(error_of(captured_editor_xml(std::string("\xc3\xa9"), SourceRange{1, 2})),
            "Lightweight IDE editor XML range is internally inconsistent");
  // Ranges are half-open: 1 to 2 covers just the second byte.
  EXPECT_EQ(captured_editor_xml(std::string("abc"), SourceRange{1, 2}).value(), "b");
}

TEST(LightweightIdeEditorSettings, CreatedDeclarativeContainersAreCleanedLevelByLevel) {
  // Three nested containers with nothing in them, the state left once the managed entries are
  // gone.
  const std::string created =
      "<application>\n  <component name=\"DeclarativeInlayHintsSettings\">\n    <option "
      "name=\"providerIdToEnabled\">\n      <map />\n    </option>\n  </component>\n</application>\n";
  // The flags tell, from the outside in, whether the component, the option and the map existed
  // beforehand. A container that did is kept even when empty.
  EXPECT_EQ(cleanup_created_declarative_containers(created, {true, true, true, {}}).value(), created);
  // Only the map was added by managing, so its whole line goes, indentation included, and the now
  // empty option stays.
  EXPECT_EQ(cleanup_created_declarative_containers(created, {true, true, false, {}}).value(),
            "<application>\n  <component name=\"DeclarativeInlayHintsSettings\">\n    <option "
            "name=\"providerIdToEnabled\">\n    </option>\n  </component>\n</application>\n");
  // With all three added, removing the map empties the option and removing that empties the
  // component, so only the root is left.
  EXPECT_EQ(cleanup_created_declarative_containers(created, {false, false, false, {}}).value(),
            "<application>\n</application>\n");
  auto with_entry = created;
  with_entry.replace(with_entry.find("<map />"), 7, "<map><entry key=\"k\" value=\"true\" /></map>");
  // One remaining entry keeps the map, and through it both outer containers, even though none of
  // them existed before.
  EXPECT_EQ(cleanup_created_declarative_containers(with_entry, {false, false, false, {}}).value(), with_entry);
}

}  // namespace
}  // namespace velmora::lightweight_ide
