/*
 * Parses plug-in descriptor XML into catalog records and checks the text rules applied on the way.
 * A main document and optional further parts are merged into one candidate: single values come
 * from the first document that has them, while dependencies and provided modules are collected
 * into sorted lists. Include entries are read by a separate function that turns each href into an
 * archive path or refuses it. Description clean-up is tested directly as well as through the
 * parser.
 */
#include "ide_plugins/descriptor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_plugins/plugin_fixtures.hpp"

namespace velmora::ide_plugins {
namespace {

using testing::plugins::descriptor;
using testing::plugins::plugin_xml;

// The source stays the same in all tests, so the outcome depends only on the XML passed in.
Result<PluginCandidate> parse(std::string_view main, std::vector<std::string> parts = {}) {
  return parse_plugin_descriptor_parts(main, parts, PluginSource::Bundled, std::nullopt);
}

std::string error_of(std::string_view main) { return parse(main).error().text(); }

TEST(PluginDescriptor, IdAndNameFallBackOnEachOther) {
  auto only_name = parse(descriptor("<name>Kotlin</name>"));
  ASSERT_TRUE(only_name) << only_name.error().text();
  EXPECT_EQ(only_name->record.id, "Kotlin");
  EXPECT_EQ(only_name->record.name, "Kotlin");
  // The spaces around the id are trimmed, and the trimmed text then also serves as the name.
  auto only_id = parse(descriptor("<id> org.k </id><version>1.2</version><vendor>JB</vendor>"));
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->record.name, "org.k");
  EXPECT_EQ(only_id->record.version, "1.2");
  EXPECT_EQ(only_id->record.vendor, "JB");
  EXPECT_TRUE(only_id->record.enabled);
  EXPECT_EQ(only_id->record.description, std::nullopt);

  // A namespace prefix on an element is ignored; CDATA and entities are text.
  auto prefixed = parse("<p:idea-plugin xmlns:p=\"urn:x\"><p:id><![CDATA[a&b]]>&amp;c</p:id></p:idea-plugin>");
  ASSERT_TRUE(prefixed) << prefixed.error().text();
  // Inside CDATA the ampersand is literal, and the entity after it decodes to a second one, so the
  // two pieces of text join as "a&b" and "&c".
  EXPECT_EQ(prefixed->record.id, "a&b&c");
}

TEST(PluginDescriptor, Failures) {
  // One character over the limit: 513 is refused here, and 512 is accepted below.
  const std::string too_long(513, 'x');
  // An id of nothing but spaces counts as missing, so the first case reports the absence of both
  // id and name and not an invalid id. The byte in the last case can never occur in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {descriptor("<id>   </id>"), "plugin id and name are missing"},
      {descriptor("<id>" + too_long + "</id>"), "plugin id is empty or contains unsupported characters"},
      {descriptor("<id>two\nwords</id>"), "plugin id is empty or contains unsupported characters"},
      {"<plugin><id>x</id></plugin>", "plugin descriptor root is not <idea-plugin>"},
      {"<idea-plugin><id>\xff</id></idea-plugin>", "plugin descriptor is not valid UTF-8"},
  };
  for (const auto& [xml, message] : cases) EXPECT_EQ(error_of(xml), message) << xml;
  EXPECT_TRUE(parse(descriptor("<id>" + std::string(512, 'x') + "</id>")));

  const auto doctype = parse("<!DOCTYPE idea-plugin><idea-plugin><id>x</id></idea-plugin>");
  ASSERT_FALSE(doctype);
  // A document type declaration is refused as an XML error, even though the rest of the document
  // is well formed.
  EXPECT_TRUE(doctype.error().is<VelmoraError::Xml>());
  // One bad part fails the whole parse.
  EXPECT_EQ(parse(descriptor("<id>x</id>"), {"<other/>"}).error().text(),
            "plugin descriptor root is not <idea-plugin>");
}

TEST(PluginDescriptor, DependenciesAndModules) {
  // The dependency on "self" is dropped, and so are optional ones, where " TRUE ", " yes " and "1"
  // all count as true after trimming and ignoring case. An explicit "false" leaves dep.c required.
  const auto candidate = parse(plugin_xml("self", "Self",
                                          "<depends>self</depends>"
                                          "<depends optional=\" TRUE \">opt.a</depends>"
                                          "<depends optional=\" yes \">opt.b</depends>"
                                          "<depends optional=\"false\">dep.c</depends>"
                                          "<depends> dep.a </depends>"
                                          "<dependencies><plugin id=\"dep.p\"/><module name=\"mod.m\"/>"
                                          "<group><plugin>dep.text</plugin></group>"
                                          "<plugin id=\"opt.p\" optional=\"1\"/></dependencies>"
                                          "<module value=\" provided.z \"/><module name=\"ignored\"/>"
                                          "<content><module name=\"provided.a\"/><x><module name=\"provided.b\"/></x>"
                                          "</content>"));
  ASSERT_TRUE(candidate) << candidate.error().text();
  // Plug-ins and modules under "dependencies" end up in one sorted list, whether named by
  // attribute or by text and even inside a group.
  EXPECT_EQ(candidate->record.required_plugin_ids,
            (std::vector<std::string>{"dep.a", "dep.c", "dep.p", "dep.text", "mod.m"}));
  // A module directly under the root is taken from its "value" attribute, so the one with only a
  // "name" is ignored. Under "content" it is the "name" that counts, at any depth.
  EXPECT_EQ(candidate->provided_modules, (std::vector<std::string>{"provided.a", "provided.b", "provided.z"}));
  EXPECT_FALSE(candidate->implementation_detail);
  EXPECT_TRUE(
      parse(descriptor("<id>x</id>"), {"<idea-plugin implementation-detail=\" Yes \"/>"})->implementation_detail);
}

