/*
 * Checks the reading of Java .properties text in stages. Raw text is cut into numbered logical
 * lines, each line is split into a still-escaped key and value, escapes are decoded to UTF-16
 * units, and the units are turned into text. The scan for a single Gradle property combines these
 * stages and adds the file and line to their errors. Keeping the stages apart matters: a lone
 * surrogate passes decoding and fails only when text is made from it.
 */
#include "build_memory_policy/java_properties.hpp"

#include <gtest/gtest.h>

namespace velmora::build_memory_policy {
namespace {

using Lines = std::vector<JavaPropertiesLogicalLine>;

TEST(JavaPropertiesLogicalLines, TerminatorsContinuationsAndBlankLines) {
  const struct {
    std::string_view text;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"a=b\n", {{1, "a=b"}}},
      {"\n\nx", {{1, ""}, {2, ""}, {3, "x"}}},
      {"a\\\n   b", {{1, "ab"}}},
      {"a\\\\\n   b", {{1, "a\\\\"}, {2, "   b"}}},
      {"a\\\n\nb", {{1, "a"}, {3, "b"}}},
      {"a\\\n \t\f\nb", {{1, "a"}, {3, "b"}}},
      {"a\\", {{1, "a"}}},
      {"a\rb", {{1, "a"}, {2, "b"}}},
      {"a\r\nb", {{1, "a"}, {2, "b"}}},
      {"a\n\rb", {{1, "a"}, {2, ""}, {3, "b"}}},
      {"  k = v\\\n  w\\\n  x\n", {{1, "  k = vwx"}}},
      {"# note\\\nkey=v", {{1, "# notekey=v"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(java_properties_logical_lines(c.text), c.expected) << c.text;
  }
}

TEST(JavaPropertySplit, SeparatorsAndEscapedKeys) {
  // The key ends at the first unescaped =, : or blank. Blanks around the separator are skipped
  // together with at most one separator, so "key = = v" leaves "= v". Escapes stay in the key
  // undecoded, and trailing blanks belong to the value.
  const struct {
    std::string_view line;
    std::string_view key;
    std::string_view value;
  } cases[] = {
      {"key = value", "key", "value"},
      {"key:value", "key", "value"},
      {"key value", "key", "value"},
      {"key\t=\tvalue", "key", "value"},
      {"key", "key", ""},
      {"key =", "key", ""},
      {"key = = v", "key", "= v"},
      {"key==v", "key", "=v"},
      {"a\\=b=c", "a\\=b", "c"},
      {"a\\ b c", "a\\ b", "c"},
      {"k=v  ", "k", "v  "},
  };
  for (const auto& c : cases) {
    const JavaPropertySplit split = split_java_property(c.line);
    EXPECT_EQ(split.key, c.key) << c.line;
    EXPECT_EQ(split.value, c.value) << c.line;
  }
}

TEST(JavaPropertyFragment, EscapesDecodeToUtf16) {
  // The pair D83D DE00 joins into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Only a
  // lowercase u starts a Unicode escape. A backslash before a character with no special meaning is
  // simply dropped, so \b gives b rather than a backspace.
  const struct {
    std::string_view fragment;
    std::string_view text;
  } cases[] = {
      {"\\u0041", "A"},        {"\\uD83D\\uDE00", "\U0001F600"},       {"\\U0041", "U0041"}, {"a\\tb", "a\tb"},
      {"\\n\\r\\f", "\n\r\f"}, {"\\b\\0\\\\\\=\\:\\#\\ ", "b0\\=:# "}, {"\\é", "é"},         {"plain", "plain"},
  };
  for (const auto& c : cases) {
    const auto units = decode_java_property_fragment(c.fragment);
    ASSERT_TRUE(units) << c.fragment << ": " << units.error().text();
    const auto text = java_property_text(*units);
    ASSERT_TRUE(text) << c.fragment;
    EXPECT_EQ(*text, c.text) << c.fragment;
  }
  EXPECT_EQ(decode_java_property_fragment("ab\\").error().text(), "ends with a dangling escape");
  for (const std::string_view bad : {"\\u12", "\\u12G4", "\\u", "x\\uzzzz"}) {
    EXPECT_EQ(decode_java_property_fragment(bad).error().text(),
              "contains a malformed Unicode escape; expected exactly four hexadecimal digits after `\\u`")
        << bad;
  }
  // Decoding succeeds here, and the failure comes from the conversion to text. A high half with
  // nothing after it and a low half with nothing before it are both refused.
  EXPECT_EQ(java_property_text(*decode_java_property_fragment("\\uD83D")).error().text(),
            "contains an unpaired UTF-16 surrogate");
  EXPECT_EQ(java_property_text(*decode_java_property_fragment("\\uDE00x")).error().text(),
            "contains an unpaired UTF-16 surrogate");
}

TEST(ConfigurationText, Iso88591AndStrictUtf8) {
  // The last argument picks the leniency. With true the single byte E9 is read as é; with false it
  // is refused, since in UTF-8 that byte has to be followed by two more.
  EXPECT_EQ(*decode_configuration_text("\xE9", "/p/gradle.properties", "Zedorizid Gradle properties", true), "é");
  EXPECT_EQ(decode_configuration_text("\xE9", "/p/.idea/compiler.xml", "compiler settings", false).error().text(),
            "compiler settings `/p/.idea/compiler.xml` is not valid UTF-8");
  // A leading byte order mark is kept, not stripped.
  EXPECT_EQ(*decode_configuration_text("\xEF\xBB\xBFok", "/p/x", "x", false), "\xEF\xBB\xBFok");
}

TEST(GradlePropertyScan, FindsOneValueAndRefusesBadLinesAndDuplicates) {
  const std::filesystem::path path = "/p/gradle.properties";
  // Comment lines may be indented, and the blank after 4 remains part of the value.
  EXPECT_EQ(*scan_zedorizid_gradle_property("a=1\n  # x=2\n! x=3\nx = 4 \n", path, "x"), "4 ");
  EXPECT_EQ(*scan_zedorizid_gradle_property("a=1\n", path, "x"), std::nullopt);
  // Keys are compared after decoding, so the escaped dot still matches.
  EXPECT_EQ(*scan_zedorizid_gradle_property("org.gradle\\.jvmargs=-Xmx1g", path, "org.gradle.jvmargs"), "-Xmx1g");
  // A comment continued by a trailing backslash swallows the next line.
  EXPECT_EQ(*scan_zedorizid_gradle_property("# note\\\nx=v", path, "x"), std::nullopt);
  EXPECT_EQ(scan_zedorizid_gradle_property("x=1\nx=1\n", path, "x").error().text(),
            "Zedorizid Gradle properties `/p/gradle.properties` defines x more than once");
  EXPECT_EQ(scan_zedorizid_gradle_property("x=1\npath=C:\\users\n", path, "x").error().text(),
            "Zedorizid Gradle properties `/p/gradle.properties` has an invalid value on line 2: contains a malformed "
            "Unicode escape; expected exactly four hexadecimal digits after `\\u`");
  // Blank lines count, so the reported number is the one an editor shows.
  EXPECT_EQ(scan_zedorizid_gradle_property("\n\nbad\\u1=1\n", path, "x").error().text(),
            "Zedorizid Gradle properties `/p/gradle.properties` has an invalid key on line 3: contains a malformed "
            "Unicode escape; expected exactly four hexadecimal digits after `\\u`");
  EXPECT_EQ(scan_zedorizid_gradle_property("x=\\uD800\n", path, "x").error().text(),
            "Zedorizid Gradle properties `/p/gradle.properties` has an invalid value on line 1: contains an "
            "unpaired UTF-16 surrogate");
  // A lone surrogate under another key is no failure: only the wanted value is turned into text.
  EXPECT_EQ(*scan_zedorizid_gradle_property("y=\\uD800\nx=1", path, "x"), "1");
}

TEST(GradlePropertyScan, InterpreterSeesTheFirstValueBeforeADuplicate) {
  const std::filesystem::path path = "/p/gradle.properties";
  std::vector<std::string> seen;
  // Records each value it is given and then refuses it, which shows both what the scan passes on
  // and when it stops.
  const auto refuse = [&](const std::string& value) -> Status {
    seen.push_back(value);
    return VelmoraError::message("unusable " + value);
  };
  // The refusal of a ends the scan before x=b is reached, so the interpreter's message wins over
  // the duplicate message and seen holds one entry.
  EXPECT_EQ(scan_zedorizid_gradle_property("x=a\nx=b\n", path, "x", refuse).error().text(), "unusable a");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace velmora::build_memory_policy
