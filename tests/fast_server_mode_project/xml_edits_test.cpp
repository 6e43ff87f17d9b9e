/*
 * Tests how config.xml is read, edited and compared. Edits are byte ranges into the original text,
 * and the result must parse before it is returned. Managed values are looked up among the unscoped
 * params, then mapped to the values that Fast Server Mode wants. The semantic encoding reduces an
 * element to bytes that stay the same when only the layout changes, and the tests compare digests
 * of it.
 */
#include "fast_server_mode_project/xml_edits.hpp"

#include <gtest/gtest.h>

#include "digest/sha256.hpp"

namespace velmora::fast_server_mode_project {
namespace xml_edits_test {

// Folds success and failure into one string so that a single comparison covers both.
std::string outcome(const Result<std::string>& edited) { return edited ? *edited : "error: " + edited.error().text(); }

std::string config(const std::string& params) { return "<config>\n" + params + "</config>\n"; }

// Writes seven of the eight managed params. EnablePreLoader is left out on purpose, to cover a
// param that the file does not have.
std::string all_params(const std::string& clustering = "true") {
  std::string text = "  <param name=\"ClusteringEnabled\" value=\"" + clustering + "\"/>\n";
  for (const char* name :
       {"SessionTimeoutSecs", "RateBookPreloadEnabled", "FreeTextSearchEnabled", "PreloadRestServletConfig",
        "PreloadBizRulesBeansCacheEnabled", "PreloadSystemTableToCacheForFasterSynchronization"}) {
    text += std::string("  <param name=\"") + name + "\" value=\"9\"/>\n";
  }
  return text;
}

std::string encoding(std::string_view xml) {
  auto document = xml_metadata::parse(xml).value();
  std::string out;
  append_semantic_xml_element(document.root_element(), out);
  return digest::sha256_hex(out);
}

TEST(FastServerModeXmlEdits, EditsAreByteRangesThatMustNotOverlapAndMustStillParse) {
  const std::string source = "<a><b>x</b></a>";
  // Offsets refer to the original text and the end is exclusive: 6 to 7 is the x. The edits may
  // come in any order, and the two insertions at 3 keep the order in which they were given.
  EXPECT_EQ(outcome(apply_xml_edits(source, {{6, 7, "yy"}, {3, 3, "<c/>"}, {3, 3, "<d/>"}})),
            "<a><c/><d/><b>yy</b></a>");
  // The ranges 4 to 7 and 3 to 5 share byte 4.
  EXPECT_EQ(outcome(apply_xml_edits(source, {{4, 7, "z"}, {3, 5, ""}})),
            "error: Fast Server Mode XML selectors overlap; the file was preserved.");
  // The source is 15 bytes long, so an end of 99 lies outside it.
  EXPECT_EQ(outcome(apply_xml_edits(source, {{10, 99, ""}})),
            "error: Fast Server Mode XML selector escaped the source file.");
  // Bytes 7 to 11 are the closing b tag, and without it the result no longer parses.
  EXPECT_TRUE(outcome(apply_xml_edits(source, {{7, 11, ""}}))
                  .starts_with("error: Fast Server Mode XML update would produce malformed XML: "));
  EXPECT_EQ(outcome(apply_xml_edits(source, {})), source);
  // The parse check runs even when there are no edits.
  EXPECT_TRUE(outcome(apply_xml_edits("<a>", {})).starts_with("error: Fast Server Mode XML update would produce"));
}

TEST(FastServerModeXmlEdits, ManagedValuesComeFromTheOneUnscopedParam) {
  // The extra param has an env attribute, so it neither counts as a duplicate nor supplies the
  // value.
  const auto values = config_xml_managed_values(
                          config(all_params() + "  <param name=\"ClusteringEnabled\" env=\"prod\" value=\"x\"/>\n"))
                          .value();
  EXPECT_EQ(values.at("ClusteringEnabled"), "true");
  // An absent param keeps its key with an empty value, which is why the size is 8 although the
  // file has only seven.
  EXPECT_EQ(values.at("EnablePreLoader"), std::nullopt);
  EXPECT_EQ(values.size(), 8U);
  const auto managed = managed_config_xml_values(values);
  EXPECT_EQ(managed.at("ClusteringEnabled"), "false");
  EXPECT_EQ(managed.at("SessionTimeoutSecs"), "1800");
  // Managing never adds a param: an absent one stays absent, and only once it has a value is it
  // set to false.
  EXPECT_EQ(managed.at("EnablePreLoader"), std::nullopt);
  auto with_loader = values;
  with_loader["EnablePreLoader"] = "true";
  EXPECT_EQ(managed_config_xml_values(with_loader).at("EnablePreLoader"), "false");

  const auto error = [](const std::string& text) { return config_xml_managed_values(text).error().text(); };
  // Every param appears twice here, and ClusteringEnabled is the one reported.
  EXPECT_EQ(error(config(all_params() + all_params())),
            "`modules/configuration/config/config.xml` expected one unscoped `ClusteringEnabled` param, found 2");
  std::string no_value = all_params();
  // The 13 characters are the leading space, the name, the equals sign and the quoted value. Only
  // ClusteringEnabled has the value true, so the first match is the right one.
  no_value.replace(no_value.find(" value=\"true\""), 13, "");
  EXPECT_EQ(error(config(no_value)),
            "`modules/configuration/config/config.xml` unscoped `ClusteringEnabled` param has no value attribute");
  EXPECT_TRUE(
      error("<config>")
          .starts_with("`modules/configuration/config/config.xml` is malformed XML for managed-property inspection: "));
  // This text is malformed XML as well, so the error shows that the encoding is checked before
  // parsing.
  EXPECT_EQ(error("<config \xff/>"),
            "`modules/configuration/config/config.xml` is not valid UTF-8 for managed-property inspection");
}

// A config.xml is bounded by its size, never by how many nodes it holds.
TEST(FastServerModeXmlEdits, AConfigOfMoreNodesThanTheMetadataBoundIsRead) {
  std::string many;
  // At 4 bytes each, the elements add up to 560,000 bytes: many nodes in a fairly small file.
  for (int i = 0; i < 140'000; ++i) many += "<x/>";
  const std::string text = config(all_params() + many + "\n");
  ASSERT_FALSE(xml_metadata::parse(text).has_value());  // over the metadata reader's node bound
  const auto values = config_xml_managed_values(text);
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ(values->at("ClusteringEnabled"), "true");
  // The parse that follows an edit must not have the node bound either, or such a config could be
  // read but not changed.
  EXPECT_TRUE(apply_xml_edits(text, {{0, 0, "<?xml version=\"1.0\"?>"}}).has_value());
}

// Only the unprefixed `name` and `env` attributes count, wherever they stand in the tag; the
// element's own prefix does not.
TEST(FastServerModeXmlEdits, TheUnscopedParamSelectionReadsOnlyPlainNameAndEnv) {
  // The value attributes number the candidates. 1 is scoped by env, 2 has only a prefixed name,
  // and 5 is a different element. 3 counts because neither its own prefix nor p:env matters, and 6
  // shows that nested params are found too.
  const auto document = xml_metadata::parse(
                            "<config xmlns:p=\"urn:p\">\n"
                            "  <param env=\"prod\" name=\"ClusteringEnabled\" value=\"1\"/>\n"
                            "  <param p:name=\"ClusteringEnabled\" value=\"2\"/>\n"
                            "  <p:param name=\"ClusteringEnabled\" p:env=\"prod\" value=\"3\"/>\n"
                            "  <param value=\"4\" name=\"SessionTimeoutSecs\"/>\n"
                            "  <params name=\"SessionTimeoutSecs\" value=\"5\"/>\n"
                            "  <group><param name=\"SessionTimeoutSecs\" value=\"6\"/></group>\n"
                            "</config>\n")
                            .value();
  const auto found = managed_unscoped_params(document);
  // The result is indexed by managed param: 0 is ClusteringEnabled and 1 is SessionTimeoutSecs. A
  // question mark would reveal a node without a value.
  const auto values = [&](std::size_t index) {
    std::vector<std::string> out;
    for (const auto& node : found[index]) out.emplace_back(plain_attribute(node, "value").value_or("?"));
    return out;
  };
  EXPECT_EQ(values(0), std::vector<std::string>{"3"});
  EXPECT_EQ(values(1), (std::vector<std::string>{"4", "6"}));
  for (std::size_t i = 2; i < found.size(); ++i) EXPECT_TRUE(found[i].empty()) << i;
}

TEST(FastServerModeXmlEdits, TheSemanticEncodingIgnoresLayoutButNotMeaning) {
  const std::string base = "<Configuration status=\"warn\" name=\"x\"><Root level=\"info\">a  b</Root></Configuration>";
  // The second text differs in its declaration, attribute order, quotes, comment and whitespace.
  // Runs of whitespace in text count as one space and the ends are trimmed, so both give "a b".
  EXPECT_EQ(encoding(base),
            encoding("<?xml version=\"1.0\"?>\n<Configuration name='x' status=\"warn\">\n  <!-- note -->\n  <Root "
                     "level=\"info\">\n a\n b </Root>\n</Configuration>\n"));
  EXPECT_NE(encoding(base),
            encoding("<Configuration status=\"warn\" name=\"x\"><Root level=\"debug\">a  b</Root></Configuration>"));
  EXPECT_NE(encoding(base),
            encoding("<Configuration status=\"warn\" name=\"x\"><Root level=\"info\">a c</Root></Configuration>"));
  std::string part;
  append_semantic_part(part, "ab");
  // Each part is preceded by its length as 8 big-endian bytes, so "ab" takes 10 bytes and
  // neighbouring parts cannot run together. The explicit 10 is needed because the literal contains
  // NULs, and it is split because a and b would otherwise be read as part of the hex escape.
  EXPECT_EQ(part, std::string("\0\0\0\0\0\0\0\x02"
                              "ab",
                              10));
}

}  // namespace xml_edits_test
}  // namespace velmora::fast_server_mode_project
