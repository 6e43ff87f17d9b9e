/*
 * Checks how one managed entry enters and leaves the IDE's registry settings. XML text is
 * inspected into an ObservedRegistrySettings, rendered with the entry in place, then rendered back
 * with the help of a BuildAcceleratorOriginalState that describes the document before the change.
 * These steps work on strings, so results are compared byte for byte; the last test alone goes to
 * disk, through read_observed_settings and replace_settings. A restore that yields no document
 * means the file is to be deleted. The remaining tests pin the refusals for ambiguous XML, what
 * counts as an empty element, and the size bound.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_accelerator/preload_entry.hpp"
#include "lightweight_ide/profile_xml.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;

// A std::string copy, so the expected documents below can be joined with + between literals.
const std::string kManaged(kManagedEntry);

// Parses text that the caller expects to be accepted. The error text is evaluated only when the
// expectation fails, so error() is not called on a success. After a failure the empty settings let
// the test run on to its own comparisons.
ObservedRegistrySettings observe(const std::string& text) {
  auto observed = inspect_registry_xml(text, "ide.general.xml");
  EXPECT_TRUE(observed) << observed.error().text();
  return observed ? *observed : ObservedRegistrySettings{};
}

// Inspects and renders in one step. A failed render gives an empty string, which then also shows
// up as a mismatch against the expected document.
std::string managed_of(const std::string& text) {
  auto rendered = render_managed_settings(observe(text));
  EXPECT_TRUE(rendered) << rendered.error().text();
  return rendered ? *rendered : std::string();
}

// Each layout gains the managed entry with every other byte kept, and the user's original comes
// back byte for byte.
TEST(CompilerPreloadEntry, ManagedAndRestoredRendersKeepTheLayout) {
  // `managed` serves twice: it is the expected render of `before`, and it is the input of the
  // restore.
  struct Case {
    const char* name;
    std::string before;
    std::string managed;
  };
  // The cases differ in what the renderer must copy from its surroundings. With a Registry
  // indented by two, the entry goes to four spaces and the closing tag back to two. The last case
  // has CRLF line ends, tabs, no final newline and `value` ahead of `key`; the entry takes exactly
  // the old element's place, so none of that changes around it.
  const std::vector<Case> cases = {
      {"no Registry, closing tag on its own line",
       "<application>\n  <component name=\"Other\" />\n</application>\n",
       "<application>\n  <component name=\"Other\" />\n  <component name=\"Registry\">\n    " + kManaged +
           "\n  </component>\n</application>\n"},
      {"self-closing Registry indented by two",
       "<application>\n  <component name=\"Registry\" />\n</application>\n",
       "<application>\n  <component name=\"Registry\">\n    " + kManaged + "\n  </component>\n</application>\n"},
      {"closing tag sharing its line",
       "<application>\n  <component name=\"Registry\"><entry key=\"a\" value=\"1\" /></component>\n</application>\n",
       "<application>\n  <component name=\"Registry\"><entry key=\"a\" value=\"1\" />\n    " + kManaged +
           "\n  </component>\n</application>\n"},
      {"user entry replaced in place",
       "<application>\r\n\t<component name=\"Registry\">\r\n\t\t<entry value=\"true\" key=\"compiler.process.preload\"/>"
       "\r\n\t</component>\r\n</application>",
       "<application>\r\n\t<component name=\"Registry\">\r\n\t\t" + kManaged + "\r\n\t</component>\r\n</application>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Observed from the untouched text, because the user's own entry can no longer be read once
    // the managed one has replaced it.
    const ObservedRegistrySettings before = observe(c.before);
    EXPECT_EQ(managed_of(c.before), c.managed);
    // Carries what the managed document cannot tell: whether a Registry was there, and the user's
    // entry as written along with its value.
    BuildAcceleratorOriginalState original{true, before.registry_range.has_value(), before.entry_text, before.value};
    // Starts from the literal, not from the rendered text, so a wrong render above does not
    // disturb the restore check.
    auto restored = render_restored_settings(observe(c.managed), original);
    ASSERT_TRUE(restored) << restored.error().text();
    // A Registry that existed stays, even emptied; one that did not is removed again. Only the
    // entry's own line goes, so a closing tag the insertion moved stays on its line.
    const std::string name = c.name;
    // These names must match the table. A renamed case would fall through to the byte-for-byte
    // branch and fail there, since its restored layout differs from `before`.
    if (name == "self-closing Registry indented by two") {
      // The placeholder turns a missing document into a readable mismatch.
      EXPECT_EQ(restored->value_or("<removed>"),
                "<application>\n  <component name=\"Registry\">\n  </component>\n</application>\n");
    } else if (name == "closing tag sharing its line") {
      EXPECT_EQ(restored->value_or("<removed>"),
                "<application>\n  <component name=\"Registry\"><entry key=\"a\" value=\"1\" />\n  </component>\n"
                "</application>\n");
    } else {
      EXPECT_EQ(restored->value_or("<removed>"), c.before);
    }
  }
}

TEST(CompilerPreloadEntry, AMissingFileBecomesTheFiveLineDocumentAndIsRemovedAgain) {
  // Default settings stand for a file that does not exist, the same state that
  // read_observed_settings reports for a missing file below.
  const std::string created = *render_managed_settings(ObservedRegistrySettings{});
  EXPECT_EQ(created, "<application>\n  <component name=\"Registry\">\n    " + kManaged +
                         "\n  </component>\n</application>\n");
  auto restored = render_restored_settings(observe(created), BuildAcceleratorOriginalState{});
  ASSERT_TRUE(restored) << restored.error().text();
  // An empty optional asks for deletion; replace_settings takes std::nullopt as its new text in
  // that sense.
  EXPECT_FALSE(restored->has_value());
}

TEST(CompilerPreloadEntry, RemovalTakesTheLineOnlyWhenTheEntryIsAloneOnIt) {
  const std::string alone = "<a>\n  <b/>\n  <c/>\n</a>\n";
  // The end offset is exclusive. Two spaces, the four bytes of the element and the newline go,
  // seven bytes in all, so no blank line is left.
  EXPECT_EQ(remove_element_preserving_layout(alone, alone.find("<b/>"), alone.find("<b/>") + 4), "<a>\n  <c/>\n</a>\n");
  const std::string shared = "<a>\n  <b/><c/>\n</a>\n";
  // Here only the four bytes of the element go, and `<c/>` keeps the indentation they shared.
  EXPECT_EQ(remove_element_preserving_layout(shared, shared.find("<b/>"), shared.find("<b/>") + 4),
            "<a>\n  <c/>\n</a>\n");
  const std::string no_newline = "<a><b/></a>";
  // `<b/>` covers offsets 3 to 6, so the range is 3 to 7. With no line break around it, nothing
  // else may be taken.
  EXPECT_EQ(remove_element_preserving_layout(no_newline, 3, 7), "<a></a>");
}

TEST(CompilerPreloadEntry, AmbiguousShapesAreRefusedWithTheirMessages) {
  // The text is passed in directly, so the path need not exist; it appears in the messages.
  const auto refusal = [](const std::string& text) {
    auto observed = inspect_registry_xml(text, "/p/ide.general.xml");
    return observed ? std::string("accepted") : observed.error().text();
  };
  const std::string prefix = "Build Accelerator settings `/p/ide.general.xml` ";
  const std::string entry_true = R"(<entry key="compiler.process.preload" value="true"/>)";
  EXPECT_EQ(refusal("<project/>"), prefix + "must have an <application> root");
  EXPECT_EQ(refusal(R"(<application><component name="Registry"/><component name="Registry"/></application>)"),
            prefix + "contain multiple Registry components");
  EXPECT_EQ(refusal(R"(<application><x><component name="Registry"/></x></application>)"),
            prefix + "nest the Registry component unexpectedly");
  EXPECT_EQ(refusal(R"(<application><component name="Registry">)" + entry_true + entry_true + "</component></application>"),
            prefix + "contain duplicate `compiler.process.preload` entries");
  EXPECT_EQ(refusal(R"(<application><component name="Registry"><x>)" + entry_true + "</x></component></application>"),
            prefix + "nest the `compiler.process.preload` entry unexpectedly");
  // The two values are a wrongly capitalised boolean and no value attribute at all.
  for (const char* value : {R"(value="False")", ""}) {
    EXPECT_EQ(refusal(std::string(R"(<application><component name="Registry"><entry key="compiler.process.preload" )") +
                      value + "/></component></application>"),
              prefix + "must give `compiler.process.preload` one explicit boolean value");
  }
  EXPECT_EQ(refusal(R"(<application><component name="Registry"><entry key="compiler.process.preload" value="true">)"
                    "<!-- x --></entry></component></application>"),
            prefix + "must keep `compiler.process.preload` as an empty leaf entry");
  // Whitespace with a newline inside the entry is still an empty leaf, unlike the comment just
  // above.
  EXPECT_EQ(refusal(R"(<application><component name="Registry"><entry key="compiler.process.preload" value="true">)"
                    " \n </entry></component></application>"),
            "accepted");
  // Outside the Registry the key is not looked at.
  const ObservedRegistrySettings outside = observe(R"(<application>)" + entry_true + "</application>");
  EXPECT_FALSE(outside.entry_range);
  // Only the start is compared, because details of the parse failure may follow it.
  EXPECT_EQ(refusal("<!DOCTYPE application><application/>").rfind("failed to parse Build Accelerator settings", 0), 0u);
}

TEST(CompilerPreloadEntry, SemanticEmptinessAllowsOnlyWhitespaceText) {
  // Needs well-formed input, since the parse result is used unchecked.
  const auto empty = [](const std::string& text) {
    auto document = xml_metadata::parse(text);
    return lightweight_ide::node_is_semantically_empty(document->root_element());
  };
  EXPECT_TRUE(empty("<a/>"));
  EXPECT_TRUE(empty("<a> \t\r\n</a>"));
  EXPECT_FALSE(empty("<a>x</a>"));
  EXPECT_FALSE(empty("<a><b/></a>"));
  EXPECT_FALSE(empty("<a><!--c--></a>"));
  EXPECT_FALSE(empty("<a><?p d?></a>"));
}

// The settings bound, not the metadata parser's work and depth bounds, limits what is read.
TEST(CompilerPreloadEntry, ASettingsFileOfTheFullBoundIsNeverRefusedForItsShape) {
  std::string deep = "<application><component name=\"Registry\">";
  std::string tail = "</component></application>";
  // Each round adds 7 bytes to the initial 66. The loop stops after 17133 nested elements, at
  // 119997 bytes.
  while (deep.size() + tail.size() + 8 < 120000) {
    deep += "<x>";
    tail = "</x>" + tail;
  }
  std::string text = deep + tail;
  // Fills up with character data just before the closing root tag, leaving the text two bytes
  // short of the bound.
  text.insert(text.size() - std::string("</application>").size(), std::string(kSettingsBound - text.size() - 2, '='));
  text.resize(kSettingsBound - 1, ' ');
  // The resize added one space; the newline goes in front of it and brings the text to exactly
  // kSettingsBound bytes.
  text.insert(text.size() - 1, "\n");
  ASSERT_LE(text.size(), kSettingsBound);
  auto observed = inspect_registry_xml(text, "big.xml");
  ASSERT_TRUE(observed) << observed.error().text();
  std::string xmlns = "<application>" + std::string(200000, ' ');
  // Overwrites the blanks from offset 13, right after the root tag, with 39999 copies of `xmlns`.
  // They are plain character data, not attributes, and must not count as namespace declarations.
  for (std::size_t at = 13; at + 5 < xmlns.size(); at += 5) xmlns.replace(at, 5, "xmlns");
  xmlns += "</application>";
  ASSERT_LE(xmlns.size(), kSettingsBound);
  EXPECT_TRUE(inspect_registry_xml(xmlns, "ns.xml"));
  EXPECT_FALSE(xml_metadata::parse_settings_file(std::string(kSettingsBound + 1, ' ')));
}

TEST(CompilerPreloadEntry, TheFileIsReadAsUtf8AndRewrittenByCompareAndReplace) {
  const testing::TempDir dir;
  const fs::path root = testing::write_build_project(dir / "project");
  // The second argument is the home directory, so the test stays inside its temporary directory.
  const BuildAcceleratorContext context = *resolve_context(root, dir.path());
  auto missing = read_observed_settings(context);
  ASSERT_TRUE(missing) << missing.error().text();
  // A missing file is a successful read with nothing in it, not an error.
  EXPECT_FALSE(missing->text);
  EXPECT_FALSE(missing->application_range);
  // The byte 0xff cannot occur in UTF-8.
  testing::write_file_creating_parents(context.settings_path, "<application>\xff</application>");
  auto bad = read_observed_settings(context);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Build Accelerator settings `" + context.settings_path.string() + "` must be UTF-8");
  testing::write_file(context.settings_path, "<application/>\n");
  // The expected text differs from what is on disk, so the swap is refused and the file keeps its
  // bytes.
  EXPECT_FALSE(replace_settings(context, std::string("<application>other</application>"), std::string("x")));
  EXPECT_EQ(testing::read_file(context.settings_path), "<application/>\n");
  // The expected text must match in full, final newline included, before the file is deleted.
  ASSERT_TRUE(replace_settings(context, std::string("<application/>\n"), std::nullopt));
  EXPECT_FALSE(fs::exists(context.settings_path));
}

}  // namespace
}  // namespace velmora::build_accelerator
