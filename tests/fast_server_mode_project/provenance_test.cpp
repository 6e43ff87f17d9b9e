/*
 * Checks two ways of telling whether a project file is still as the mode left it. A semantic
 * digest covers only the parts that matter for a given path, so the tests compare digests of texts
 * that differ in layout or unrelated content. Snapshot checks instead compare current bytes with
 * the recorded provenance, either exactly or by rules that depend on the path. The original bytes
 * are also decoded back out of the provenance, including the cases where that fails.
 */
#include "fast_server_mode_project/provenance.hpp"

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/provenance_fixture.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "text/base64url.hpp"

namespace velmora::fast_server_mode_project {
namespace provenance_test {

const std::vector<std::string> kDirs = {"config/content/ZE7RateBooks"};

// "true" stands for the user's original and sets the other six parameters to 7; any other argument
// gives them their managed values. config("true") and config("false") therefore differ in all
// seven.
std::string config(const std::string& clustering, const std::string& extra = "") {
  std::string text = "<config>\n" + extra + "  <param name=\"ClusteringEnabled\" value=\"" + clustering + "\"/>\n";
  for (const char* name :
       {"SessionTimeoutSecs", "RateBookPreloadEnabled", "FreeTextSearchEnabled", "PreloadRestServletConfig",
        "PreloadBizRulesBeansCacheEnabled", "PreloadSystemTableToCacheForFasterSynchronization"}) {
    const std::string value = std::string(name) == "SessionTimeoutSecs" ? "1800" : "false";
    text += std::string("  <param name=\"") + name + "\" value=\"" + (clustering == "true" ? "7" : value) + "\"/>\n";
  }
  return text + "</config>\n";
}

// Keeps three outcomes apart in one string: a digest, "none" for content without a semantic
// digest, and "error: ..." when the file cannot be inspected.
std::string digest_of(std::string_view path, std::string_view bytes) {
  auto digest = semantic_file_sha256(path, bytes);
  if (!digest) return "error: " + digest.error().text();
  return digest->value_or("none");
}

using provenance_fixture::recorded;

TEST(FastServerModeProvenance, SemanticDigestsIgnoreWhatDoesNotMatter) {
  const std::string block = render_managed_build_gradle_block(kDirs).value();
  const std::string gradle = "apply plugin: 'x'\n\n" + block;
  std::string crlf;
  for (char c : gradle) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(digest_of(kBuildGradlePath, gradle), digest_of(kBuildGradlePath, "// other\n" + crlf));
  // The digest is that of the block as rendered with LF endings, which is why neither the CR LF
  // copy nor the text around the block changes it.
  EXPECT_EQ(digest_of(kBuildGradlePath, gradle), digest::sha256_hex(block));
  std::string no_end = gradle;
  // Cutting the file at the end marker leaves a script that still lexes but holds no complete
  // block, hence "none" and not an error.
  no_end.erase(no_end.find("// VELMORA FAST SERVER MODE END"));
  EXPECT_EQ(digest_of(kBuildGradlePath, no_end), "none");
  EXPECT_EQ(digest_of(kBuildGradlePath, "x {"),
            "error: `modules/configuration/build.gradle` could not be structurally inspected for semantic drift: "
            "unbalanced opening delimiter");

  EXPECT_EQ(digest_of(kConfigXmlPath, config("true")),
            digest_of(kConfigXmlPath, config("true", "  <param value=\"1\" name=\"Other\"/>\n")));
  // EnablePreLoader is not among the seven parameters that config writes, yet adding it changes
  // the digest, whereas Other above does not.
  EXPECT_NE(digest_of(kConfigXmlPath, config("true")),
            digest_of(kConfigXmlPath, config("true", "  <param name=\"EnablePreLoader\" value=\"true\"/>\n")));

  const std::string log4j = "modules/configuration/config/logging/log4j2.xml";
  // Indentation, spacing between attributes and the quote style do not enter the digest of an XML
  // file.
  EXPECT_EQ(digest_of(log4j, "<Configuration><Root level=\"info\"/></Configuration>"),
            digest_of(log4j, "<Configuration>\n    <Root   level='info' />\n</Configuration>\n"));
  EXPECT_EQ(digest_of("modules/configuration/config/startup/preload.txt", "x"), "none");
}

TEST(FastServerModeProvenance, RecognisesManagedAndOriginalSnapshots) {
  const std::string original = config("true");
  const std::string managed = config("false");
  const auto provenance = recorded(original, managed);
  EXPECT_TRUE(provenance_recognizes_exact_snapshot(managed, provenance));
  EXPECT_FALSE(provenance_recognizes_exact_snapshot(std::nullopt, provenance));
  // config.xml counts as managed when its managed values are those enable gives the original,
  // whatever else the user changed, and as original when the values are back.
  const std::string edited = config("false", "  <param name=\"Mine\" value=\"1\"/>\n");
  EXPECT_TRUE(provenance_recognizes_snapshot(kConfigXmlPath, edited, provenance));
  EXPECT_FALSE(snapshot_matches_original(kConfigXmlPath, edited, provenance));
  EXPECT_TRUE(
      snapshot_matches_original(kConfigXmlPath, config("true", "  <param name=\"Mine\" value=\"1\"/>\n"), provenance));

  const auto created = recorded(std::nullopt, "new");
  // The recipe created this file, so its original state is absence: a missing file matches and the
  // written content does not.
  EXPECT_TRUE(snapshot_matches_original("modules/configuration/config/startup/preload.txt", std::nullopt, created));
  EXPECT_FALSE(snapshot_matches_original("modules/configuration/config/startup/preload.txt", "new", created));
  EXPECT_EQ(original_bytes(created).value(), std::nullopt);
  auto broken = provenance;
  // The provenance still says that an original existed, so undecodable and missing bytes are two
  // separate errors, whereas a created file above yields nullopt as a success.
  broken.original_base64 = "!!";
  EXPECT_EQ(original_bytes(broken).error().text(), "Fast Server Mode original bytes are invalid");
  broken.original_base64.reset();
  EXPECT_EQ(original_bytes(broken).error().text(), "Fast Server Mode original bytes are missing");
}

}  // namespace provenance_test
}  // namespace velmora::fast_server_mode_project
