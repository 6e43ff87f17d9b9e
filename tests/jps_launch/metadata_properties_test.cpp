/*
 * Feeds small property texts to the metadata parser and to the JDK release parser, and compares
 * the decoded entries or the exact error text. Successful maps are flattened into one string, so
 * accepted and refused inputs fit the same kind of table. The bounds on value and input size are
 * tested on both sides of the limit.
 */
#include "jps_launch/metadata_properties.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::headless_jps {
namespace {

// Brackets around key and value make kept or lost spaces visible. A failure comes back as text
// with an "error: " prefix, so a case that should fail cannot pass by returning an empty map.
std::string parsed(std::string_view text) {
  const auto map = metadata_properties::parse(text);
  if (!map) return "error: " + map.error().text();
  std::string out;
  for (const auto& [key, value] : *map) out += "[" + key + "]=[" + value + "]";
  return out;
}

TEST(HeadlessJpsMetadataProperties, LinesKeysAndValues) {
  // The backslash ending the comment line is not taken as a continuation. An escaped `=` stays in
  // the key, a run of blanks can act as the separator, and trailing blanks belong to the value. A
  // lone carriage return ends a line as well, and two backslashes at the end decode to one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1\n# c\\\n! x\n  \t\fb : 2\n", "[a]=[1][b]=[2]"},
      {"k\\=x=v", "[k=x]=[v]"},
      {"k   inner  spaces  ", "[k]=[inner  spaces  ]"},
      {"k=v\r\nw=x\ry=z", "[k]=[v][w]=[x][y]=[z]"},
      {"k=ends\\\\", "[k]=[ends\\]"},
      {"k=\\u00e9", "[k]=[\xC3\xA9]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
}

TEST(HeadlessJpsMetadataProperties, RefusedInputs) {
  const std::string bound = "error: metadata property is empty, contains controls or exceeds its bound";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k=", bound},
      {"key-only", bound},
      {"k=a\\tb", bound},
      {"k=\\u0085", bound},
      {std::string(257, 'k') + "=v", bound},
      {"k=x\\", "error: metadata properties use an unsupported continuation"},
      {"k=x\\\\\\", "error: metadata properties use an unsupported continuation"},
      {"ab=1\na\\u0062=2", "error: metadata properties contain equivalent duplicate keys"},
      {"k=\\u12g4", "error: metadata property contains a malformed escape"},
      {"k=\\ud800", "error: metadata property contains an unpaired surrogate"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
  // The extra 6 are the brackets and equals sign of `[k]=[` and `]`. A value of 65,536 bytes is
  // accepted and one more is refused.
  EXPECT_EQ(parsed("k=" + std::string(65'536, 'v')).size(), 65'536 + 6);
  EXPECT_EQ(parsed("k=" + std::string(65'537, 'v')), bound);
}

TEST(HeadlessJpsMetadataProperties, InputBoundAndWrappers) {
  std::string text = "k=v\n";
  // The filler is one long comment line, so the text reaches the exact byte bound without adding
  // an entry.
  text.resize(METADATA_PROPERTIES_MAX_BYTES, '#');
  EXPECT_EQ(parsed(text), "[k]=[v]");
  text.push_back('#');
  EXPECT_EQ(parsed(text), "error: metadata properties exceed their input bound");

  EXPECT_EQ(parse_metadata_properties("k", "/p/idea.properties").error().text(),
            "JPS metadata properties `/p/idea.properties`: metadata property is empty, contains controls or exceeds "
            "its bound");
  // A key with an empty value is reported as missing, just like an absent key.
  const MetadataProperties map{{"a", "1"}, {"e", ""}};
  EXPECT_EQ(*required_metadata_property(map, "a"), "1");
  EXPECT_EQ(required_metadata_property(map, "e").error().text(), "JPS metadata is missing `e`");
  EXPECT_EQ(required_metadata_property(map, "b").error().text(), "JPS metadata is missing `b`");
}

TEST(HeadlessJpsMetadataProperties, JdkRelease) {
  // Quotes stay part of the value, while the carriage return and the blanks around an entry are
  // dropped. The separator may be `=`, `:` or a blank.
  const auto release = metadata_properties::parse_jdk_release(
      "# comment\nJAVA_VERSION=\"21.0.4\"\r\n  IMPLEMENTOR : \"Eclipse\"  \nOS_ARCH x86_64\n\n", "/jdk/release");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(*release, (JdkReleaseProperties{
                          {"IMPLEMENTOR", "\"Eclipse\""}, {"JAVA_VERSION", "\"21.0.4\""}, {"OS_ARCH", "x86_64"}}));
  // A line without a separator is called invalid; a repeated key, an empty value and an over-long
  // value share the "ambiguous" text.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"JAVA_VERSION", "invalid JDK release property in `/jdk/release`"},
      {"A=1\nA=2", "ambiguous JDK release property in `/jdk/release`"},
      {"A=", "ambiguous JDK release property in `/jdk/release`"},
      {"A=" + std::string(65'537, 'v'), "ambiguous JDK release property in `/jdk/release`"},
      {"A=1\\", "JDK release properties `/jdk/release` uses an unsupported continuation"},
  };
  for (const auto& [text, expected] : refused) {
    const auto parsed_release = metadata_properties::parse_jdk_release(text, "/jdk/release");
    ASSERT_FALSE(parsed_release) << text;
    EXPECT_EQ(parsed_release.error().text(), expected);
  }
}

}  // namespace
}  // namespace velmora::headless_jps
