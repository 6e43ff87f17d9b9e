/*
 * Checks the text edits made to a single configuration element: setting the VM parameters option
 * and adding an output file entry. Both functions take the element as a string and return a new
 * string, so the tests compare whole results and thereby also prove that the surrounding text is
 * kept. The cases cover finding the right option tag, choosing the place and the quotes for the
 * value, and escaping it. Input without a complete start tag gives an error.
 */
#include <string>

#include "project/run_configuration_rewrite.hpp"

using velmora::project::insert_intellij_output_file;
using velmora::project::set_vm_parameters_option_value;

namespace {

TEST(RewriteElement, SetsTheFirstVmParametersOptionInEveryTagForm) {
  struct Case {
    std::string element;
    std::string expected;
  };
  const std::string open = "<configuration name=\"A\" type=\"Application\">";
  // An existing value is replaced between its quotes and the rest of the tag stays as it was,
  // including the space before `/>`. A missing value is added at the end of the tag, and white
  // space before the closing `>` or `/>` is dropped there: `name='VM_PARAMETERS' />` becomes
  // `name='VM_PARAMETERS' value='NEW'/>`. If no option matches, a whole new one goes right after
  // the start tag, on its own line with eight spaces.
  const Case cases[] = {
      {open + "\n  <option name=\"VM_PARAMETERS\" value=\"-Xmx1g\" />\n</configuration>",
       open + "\n  <option name=\"VM_PARAMETERS\" value=\"NEW\" />\n</configuration>"},
      {open + "<option name=\"VM_PARAMETERS\"/></configuration>",
       open + "<option name=\"VM_PARAMETERS\" value=\"NEW\"/></configuration>"},
      {open + "<option name=\"VM_PARAMETERS\" ></option></configuration>",
       open + "<option name=\"VM_PARAMETERS\" value=\"NEW\"></option></configuration>"},
      // Unicode white space around `=` and the value written before the name: only the
      // text between the quotes changes.
      {open + "<option value\u00a0=\u3000\"old\" name =\"VM_PARAMETERS\"/>",
       open + "<option value\u00a0=\u3000\"NEW\" name =\"VM_PARAMETERS\"/>"},
      // Only the first matching tag changes; other names and `xname` do not count.
      {open + "<option xname=\"VM_PARAMETERS\" value=\"a\"/><option name=\"VM_PARAMETERS\" value=\"b\"/>"
              "<option name=\"VM_PARAMETERS\" value=\"c\"/>",
       open + "<option xname=\"VM_PARAMETERS\" value=\"a\"/><option name=\"VM_PARAMETERS\" value=\"NEW\"/>"
              "<option name=\"VM_PARAMETERS\" value=\"c\"/>"},
      // Single quotes around the value, the name or both are kept; an added value takes the
      // quotes of the name.
      {open + "<option name=\"VM_PARAMETERS\" value='x' />", open + "<option name=\"VM_PARAMETERS\" value='NEW' />"},
      {open + "<option name='VM_PARAMETERS' value='x'/>", open + "<option name='VM_PARAMETERS' value='NEW'/>"},
      {open + "<option name='VM_PARAMETERS' value=\"x\"/>", open + "<option name='VM_PARAMETERS' value=\"NEW\"/>"},
      {open + "<option name='VM_PARAMETERS' />", open + "<option name='VM_PARAMETERS' value='NEW'/>"},
      // A quote of the other kind ends neither the name nor the value.
      {open + "<option name=\"VM_PARAMETERS' value='x'/><option name='VM_PARAMETERS\" value=\"y\"/>",
       open + "\n        <option name=\"VM_PARAMETERS\" value=\"NEW\" /><option name=\"VM_PARAMETERS' value='x'/>"
              "<option name='VM_PARAMETERS\" value=\"y\"/>"},
      {open + "<option name=\"MAIN\"/></configuration>",
       open + "\n        <option name=\"VM_PARAMETERS\" value=\"NEW\" /><option name=\"MAIN\"/></configuration>"},
      {"<configuration/>", "<configuration/>\n        <option name=\"VM_PARAMETERS\" value=\"NEW\" />"},
  };
  for (const auto& c : cases) {
    auto out = set_vm_parameters_option_value(c.element, "NEW");
    ASSERT_TRUE(out) << c.element;
    EXPECT_EQ(*out, c.expected) << c.element;
  }
  // There is no `>`, so the start tag never ends and there is no place to insert after.
  auto bad = set_vm_parameters_option_value("<configuration", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Application configuration XML is malformed");
}

// Line feed, tab and carriage return must become character references, because an XML parser turns
// the raw characters in an attribute into spaces. `$1` and `${...}` have to survive unchanged, so
// the value must not be treated as a regular expression replacement pattern.
TEST(RewriteElement, EscapesTheValueForTheAttributeAndInsertsLiterally) {
  auto out = set_vm_parameters_option_value("<c><option name=\"VM_PARAMETERS\" value=\"\"/></c>",
                                            "-Dgw.port=${jettyPort + 1} a&\"<>\n\t\r$1");
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      "<c><option name=\"VM_PARAMETERS\" value=\"-Dgw.port=${jettyPort + 1} a&amp;&quot;&lt;&gt;&#10;&#9;&#13;$1\"/>"
      "</c>");
}

TEST(RewriteElement, EscapesForTheQuoteFound) {
  // Holds both kinds of quotes and an ampersand, so each result shows exactly which characters
  // were escaped.
  const std::string value = "-Da='x y' -Db=\"z\" &";
  auto single = set_vm_parameters_option_value("<c><option name='VM_PARAMETERS' value=''/></c>", value);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, "<c><option name='VM_PARAMETERS' value='-Da=&apos;x y&apos; -Db=&quot;z&quot; &amp;'/></c>");
  // The quotes around the value decide, not those around the name. Here the name has single quotes
  // and the value double ones, so the apostrophes stay raw. The double quote is escaped in both
  // forms.
  auto doubled = set_vm_parameters_option_value("<c><option name='VM_PARAMETERS' value=\"\"/></c>", value);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(*doubled, "<c><option name='VM_PARAMETERS' value=\"-Da='x y' -Db=&quot;z&quot; &amp;\"/></c>");
}

TEST(RewriteElement, OutputFileGoesRightAfterTheStartTag) {
  // The line break that already followed the start tag is kept after the new entry, so the end tag
  // stays on its own line. The path is escaped as an attribute value.
  auto out = insert_intellij_output_file("<configuration a=\"1\">\n</configuration>", "/p/a \"b\".log");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "<configuration a=\"1\">\n        <output_file path=\"/p/a &quot;b&quot;.log\" is_save=\"true\" />\n"
            "</configuration>");
  auto bad = insert_intellij_output_file("no tag", "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Application configuration XML is malformed");
}

}  // namespace
