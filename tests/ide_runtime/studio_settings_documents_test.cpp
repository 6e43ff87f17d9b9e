/*
 * Checks the two renderers that turn the text of an existing Studio settings file into its new
 * text: one for the PropertyService component of other.xml, one for the Logs.Categories component
 * of log-categories.xml. Both components hold JSON in a CDATA section. Results are compared as
 * whole strings, so key order, indentation and the untouched surroundings are part of what is
 * fixed here. Two helpers unwrap successful results, while the refusals call the renderers
 * directly and compare the error text.
 */
#include "ide_runtime/studio_settings_documents.hpp"

#include <gtest/gtest.h>

namespace velmora::ide_runtime {
namespace {

// The refusal messages quote these two paths word for word, so a change here needs the same change
// in the expected texts.
const std::filesystem::path kOther = "/p/.idea/settings/config/options/other.xml";
const std::filesystem::path kCategories = "/p/.idea/settings/config/options/log-categories.xml";

// A power_save of nullopt leaves that setting alone, while true and false both ask for a change.
// On a failed render the test is marked as failed and an empty string returned, so the caller's
// comparison still runs.
std::string other(std::string_view existing, std::optional<bool> power_save, std::vector<std::string> requested = {}) {
  auto rendered = render_studio_legacy_debug_log_settings_other_xml(existing, power_save, requested, kOther);
  // The streamed operand is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(rendered) << rendered.error().text();
  return rendered ? *rendered : std::string();
}

std::string categories(std::string_view existing, std::vector<std::string> requested = {}) {
  auto rendered = render_studio_debug_log_categories_xml(existing, requested, kCategories);
  EXPECT_TRUE(rendered) << rendered.error().text();
  return rendered ? *rendered : std::string();
}

// Uses the same layout the renderer gives a new file, so one helper can build both inputs and
// expected outputs. The payload must not contain the CDATA terminator.
std::string property_service(std::string_view payload) {
  return "<application>\n  <component name=\"PropertyService\"><![CDATA[" + std::string(payload) +
         "]]></component>\n</application>\n";
}

TEST(StudioSettingsRender, NothingToChangeGivesTheInputBack) {
  // Empty, blank and component-free texts come back byte for byte: without something to store, no
  // skeleton is added.
  for (const char* existing : {"", "  \n", "<application>\n</application>\n"}) {
    EXPECT_EQ(other(existing, std::nullopt), existing);
    EXPECT_EQ(categories(existing), existing);
  }
}

TEST(StudioSettingsRender, PowerSaveOnAMissingFile) {
  // Empty text stands for the missing file. Once power_save has a value, even false, the full
  // skeleton is written, but just true is stored as a key; false is expressed by the key being
  // absent.
  EXPECT_EQ(other("", true), property_service("{\n  \"keyToString\": {\n    \"power.save.mode\": \"true\"\n  },\n"
                                              "  \"keyToStringList\": {}\n}"));
  EXPECT_EQ(other("", false), property_service("{\n  \"keyToString\": {},\n  \"keyToStringList\": {}\n}"));
}

TEST(StudioSettingsRender, LegacyKeysMigrateByLevel) {
  // The old debug list mixes levels: B carries a trace suffix, and D is listed a second time under
  // the ALL key. In the result A and C stay as debug, A without its hash, B moves to a trace key
  // added at the end, and D remains under ALL alone because the more verbose level wins. The
  // unknown member keeps its place, and the missing keyToStringList is appended empty.
  const std::string existing = property_service(
      R"({"keyToString":{"log.debug.categories":"#com.example.A\ncom.example.B:trace;com.example.C\ncom.example.D",)"
      R"("log.all.categories":"com.example.D","other":"kept"},"unknown":1})");
  EXPECT_EQ(
      other(existing, std::nullopt),
      property_service("{\n  \"keyToString\": {\n    \"log.debug.categories\": \"com.example.A\\ncom.example.C\",\n"
                       "    \"log.all.categories\": \"com.example.D\",\n    \"other\": \"kept\",\n"
                       "    \"log.trace.categories\": \"com.example.B\"\n  },\n  \"unknown\": 1,\n"
                       "  \"keyToStringList\": {}\n}"));
}

TEST(StudioSettingsRender, RemovingAKeyMovesTheLastIntoItsPlace) {
  const std::string existing =
      property_service(R"({"keyToString":{"power.save.mode":"true","a":"1","b":"2"},"keyToStringList":{}})");
  // The last key, b, fills the slot that power.save.mode leaves, so the order becomes b, a. An
  // erase that shifts the later keys down would give a, b and fail here.
  EXPECT_EQ(other(existing, false), property_service("{\n  \"keyToString\": {\n    \"b\": \"2\",\n    \"a\": \"1\"\n"
                                                     "  },\n  \"keyToStringList\": {}\n}"));
}

TEST(StudioSettingsRender, LogCategoriesRetireDefaultsAndKeepTheRest) {
  const std::string existing =
      "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":["
      "{\"category\":\"com.intellij.compiler.server.BuildManager\",\"level\":\"DEBUG\"},"
      "{\"category\":\"com.example.Mine\",\"level\":\"trace\"},"
      "{\"category\":\"#com.example.Hashed:all\"}],\"other\":true}]]>\n  </component>\n  <tail/>\n</application>\n";
  // BuildManager at DEBUG is dropped as a retired default, Mine gets its level in upper case, and
  // Hashed takes ALL from the suffix in its name. The rewritten list is sorted by name. Other JSON
  // members and the tail element survive, but the whitespace between the CDATA section and its
  // closing component tag does not.
  EXPECT_EQ(categories(existing),
            "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":["
            "{\"category\":\"com.example.Hashed\",\"level\":\"ALL\"},{\"category\":\"com.example.Mine\",\"level\":"
            "\"TRACE\"}],\"other\":true}]]></component>\n  <tail/>\n</application>\n");
  // Lower-case levels stay as written when nothing else changes.
  const std::string kept =
      "<application><component name=\"Logs.Categories\"><![CDATA[{\"categories\":["
      "{\"category\":\"x\",\"level\":\"trace\"}]}]]></component></application>";
  EXPECT_EQ(categories(kept), kept);
  // GosuBuilder without a level counts as a retired default. That empties the list, so the
  // categories key itself goes and the component stays with its other member.
  EXPECT_EQ(categories("<application><component name=\"Logs.Categories\"><![CDATA[{\"categories\":["
                       "{\"category\":\"GosuBuilder\"}],\"k\":1}]]></component></application>"),
            "<application><component name=\"Logs.Categories\"><![CDATA[{\"k\":1}]]></component></application>");
}

TEST(StudioSettingsRender, Refusals) {
  struct Case {
    std::string existing;
    std::vector<std::string> requested;
    // Selects the renderer: true for other.xml, false for log-categories.xml.
    bool other_xml;
    const char* message;
  };
  // A level outside the known three stops the whole migration instead of losing one entry. A
  // second PropertyService counts even when nested deeper. The self-closed root has no closing tag
  // to insert the requested category before. A wrong root is refused although no change was asked
  // for. A category holding the CDATA terminator would end the section early, and a list that is
  // not a string cannot be split.
  const std::vector<Case> cases = {
      {"<application><component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":\"x\",\"level\":"
       "\"INFO\"}]}]]></component></application>",
       {},
       false,
       "unsupported Studio Logs.Categories level in `/p/.idea/settings/config/options/log-categories.xml`; preserving "
       "the settings without migration"},
      {"<application><component name=\"PropertyService\"/><x><component name=\"PropertyService\"/></x></application>",
       {},
       true,
       "Studio settings file `/p/.idea/settings/config/options/other.xml` contains multiple PropertyService "
       "components"},
      {"<application/>",
       {"a.b"},
       false,
       "Studio log categories file `/p/.idea/settings/config/options/log-categories.xml` does not contain a closing "
       "</application> tag"},
      {"<project/>",
       {},
       true,
       "Studio settings file `/p/.idea/settings/config/options/other.xml` must have an <application> root"},
      {"", {"x]]>y"}, false, "Studio Logs.Categories JSON cannot be represented safely as CDATA"},
      {property_service(R"({"keyToString":{"log.debug.categories":1}})"),
       {},
       true,
       "Studio PropertyService `log.debug.categories` in `/p/.idea/settings/config/options/other.xml` must be a "
       "string"},
  };
  for (const auto& c : cases) {
    const auto rendered =
        c.other_xml ? render_studio_legacy_debug_log_settings_other_xml(c.existing, std::nullopt, c.requested, kOther)
                    : render_studio_debug_log_categories_xml(c.existing, c.requested, kCategories);
    // Has to be an ASSERT: the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(rendered) << c.existing;
    EXPECT_EQ(rendered.error().text(), c.message);
  }
}

}  // namespace
}  // namespace velmora::ide_runtime
