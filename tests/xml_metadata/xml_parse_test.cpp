/*
 * Pins down which texts the XML reader accepts, how it words a refusal, and what the tree gives
 * back for an accepted text. A test hands a string to a parse function, looks at the result as a
 * value or an error, and on success walks Nodes from root() or root_element(). Expected ranges are
 * byte offsets into the raw input, while expected values and texts are the normalised forms, so
 * the two can differ in length. The last tests are about lifetime and sharing: Nodes and Documents
 * are used after a move, after the input is gone, and after other threads parsed other texts.
 */
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::xml_metadata {
namespace {

using namespace std::string_literals;

// There is no outcome for Error::Kind::bound, so a row refused by a size or depth bound fails the
// test instead of passing as a parse error.
enum class Outcome { ok, parse_error };

TEST(XmlParse, WellFormednessTable) {
  struct Case {
    std::string name, doc;
    Outcome outcome;
  };
  // A \x escape takes in as many hex digits as follow it, so the bytes below are followed by
  // something that is no hex digit; \x01 right before a letter b would be one different byte. The
  // row with the prefixes x and y declares neither, so an undeclared prefix is not a parse error.
  // The long duplicate row repeats a3 after eighteen distinct names, to cover long attribute lists
  // beside the short one.
  const std::vector<Case> cases = {
      {"minimal", "<a/>", Outcome::ok},
      {"declaration, comments and PIs around the root",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c --><?pi x?>\n<a/>\n<!-- after -->\n", Outcome::ok},
      {"byte-order mark", "\xEF\xBB\xBF<a/>", Outcome::ok},
      {"empty input", "", Outcome::parse_error},
      {"white space only", " \n", Outcome::parse_error},
      {"mismatched end tag", "<a><b></a></b>", Outcome::parse_error},
      {"prefix must match in end tag", "<x:a></a>", Outcome::parse_error},
      {"unclosed element", "<a><b/>", Outcome::parse_error},
      {"stray end tag", "</a><a/>", Outcome::parse_error},
      {"duplicate attribute", "<a x=\"1\" x='2'/>", Outcome::parse_error},
      {"duplicate attribute among many",
       "<a a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' a10='' a11='' a12='' a13='' a14='' a15='' a16=''"
       " a17='' a18='' a3=''/>",
       Outcome::parse_error},
      {"same local name, different prefix", "<a x:n='1' y:n='2' n='3'/>", Outcome::ok},
      {"undefined entity in text", "<a>&nbsp;</a>", Outcome::parse_error},
      {"undefined entity in attribute", "<a v=\"&foo;\"/>", Outcome::parse_error},
      {"bare ampersand", "<a>a & b</a>", Outcome::parse_error},
      {"reference without semicolon", "<a>&amp</a>", Outcome::parse_error},
      {"character reference to NUL", "<a>&#0;</a>", Outcome::parse_error},
      {"character reference out of range", "<a>&#x110000;</a>", Outcome::parse_error},
      {"empty character reference", "<a>&#;</a>", Outcome::parse_error},
      {"document type declaration", "<!DOCTYPE a><a/>", Outcome::parse_error},
      {"document type declaration with entity", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", Outcome::parse_error},
      {"unquoted attribute", "<a x=1/>", Outcome::parse_error},
      {"less-than in attribute", "<a x=\"<\"/>", Outcome::parse_error},
      {"attributes without white space", "<a x='1'y='2'/>", Outcome::parse_error},
      {"double hyphen in comment", "<a><!-- a -- b --></a>", Outcome::parse_error},
      {"comment ending in hyphen", "<a><!-- a ---></a>", Outcome::parse_error},
      {"unterminated comment", "<a><!-- a </a>", Outcome::parse_error},
      {"unterminated CDATA", "<a><![CDATA[x</a>", Outcome::parse_error},
      {"CDATA end in text", "<a>]]></a>", Outcome::parse_error},
      {"CDATA outside the root", "<![CDATA[x]]><a/>", Outcome::parse_error},
      {"text before the root", "x<a/>", Outcome::parse_error},
      {"text after the root", "<a/>x", Outcome::parse_error},
      {"two roots", "<a/><b/>", Outcome::parse_error},
      {"declaration not at the start", " <?xml version=\"1.0\"?><a/>", Outcome::parse_error},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><a/>", Outcome::parse_error},
      {"control character", "<a>\x01</a>", Outcome::parse_error},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>", Outcome::parse_error},
      {"invalid UTF-8", "<a>\xC3</a>", Outcome::parse_error},
      {"bad name start", "<1a/>", Outcome::parse_error},
      {"two colons in a name", "<a:b:c/>", Outcome::parse_error},
      {"non-ASCII names", "<\xC3\xA9l\xC3\xA9ment attr\xC3\xA9=\"v\"/>", Outcome::ok},
      {"white space in end tag", "<a></a >", Outcome::ok},
      {"unknown markup declaration", "<a><!ELEMENT a ANY></a>", Outcome::parse_error},
  };
  for (const auto& c : cases) {
    auto result = parse(c.doc);
    if (c.outcome == Outcome::ok) {
      // The row's name is needed to tell failures apart, as they come from the same line. error()
      // is read only if the parse failed, because a successful result holds no error.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().message);
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which needs a failed result. A
      // wrongly accepted row therefore ends the test, and the rows after it don't run.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, Error::Kind::parse) << c.name << ": " << result.error().message;
    }
  }
}

TEST(XmlParse, ParseErrorsNameWhatAndWhere) {
  auto result = parse("<a>\n  <b>&nbsp;</b>\n</a>");
  ASSERT_FALSE(result);
  // Line and column count from 1 and point at the start of the offending piece: the second line
  // begins with two spaces and `<b>`, five characters, so the ampersand is at column 6.
  EXPECT_EQ(result.error().message, "undefined entity `nbsp` at 2:6");
  // A parse error converts to the Xml alternative, whose text gains a prefix that the Error's own
  // message lacks. The bounds tests check that a bound error converts to Message instead.
  VelmoraError converted = result.error();
  ASSERT_TRUE(converted.is<VelmoraError::Xml>());
  EXPECT_EQ(converted.text(), "xml parse error: undefined entity `nbsp` at 2:6");

  auto duplicate = parse("<a x='1' x='2'/>");
  ASSERT_FALSE(duplicate);
  // The position is that of the repeated name, not the first one: `<a x='1' ` takes nine
  // characters, so the second x is at column 10.
  EXPECT_EQ(duplicate.error().message, "duplicate attribute `x` at 1:10");
}

TEST(XmlParse, ElementRangesCoverStartToEndTag) {
  // The input is built to upset the ranges: the byte-order mark and the CR LF pairs would shift
  // offsets counted in normalised text, the `>` inside a value must not end its start tag, and the
  // end tags in the comment and the CDATA section must not close the element.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<project>\r\n  <component name=\"RunManager\">\r\n"
      "    <configuration name=\"A\" type=\"Application\">\r\n      <option name=\"X\" value=\"a > b\"/>\r\n"
      "      <!-- </configuration> -->\r\n      <![CDATA[</configuration>]]>\r\n    </configuration >\r\n"
      "    <configuration name=\"B\" />\r\n  </component>\r\n</project>\r\n";
  auto result = parse(doc);
  ASSERT_TRUE(result) << result.error().message;
  // Cuts the node out of the raw input, so a range that is off by even one byte shows in the text
  // compared below.
  auto range_text = [&](Node n) { return doc.substr(n.range().start, n.range().size()); };
  std::vector<std::string> configurations;
  for (Node n : result->root().descendants()) {
    if (n.has_local_name("configuration")) configurations.push_back(range_text(n));
  }
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_TRUE(configurations[0].starts_with("<configuration name=\"A\""));
  // The range runs through the `>` of the end tag, white space before it included.
  EXPECT_TRUE(configurations[0].ends_with("]]>\r\n    </configuration >"));
  EXPECT_EQ(configurations[1], "<configuration name=\"B\" />");
  Node project = result->root_element();
  EXPECT_EQ(range_text(project).substr(0, 9), "<project>");
  EXPECT_TRUE(range_text(project).ends_with("</project>"));
  // The document node spans the whole input, even the byte-order mark, the declaration and the
  // final line end, which belong to no child node.
  EXPECT_EQ(result->root().range(), (SourceRange{0, doc.size()}));
}

TEST(XmlParse, AttributeValuesAreNormalisedAndResolved) {
  auto result = parse(
      "<a v1=\"x&#10;y\" v2=\"tab\there\" v3=\"cr\r\nlf\nend\" v4=\"&lt;&gt;&amp;&quot;&apos;\""
      " v5='&#x24;{jettyPort + 1}' v6=\"&#13;&#9;\" p:v1=\"prefixed\" xmlns=\"urn:x\" xmlns:p=\"urn:p\"/>");
  ASSERT_TRUE(result) << result.error().message;
  Node a = result->root_element();
  // A line feed written as a character reference stays a line feed, whereas a literal one becomes
  // a space, as in v3. The later p:v1 has the same local name but doesn't answer this lookup.
  EXPECT_EQ(a.attribute("v1"), "x\ny");
  EXPECT_EQ(a.attribute("v2"), "tab here");
  // CR LF is one line break and gives one space, not two.
  EXPECT_EQ(a.attribute("v3"), "cr lf end");
  EXPECT_EQ(a.attribute("v4"), "<>&\"'");
  EXPECT_EQ(a.attribute("v5"), "${jettyPort + 1}");
  EXPECT_EQ(a.attribute("v6"), "\r\t");
  EXPECT_EQ(a.attribute("missing"), std::nullopt);
  // Attributes in document order, namespace declarations left out; lookups use unprefixed names.
  std::vector<std::string> names;
  for (const auto& attr : a.attributes()) names.push_back(std::string(attr.local_name()));
  // v1 comes twice because p:v1 is listed here by its local name alone.
  EXPECT_EQ(names, (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5", "v6", "v1"}));
  EXPECT_TRUE(a.attributes().back().has_prefix());
  EXPECT_EQ(a.attribute("p:v1"), "prefixed");
}

TEST(XmlParse, AttributeValuesHoldTheOtherQuoteAndEndOnlyAtTheirOwn) {
  auto result = parse("<a q1=\"it's\" q2='say \"hi\"' q3='' q4=\"a\tb&amp;'\"/>");
  ASSERT_TRUE(result) << result.error().message;
  Node a = result->root_element();
  EXPECT_EQ(a.attribute("q1"), "it's");
  EXPECT_EQ(a.attribute("q2"), "say \"hi\"");
  EXPECT_EQ(a.attribute("q3"), "");
  EXPECT_EQ(a.attribute("q4"), "a b&'");
  // The range is half open and leaves out the quotes: the opening quote of q2 is byte 16, its
  // eight-byte value is bytes 17 to 24, and the closing quote is byte 25.
  EXPECT_EQ(a.attributes()[1].value_range, (SourceRange{17, 25}));
  EXPECT_FALSE(parse("<a q='x<y'/>"));
  // The apostrophe can't close a value opened by a double quote, so the value is still open when
  // the input ends.
  EXPECT_FALSE(parse("<a q=\"x'/>"));
  // Names: ASCII letters, digits, '-', '.', '_' and ':' where the grammar allows them.
  EXPECT_TRUE(parse("<_a.b-c9 x_1.y-z=\"\"/>"));
  EXPECT_FALSE(parse("<9a/>"));
  EXPECT_FALSE(parse("<a -x=\"\"/>"));
}

TEST(XmlParse, NodesTextAndNavigation) {
  const std::string doc =
      "<?xml version='1.0'?><!-- top --><r:root xmlns:r='urn:r'>\n  <a>one &amp; <![CDATA[<two>]]>\r\nthree</a>"
      "<?target  data here ?><!--in--><b><c/></b>\n</r:root>";
  auto result = parse(doc);
  ASSERT_TRUE(result) << result.error().message;
  Node root = result->root_element();
  EXPECT_EQ(root.tag_name(), "r:root");
  EXPECT_EQ(root.local_name(), "root");
  EXPECT_TRUE(root.has_local_name("root"));
  EXPECT_EQ(root.parent(), result->root());

  std::vector<NodeKind> kinds;
  for (Node n : root.children()) kinds.push_back(n.kind());
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::text, NodeKind::element, NodeKind::processing_instruction,
                                          NodeKind::comment, NodeKind::element, NodeKind::text}));

  Node a = *root.first_child_element("a");
  EXPECT_EQ(a.text(), "one & <two>\nthree");  // text and CDATA form one run, CR LF read as LF
  // The range measures source bytes, not text: with the reference, the CDATA markers and the CR LF
  // the run takes 34 bytes, while text() above has 17 characters.
  EXPECT_EQ(a.first_child()->range().size(), doc.find("</a>") - doc.find("one"));
  Node pi = *a.next_sibling();
  EXPECT_EQ(pi.local_name(), "target");
  // Both spaces between target and data are dropped, but the one before `?>` belongs to the data.
  EXPECT_EQ(pi.text(), "data here ");
  EXPECT_EQ(pi.next_sibling()->text(), "in");
  EXPECT_EQ(root.first_child()->text(), "\n  ");  // white-space runs are text nodes
  // b holds only an element, and that reads as nullopt rather than as an empty string.
  EXPECT_EQ(root.first_child_element("b")->text(), std::nullopt);

  std::vector<std::string> preorder;
  // descendants() begins with the node itself, so a search from an element can find that same
  // element.
  for (Node n : root.first_child_element("b")->descendants()) preorder.push_back(std::string(n.tag_name()));
  EXPECT_EQ(preorder, (std::vector<std::string>{"b", "c"}));

  // The top-level comment is a node; white space outside the root and the declaration are not.
  std::vector<NodeKind> top;
  for (Node n : result->root().children()) top.push_back(n.kind());
  EXPECT_EQ(top, (std::vector<NodeKind>{NodeKind::comment, NodeKind::element}));
  // That makes 11. A run of text and CDATA counts once, and the namespace declaration on the root
  // adds no node.
  EXPECT_EQ(result->node_count(), 1u + 1u + 1u + 6u + 1u + 1u);  // doc, comment, root, children, a's text, c
}

// Checked when compiling: a forward range can be walked more than once and its iterators copied,
// which a single-pass range doesn't promise.
static_assert(std::ranges::forward_range<ChildRange> && std::ranges::forward_range<DescendantRange>);

TEST(XmlParse, NodesStayValidWhenTheDocumentMoves) {
  auto result = parse("<a><b x='1'/></a>");
  ASSERT_TRUE(result);
  // Taken before the move and used after it, so a Node must not depend on the address of the
  // Document object it came from.
  Node b = *result->root_element().first_child();
  Document moved = std::move(*result);
  EXPECT_EQ(b.attribute("x"), "1");
  EXPECT_EQ(moved.root_element().first_child(), b);
}

// The tree keeps its own text: names, values and text read alike after the input is gone, whether
// they are the input's bytes as they stand or normalisation changed them, and whether the text was
// copied or handed over (a short one included, whose bytes move with it).
TEST(XmlParse, EverythingReadOutlivesTheInput) {
  const std::string doc =
      "<root plain=\"a value longer than sixteen\" ref=\"x&amp;y\" ws=\"a\r\nb\tc\">"
      "<![CDATA[first]]> then\r\n<!-- note\r\nend --><?pi data\rhere?>last &#65;</root>";
  const auto check = [](const Document& document) {
    const Node root = document.root_element();
    EXPECT_EQ(root.tag_name(), "root");
    EXPECT_EQ(root.attribute("plain"), "a value longer than sixteen");
    EXPECT_EQ(root.attribute("ref"), "x&y");
    EXPECT_EQ(root.attribute("ws"), "a b c");
    std::vector<std::string> texts;
    for (const Node child : root.children()) texts.emplace_back(child.text().value_or(""));
    // The CDATA section joins the text after it into one entry. In text, comment and processing
    // instruction alike, CR LF or a lone CR reads as one line feed.
    EXPECT_EQ(texts, (std::vector<std::string>{"first then\n", " note\nend ", "data\nhere", "last A"}));
  };
  std::optional<Document> copied;
  std::optional<Document> handed;
  {
    std::string input = doc;
    copied.emplace(*parse(input));
    // Overwriting the characters before the string is released makes a value that still points
    // into the input read as `#`, rather than perhaps look right in freed memory.
    input.assign(input.size(), '#');
  }
  // The limit equals the text's size, so a text exactly as long as its limit must pass.
  handed.emplace(*parse_owned_without_node_limit(std::string(doc), doc.size()));
  check(*copied);
  check(*handed);
  // source() gives the raw bytes, with line ends and references as they were written.
  EXPECT_EQ(handed->source(), doc);

  // These 14 bytes fit in the string object's own buffer in common standard libraries, so moving
  // the Document gives the characters a new address, and the values must still be found there.
  auto short_text = parse_owned_without_node_limit("<a b='c'>d</a>", 100);
  ASSERT_TRUE(short_text);
  const Document moved = std::move(*short_text);
  EXPECT_EQ(moved.root_element().attribute("b"), "c");
  EXPECT_EQ(moved.root_element().text(), "d");
  EXPECT_EQ(parse_owned_without_node_limit("<a/>", 3).error().message, kByteBoundMessage);
}

// Parses of one text share their tree, so each reading's own bounds must still decide: a text the
// settings reader takes (it has no depth bound) stays refused by the metadata reader, in either order.
TEST(XmlParse, ATextReadTwiceReadsAlikeAndEachReaderKeepsItsBounds) {
  // 130 levels are past the 127 that the bounds tests let parse accept.
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "<a>";
  for (int i = 0; i < 130; ++i) deep += "</a>";
  // The second round begins right after a refusal, so neither the success nor the refusal may
  // carry over to the other reader.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(parse_settings_file(deep)) << round;
    auto refused = parse(deep);
    ASSERT_FALSE(refused) << round;
    EXPECT_EQ(refused.error().message, kDepthBoundMessage);
  }

  const std::string text = "<a><b x='1'/><c>t</c></a>";
  auto first = parse(text);
  ASSERT_TRUE(first);
  Node kept = *first->root_element().first_child();
  // More texts than are kept, from several threads at once; then the first again.
  std::vector<std::thread> threads;
  // The threads parse 160 distinct texts: i stays under 40, so t * 100 + i gives 0 to 39, 100 to
  // 139 and so on without overlap. t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        const auto other = "<r n='" + std::to_string(t * 100 + i) + "'/>";
        auto parsed = i % 2 ? parse(other) : parse_settings_file(other);
        // Inside the lambda ASSERT leaves only this thread's function; the test itself goes on to
        // the joins.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->root_element().attribute("n"), std::to_string(t * 100 + i));
      }
    });
  // Joined before the next ASSERT, which may return: destroying a std::thread that is still
  // joinable terminates the program.
  for (auto& thread : threads) thread.join();
  // kept belongs to first, which is still alive, so its tree must survive whatever the other
  // parses pushed out.
  EXPECT_EQ(kept.attribute("x"), "1");
  auto again = parse(text);
  ASSERT_TRUE(again);
  // The document, a, b, c and the text in c.
  EXPECT_EQ(again->node_count(), 5u);
  EXPECT_EQ(again->root_element().first_child_element("c")->first_child()->text(), "t");
}

}  // namespace
}  // namespace velmora::xml_metadata
