/*
 * Pins down the text rules for VM parameters: splitting into arguments, validating keys and
 * values, reading and editing -D properties, evaluating port expressions, and moving the text in
 * and out of XML attributes. There are two readers with different rules: the strict one works on
 * split arguments and reports malformed input, while the tolerant one scans raw text and takes the
 * last match. Edits validate first, then drop the old occurrences and append the new assignment at
 * the end. Most tests are tables, and each failing row prints its input where that helps.
 */
#include "project/vm_parameters.hpp"

#include "project/vm_parameters_option.hpp"
#include "xml_metadata/xml_metadata.hpp"

#include <gtest/gtest.h>

namespace velmora::project {
namespace {

using Args = std::vector<std::string>;

// Success becomes an empty string, so comparing with an expected message fails cleanly when no
// error occurred, without touching a missing error. The template below does the same for results
// that carry a value.
std::string error_text(const Status& s) { return s ? std::string{} : s.error().text(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string{} : r.error().text();
}

TEST(VmParametersSplit, CasesFromTheGrammar) {
  // Quotes and ${...} groups keep whitespace inside one argument and stay part of its text. Groups
  // nest, and a closing brace inside quotes does not end one, while a stray brace or a lone dollar
  // sign is ordinary text. An unclosed quote or group runs to the end. Unicode spaces such as
  // U+00A0 and U+3000 separate arguments, but the zero-width U+200B does not. A backslash escapes
  // nothing, and an invalid byte is kept as it is.
  const struct {
    std::string_view text;
    Args expected;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  a  b ", {"a", "b"}},
      {"-Da=1 -Db=\"x y\" -Dc='p q'", {"-Da=1", "-Db=\"x y\"", "-Dc='p q'"}},
      {"-Dx=${1 + 2} y", {"-Dx=${1 + 2}", "y"}},
      {"${\"}\" x} y", {"${\"}\" x}", "y"}},
      {"a $ {b c", {"a", "$", "{b", "c"}},
      {"'a\"b' c\"d'e\" f", {"'a\"b'", "c\"d'e\"", "f"}},
      {"${a}} b", {"${a}}", "b"}},
      {"}a b", {"}a", "b"}},
      {"a$", {"a$"}},
      {"${${a b} c} d e", {"${${a b} c}", "d", "e"}},
      {"a\tb\nc\rd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
      {"a\u00a0b\u3000c\u2029d\u0085e", {"a", "b", "c", "d", "e"}},
      {"a\u200bb", {"a\u200bb"}},
      {"x \"unterminated y z", {"x", "\"unterminated y z"}},
      {"${open a b", {"${open a b"}},
      {"a\\ b", {"a\\", "b"}},
      {"a \xff b", {"a", "\xff", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_vm_arguments(c.text), c.expected) << c.text;
}

TEST(VmParametersQuotes, BalanceCheck) {
  // A quote of one kind inside a pair of the other kind is literal and needs no partner.
  for (std::string_view good : {"", "'a\"b'", "\"a'b\"", "-Da='x' -Db=\"y\""}) {
    EXPECT_TRUE(validate_balanced_vm_parameter_quotes(good)) << good;
  }
  for (std::string_view bad : {"\"a\" 'b", "x'", "\"", "-Da=\"x y"}) {
    EXPECT_EQ(error_text(validate_balanced_vm_parameter_quotes(bad)),
              "cannot safely update malformed VM_PARAMETERS with an unmatched quote")
        << bad;
  }
}

TEST(VmParametersValidation, Keys) {
  // Keys are trimmed before the check, so outer spaces pass and the message further down shows the
  // trimmed key.
  for (std::string_view good : {"a", " gw.port ", "velmora.server.maxHeapBytes", "K$\\"}) {
    EXPECT_TRUE(validate_vm_property_key(good)) << good;
  }
  EXPECT_EQ(error_text(validate_vm_property_key("  a b ")),
            "invalid VM property key `a b`: use a plain -D property name");
  // The last entry is built with an explicit length: as a plain literal it would end at the NUL
  // byte and become the valid key a.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "   ", "a=b", "a\"", "a&", "a'", "a<", "a>",
                                                                      "a\u00a0b", std::string_view{"a\0b", 3}}) {
    EXPECT_FALSE(validate_vm_property_key(bad)) << bad;
  }
}

TEST(VmParametersValidation, Values) {
  // Values may contain an equals sign, since the first one in the argument already separates key
  // and value. Unlike keys they are not trimmed, so a leading or trailing space is an error.
  for (std::string_view good : {"x=y", "x$y", "a\\b", "5"}) EXPECT_TRUE(validate_vm_property_value(good)) << good;
  EXPECT_EQ(error_text(validate_vm_property_value(" 5")),
            "invalid VM property value ` 5`: use a plain -D property value");
  for (std::string_view bad : {"5 6", " 5", "5 ", "", "a\"", "a'", "a<", "a>", "a&", "a\u00a0b"}) {
    EXPECT_FALSE(validate_vm_property_value(bad)) << bad;
  }
}

TEST(VmParametersValidation, Paths) {
  // Paths allow more than plain values: inner spaces and markup characters are accepted, as a path
  // can be quoted in the arguments and escaped in the XML.
  for (std::string_view good : {"/x y", "/a\u00a0b", "/a=b", "/a<b&c>"}) {
    EXPECT_TRUE(validate_vm_property_path_value(good)) << good;
  }
  EXPECT_EQ(error_text(validate_vm_property_path_value("/x ")), "invalid IDE console capture path `/x `");
  // Both kinds of quotes and the dollar sign are refused, as are control characters, including
  // U+0085, and whitespace at either end.
  for (std::string_view bad : {" /x", "/x ", "", "/a\tb", "/a\x01", "/a\x7f", "/a\u0085", "/a\"", "/a$b", "/a'b"}) {
    EXPECT_FALSE(validate_vm_property_path_value(bad)) << bad;
  }
}

TEST(VmParametersStrictRead, Forms) {
  using Values = std::optional<Args>;
  // No value means the text is malformed, while an empty list means the property is simply absent.
  // An equals sign may stand apart from the key, but in "-Da= 1" the argument ends after the
  // equals sign, so the value is empty and 1 is a separate argument. A value that opens with a
  // quote must end with its partner; quotes in the middle of a value are kept as text.
  const struct {
    std::string_view text;
    Values expected;
  } cases[] = {
      {"-Da = 1", Args{"1"}},
      {"-Da =1 z", Args{"1"}},
      {"-Da= 1", Args{""}},
      {"-Da=1 -Da=2", Args{"1", "2"}},
      {"-Da", std::nullopt},
      {"-Da =", std::nullopt},
      {"-Da x", std::nullopt},
      {"-Da=\"x\"y", std::nullopt},
      {"-Da=x\"", std::nullopt},
      {"-Da=x\"y\"z", Args{"x\"y\"z"}},
      {"-Da=1 x-Da=2", Args{"1"}},
      {"-Da=", Args{""}},
      {"-Da=''", Args{""}},
      {"-Da=\"x y\" -Dab=3 -Da.b=4", Args{"x y"}},
      {"-Da='x\" -Db=1", std::nullopt},
      {"-Xmx1g", Args{}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_vm_property_values(c.text, "a"), c.expected) << c.text;
  // The key is trimmed here too, and an invalid key gives the same answer as malformed text rather
  // than an empty list.
  EXPECT_EQ(extract_vm_property_values("-Da=1", " a "), (Args{"1"}));
  EXPECT_EQ(extract_vm_property_values("-Da=1", "a b"), std::nullopt);
  EXPECT_EQ(extract_vm_property_values("-Da=1", ""), std::nullopt);
}

TEST(VmParametersScan, TolerantTextScan) {
  using Value = std::optional<std::string>;
  // This scan differs from the strict reader in several rows. "-Da= 1" gives 1, an unquoted value
  // stops at the first blank even inside braces, so "${1 + 2}" gives "${1", and a match inside
  // another property's quotes counts. The last occurrence decides alone: if its quote is unclosed
  // there is no value, and the earlier 1 is not used. U+3000 may precede the property, but two
  // stray bytes of it may not, and neither U+00A0 nor a vertical tab ends a value.
  const struct {
    std::string_view text;
    Value expected;
  } cases[] = {
      {"-Da = 1", "1"},
      {"-Da =1", "1"},
      {"-Da= 1", "1"},
      {"x-Da=1", std::nullopt},
      {"-Da=1 -Da=2", "2"},
      {"-Da='x y' z", "x y"},
      {"-Da=", ""},
      {"-Da=${1 + 2} b", "${1"},
      {"-Da=1\u00a0x y", "1\u00a0x"},
      {"-Da=1\vx y", "1\vx"},
      {"-Da=1 -Da=\"x", std::nullopt},
      {"-Da=1 -Da=\"", std::nullopt},
      {"-Dx=\"y -Da=1\"", "1\""},
      {"-Da.x=1 -Dab=2", std::nullopt},
      {"-Da.x=1 -Da=3", "3"},
      {"-Da x", std::nullopt},
      {"java\u3000-Da=7", "7"},
      {"\xe3\x80-Da=7", std::nullopt},
      {"-Da=\"q\"tail -Db=1", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_vm_property(c.text, "a"), c.expected) << c.text;
  // A blank key matches nothing, while a padded one is trimmed first.
  EXPECT_EQ(extract_vm_property("-Da=1", "  "), std::nullopt);
  EXPECT_EQ(extract_vm_property("-Da=1", "\ta "), "1");
}

TEST(VmParametersScan, BracedPortExpression) {
  // Unlike the plain scan, this reader keeps a braced expression whole, spaces included. An
  // unclosed brace gives no value, and the last occurrence still wins whether it is braced, quoted
  // or plain.
  EXPECT_EQ(extract_vm_property_with_braced_expression("-Dgw.port=${8080 + 1} x"), "${8080 + 1}");
  EXPECT_EQ(extract_vm_property_with_braced_expression("-Dgw.port=${8080 + 1"), std::nullopt);
  EXPECT_EQ(extract_vm_property_with_braced_expression("-Dgw.port=8080 -Dgw.port='8180'"), "8180");
  EXPECT_EQ(extract_vm_property_with_braced_expression("-Dgw.port=${a} -Dgw.port=8081"), "8081");
  EXPECT_EQ(extract_vm_property_with_braced_expression("-Dgw.portx=1"), std::nullopt);
}

TEST(VmParametersEdit, SetPlainValue) {
  // All old occurrences are removed and a single new one goes to the end, so "-Da=1 -Xmx1g"
  // becomes "-Xmx1g -Da=5". The remaining arguments are joined by single spaces, which also turns
  // the line feed into a space. A fully quoted argument and longer names such as ab or a.b are not
  // matches.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", "-Da=5"},
      {"-Da=1 -Xmx1g", "-Xmx1g -Da=5"},
      {"-Xms1g  -Da=1\n-Db=2 -Da=\"x y\"", "-Xms1g -Db=2 -Da=5"},
      {"-Da = 1 -Db=2", "-Db=2 -Da=5"},
      {"\"-Da=1\" -Dab=2 -Da.b=3", "\"-Da=1\" -Dab=2 -Da.b=3 -Da=5"},
      {"-Da =1 x", "x -Da=5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set_vm_property_value(c.text, " a ", "5").value_or("<error>"), c.expected) << c.text;

  const std::string no_value = "cannot safely replace malformed reserved VM property `-Da` without a value";
  // An empty value is refused here although the strict reader accepts it. In "-Da= 1 z" the 1
  // might have been meant as the value, and replacing would leave it behind as a stray argument.
  for (std::string_view text : {"-Da= 1 z", "-Da=", "-Da", "-Da ="}) {
    EXPECT_EQ(error_text(set_vm_property_value(text, "a", "5")), no_value) << text;
  }
  EXPECT_EQ(error_text(set_vm_property_value("-Da x", "a", "5")),
            "cannot safely replace malformed reserved VM property `-Da` without an assignment");
  // Checks run key, value, quotes: the first failure wins.
  EXPECT_EQ(error_text(set_vm_property_value("'", "a=", "5 6")),
            "invalid VM property key `a=`: use a plain -D property name");
  EXPECT_EQ(error_text(set_vm_property_value("'", "a", "5 6")),
            "invalid VM property value `5 6`: use a plain -D property value");
  EXPECT_EQ(error_text(set_vm_property_value("-Db='x", "a", "5")),
            "cannot safely update malformed VM_PARAMETERS with an unmatched quote");
}

TEST(VmParametersEdit, SetPathValue) {
  // For paths an empty old value can be replaced, so "-Da= 1 z" keeps 1 as an argument of its own.
  // The new path is quoted just when it contains whitespace, and U+00A0 counts as such, because
  // the splitter would break the path there. Markup characters stay raw, since escaping belongs to
  // the XML step.
  const struct {
    std::string_view text;
    std::string_view path;
    std::string_view expected;
  } cases[] = {
      {"-Da=", "/x y", "-Da=\"/x y\""},
      {"-Da= 1 z", "/x y", "1 z -Da=\"/x y\""},
      {"-Da =", "/p", "-Da=/p"},
      {"-Da = old -Xmx1g", "/p", "-Xmx1g -Da=/p"},
      {"", "/a\u00a0b", "-Da=\"/a\u00a0b\""},
      {"", "/a<b&c>", "-Da=/a<b&c>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set_vm_path_property_value(c.text, "a", c.path).value_or("<error>"), c.expected);
  // A bare property with no equals sign is still refused, as it is for plain values.
  EXPECT_EQ(error_text(set_vm_path_property_value("-Da", "a", "/p")),
            "cannot safely replace malformed reserved VM property `-Da` without a value");
  EXPECT_EQ(error_text(set_vm_path_property_value("-Da x", "a", "/p")),
            "cannot safely replace malformed reserved VM property `-Da` without an assignment");
  EXPECT_EQ(error_text(set_vm_path_property_value("", "a", "/a$b")), "invalid IDE console capture path `/a$b`");
}

TEST(VmParametersEdit, Remove) {
  // The result is rebuilt from the split arguments, so the last row changes its spacing although
  // nothing is removed. In "-Da =" the separate equals sign goes together with the property.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"-Da=1 -Xmx1g", "-Xmx1g"},
      {"-Da =", ""},
      {"-Da= 1 z", "1 z"},
      {"-Da=1", ""},
      {"  -Xms1g\t\t-Xmx2g  ", "-Xms1g -Xmx2g"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_vm_property(c.text, "a").value_or("<error>"), c.expected) << c.text;
  // Removal needs a clear assignment: a bare property is refused, since the argument after it
  // could be its value or something unrelated.
  EXPECT_EQ(error_text(remove_vm_property("-Xmx1g -Da", "a")),
            "cannot safely remove malformed reserved VM property `-Da` without a value");
  EXPECT_EQ(error_text(remove_vm_property("-Da x", "a")),
            "cannot safely remove malformed reserved VM property `-Da` without an assignment");
  EXPECT_EQ(error_text(remove_vm_property("-Da=\"", "a")),
            "cannot safely update malformed VM_PARAMETERS with an unmatched quote");
}

TEST(VmParametersExpression, OuterParentheses) {
  // A pair is removed just when its two parentheses belong together. "(1)+(2)" also starts and
  // ends with parentheses, but stripping those would leave "1)+(2". Unbalanced text comes back
  // unchanged.
  EXPECT_EQ(strip_outer_parentheses("((8080))"), "8080");
  EXPECT_EQ(strip_outer_parentheses(" ( (1)+(2) ) "), "(1)+(2)");
  EXPECT_EQ(strip_outer_parentheses("()"), "");
  EXPECT_EQ(strip_outer_parentheses("(a))"), "(a))");
  EXPECT_EQ(strip_outer_parentheses("(8080"), "(8080");
}

TEST(VmParametersExpression, Evaluation) {
  const std::map<std::string, std::int64_t, std::less<>> empty;
  const std::map<std::string, std::int64_t, std::less<>> ports{{"jettyPort", 8180}};
  using Value = std::optional<std::int64_t>;
  // The grammar has addition, subtraction, parentheses and decimal integers. A sign must touch its
  // digits and cannot follow another operator, so "- 5" and "1 - -2" give nothing. Subtraction
  // groups from the left: 10-3-2 is 5, while 10-(3-2) is 9. The lowest 64-bit value has to be read
  // with its sign, because its magnitude alone does not fit. Overflow and unknown names give no
  // value.
  const struct {
    std::string_view expression;
    Value expected;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {" (8080) ", 8080},
      {"((8080))", 8080},
      {"(8080", std::nullopt},
      {"8080)", std::nullopt},
      {"(1)+(2)", 3},
      {"-5", -5},
      {"--5", std::nullopt},
      {"- 5", std::nullopt},
      {"5-", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1 - -2", std::nullopt},
      {"1 * 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"()", std::nullopt},
      {"(1)(2)", std::nullopt},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"10-3-2", 5},
      {"10-(3-2)", 9},
      {"9223372036854775807 + 1", std::nullopt},
      {"jettyPort", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_integer_expression(c.expression, empty), c.expected) << c.expression;
  EXPECT_EQ(eval_integer_expression("jettyPort + 1", ports), 8181);
  // A cast to Integer is accepted and has no effect on the number, with or without parentheses
  // around it: 8180 + 10 is 8190. Variable names are case-sensitive, as the last check shows.
  EXPECT_EQ(eval_integer_expression("(jettyPort as Integer) + 10", ports), 8190);
  EXPECT_EQ(eval_integer_expression("jettyPort  as Integer - 1", ports), 8179);
  EXPECT_EQ(eval_integer_expression("JettyPort", ports), std::nullopt);
}

TEST(VmParametersExpression, HostileNestingGivesNoneWithoutCrashing) {
  const std::map<std::string, std::int64_t, std::less<>> empty;
  // The sum is well formed and would be 100001, yet the expected answer is none: long chains are
  // refused, so that evaluation cannot exhaust the stack.
  std::string long_sum = "1";
  for (int i = 0; i < 100000; ++i) long_sum += "+1";
  EXPECT_EQ(eval_integer_expression(long_sum, empty), std::nullopt);
  // The second input nests 100000 parentheses, all of them properly closed, so it is the depth and
  // not the syntax that is refused.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "1+(";
  nested += "1" + std::string(100000, ')');
  EXPECT_EQ(eval_integer_expression(nested, empty), std::nullopt);
}

TEST(VmParametersXml, RawAttributeReader) {
  const std::string_view tag = "name=\"gw.port\" default='8180'";
  EXPECT_EQ(xmlish_attribute_value(tag, "name"), "gw.port");
  EXPECT_EQ(xmlish_attribute_value(tag, "default"), "8180");
  EXPECT_EQ(xmlish_attribute_value(tag, "value"), std::nullopt);
  // The name must match in full, so xname is passed over; the same holds for a name that starts
  // with a non-ASCII letter further down.
  EXPECT_EQ(xmlish_attribute_value("xname=\"a\" name=\"b\"", "name"), "b");
  // Unicode spaces may surround the equals sign, and the value is returned raw, with its entity
  // not decoded.
  EXPECT_EQ(xmlish_attribute_value("a\u00a0=\u3000\"v&amp;\"", "a"), "v&amp;");
  EXPECT_EQ(xmlish_attribute_value("\u00e9name=\"a\" name=\"b\"", "name"), "b");
  // Text inside another attribute's quotes is skipped, so the name in the value of t is not taken
  // for an attribute.
  EXPECT_EQ(xmlish_attribute_value("t=\"name='x'\" name='y'", "name"), "y");
  EXPECT_EQ(xmlish_attribute_value("name=\"unterminated", "name"), std::nullopt);
}

TEST(VmParametersXml, AttributeEscaping) {
  // Apostrophes stay as they are, because the attribute is written in double quotes.
  EXPECT_EQ(escape_xml_attribute("a\"b'c<d>e&f"), "a&quot;b'c&lt;d&gt;e&amp;f");
  EXPECT_EQ(escape_xml_attribute("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; 'd'&gt;");
  // Existing entities are escaped again, so the input must be plain text; escaping twice would
  // change the stored value.
  EXPECT_EQ(escape_xml_attribute("&amp;"), "&amp;amp;");
  // Tab, line feed and carriage return become character references, as an XML parser would
  // otherwise turn them into spaces in an attribute. Other control characters pass through
  // unchanged and have to be rejected earlier.
  EXPECT_EQ(escape_xml_attribute("\t\n\r\x01"), "&#9;&#10;&#13;\x01");
  EXPECT_EQ(escape_xml_attribute(""), "");
}

TEST(VmParametersXml, OptionOfAConfiguration) {
  // Three options share the name: the first direct child wins over the second, and the nested one
  // is not searched. The value comes back decoded, with a real line feed and real quotes.
  const auto document = xml_metadata::parse(
      "<configuration name=\"Server\" type=\"Application\">"
      "<option name=\"MAIN_CLASS_NAME\" value=\"x\"/>"
      "<option name=\"VM_PARAMETERS\" value=\"-Xmx2g&#10;-Da=&quot;b c&quot;\"/>"
      "<option name=\"VM_PARAMETERS\" value=\"second\"/>"
      "<nested><option name=\"VM_PARAMETERS\" value=\"deep\"/></nested>"
      "</configuration>");
  ASSERT_TRUE(document);
  EXPECT_EQ(read_option_value(document->root_element()), "-Xmx2g\n-Da=\"b c\"");

  // The direct option has no value attribute, so there is no result, and the nested option is not
  // used as a fallback.
  const auto without = xml_metadata::parse(
      "<configuration><nested><option name=\"VM_PARAMETERS\" value=\"deep\"/></nested>"
      "<option name=\"VM_PARAMETERS\"/></configuration>");
  ASSERT_TRUE(without);
  EXPECT_EQ(read_option_value(without->root_element()), std::nullopt);
}

}  // namespace
}  // namespace velmora::project