TEST(PluginDescriptor, FirstDocumentWins) {
  const auto candidate = parse(descriptor("<id>main</id><version>1</version>"),
                               {descriptor("<version>2</version><vendor>first</vendor><depends>p1</depends>"),
                                descriptor("<vendor>second</vendor><name>Part name</name>")});
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->record.version, "1");
  EXPECT_EQ(candidate->record.vendor, "first");
  // A name found in a later part is preferred to falling back on the id.
  EXPECT_EQ(candidate->record.name, "Part name");
  EXPECT_EQ(candidate->record.required_plugin_ids, std::vector<std::string>{"p1"});
  // Only the first direct child counts, even when it is empty.
  EXPECT_EQ(parse(descriptor("<id>x</id><vendor/><vendor>late</vendor>"))->record.vendor, std::nullopt);
}

TEST(PluginDescriptor, DescriptionSanitizing) {
  // A line break tag becomes a newline, while a paragraph tag vanishes without leaving a gap.
  EXPECT_EQ(sanitize_description("one<br/>two<p>three</p>"), "one\ntwothree");
  // Runs of blanks and empty lines collapse, and a closing list item ends its line. The "y" is
  // lost with the tag its "<" opens, yet the BR after it still breaks the line, and a lone ">" is
  // kept.
  EXPECT_EQ(sanitize_description("  a \t b \r\n\n <li>c</li> x<y<BR >z > w"), "a b\nc\nx\nz > w");
  // Entities are decoded once and only after tags are removed, so "&amp;lt;" stops at "&lt;" and
  // the decoded "<b>" stays as text.
  EXPECT_EQ(sanitize_description("&amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39;&nbsp;x"), "&lt; <b> \"q\" 's' x");
  EXPECT_EQ(sanitize_description("open <unclosed tag"), "open");
  // The limit is 1600 characters, not bytes: 1599 letters and one two-byte character are kept,
  // 1601 bytes in all, and the second such character is cut off whole.
  std::string long_text(1599, 'a');
  long_text.append("\xc3\xa9\xc3\xa9");
  std::string kept(1599, 'a');
  kept.append("\xc3\xa9");
  EXPECT_EQ(sanitize_description(long_text), kept);
  // Markup without any text leaves nothing after cleaning, which is reported as no description and
  // not as an empty one.
  const auto described = parse(descriptor("<id>x</id><description><![CDATA[<p></p>]]></description>"));
  EXPECT_EQ(described->record.description, std::nullopt);
  const auto html = parse(descriptor("<id>x</id><description><![CDATA[Hi<br>there]]></description>"));
  EXPECT_EQ(html->record.description, "Hi\nthere");
}

TEST(PluginDescriptor, IncludeEntries) {
  const auto entries = descriptor_include_entries(
      "<idea-plugin xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"/part.xml\"/>"
      "<include href=\" intellij.dir/part.xml \"/><x><include href=\"a/./b.xml\"/></x><include href=\"\"/>"
      "<xi:include href=\"part.xml\"/></idea-plugin>");
  ASSERT_TRUE(entries) << entries.error().text();
  // A bare file name is placed under META-INF, with or without a leading slash, while a path with
  // a directory is kept as written. The empty href is skipped, nested includes are found, and the
  // repeated entry stays in document order.
  EXPECT_EQ(*entries,
            (std::vector<std::string>{"META-INF/part.xml", "intellij.dir/part.xml", "a/./b.xml", "META-INF/part.xml"}));
  // Parent steps, backslashes and a leading "./" are refused, although a "./" in the middle of a
  // path was accepted above.
  for (const char* href : {"../x.xml", "a/../x.xml", "a\\b.xml", "./x.xml"}) {
    EXPECT_EQ(descriptor_include_entries(fmt::format("<idea-plugin><include href=\"{}\"/></idea-plugin>", href))
                  .error()
                  .text(),
              fmt::format("plugin descriptor include `{}` is not a safe archive path", href));
  }
  EXPECT_EQ(descriptor_include_entries("\xfe").error().text(), "plugin descriptor include is not valid UTF-8");
}

}  // namespace
}  // namespace velmora::ide_plugins
