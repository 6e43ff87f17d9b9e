// Minimal UI Theme and APD summaries of a discovered project.

#include "ide_discovery/theme_apd_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent directories are made first, so a test can name a deep path in an empty project.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, text);
}

// The member order matters: project and patterns are both built from dir, so dir has to be
// declared first. SetUp then writes the product properties that the inspection reads to recognise
// the product.
class ApdSummaryTest : public ::testing::Test {
 protected:
  TempDir dir;
  project::ZedorizidProject project{dir.path()};
  fs::path patterns = dir.path() / "modules/configuration/config/resources/productmodel/policylinepatterns";

  void SetUp() override { put(project.product_properties(), "product.name=PolicyCenter\nproduct.code=pc\n"); }
};

TEST_F(ApdSummaryTest, AnApdManagedProjectReportsTheFixedAccessFacts) {
  // One pattern file with the attribute set to true is enough to make the whole project count as
  // managed.
  put(patterns / "PersonalAuto.xml", R"(<PolicyLinePattern apdManaged="true"/>)");
  auto detected = detect_apd_metadata_guarded(project, "", nullptr);
  ASSERT_TRUE(detected.has_value()) << detected.error().text();
  // Success carries a variant, so metadata, "not managed" and "cancelled" are all ordinary
  // outcomes, and the error side is left for inspections that fail.
  ASSERT_TRUE(std::holds_alternative<IdeDiscoveryApdMetadata>(*detected));
  const auto& apd = std::get<IdeDiscoveryApdMetadata>(*detected);
  EXPECT_TRUE(apd.is_apd);
  EXPECT_TRUE(apd.is_policycenter);
  // None of the values from here on appear in the project files; the detector supplies them
  // itself. They say that a person must provide the access key URL and that neither browser nor
  // network execution is allowed.
  EXPECT_TRUE(apd.manual_access_key_url_required);
  EXPECT_FALSE(apd.access_key_url_configured);
  EXPECT_FALSE(apd.browser_execution_allowed);
  EXPECT_FALSE(apd.network_execution_allowed);
  EXPECT_EQ(apd.entry_point, "ProductManagement");
  EXPECT_EQ(apd.token_popup_id, "APDAuthWithTokenPopup");
  EXPECT_EQ(apd.token_textarea_selector, R"(textarea[id$="tokenTextArea_Input"])");

  // The record goes through JSON text and back, so a field that is written but not read, or read
  // under another key, shows up as a difference.
  auto back = read_ide_discovery_apd_metadata(json::parse(to_json(apd).dump()).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, apd);
}

TEST_F(ApdSummaryTest, NotManagedAndCancelledAreDistinct) {
  // The file differs from the managed case only in the missing attribute, so its presence as a
  // file does not make the project managed.
  put(patterns / "PersonalAuto.xml", R"(<PolicyLinePattern/>)");
  auto plain = detect_apd_metadata_guarded(project, "Server", nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(std::holds_alternative<ApdNotManaged>(*plain));

  // A session whose deadline has passed stops the inspection and ends up cancelled.
  auto session = IdeDiscoverySession::new_with_deadline([] { return true; }, rt::Clock::now());
  auto cancelled = detect_apd_metadata_guarded(project, "Server", &session);
  // Cancellation arrives as a value and not as an error, so callers must look at the alternative
  // before they treat the project as unmanaged.
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(std::holds_alternative<ApdDetectionCancelled>(*cancelled));
  EXPECT_TRUE(session.is_cancelled());
}

TEST(MinimalUiThemeSummary, AFailedInspectionKeepsARecordOfFalseFlags) {
  auto summary = summarize_minimal_ui_theme("/nowhere");
  // The failure is reported beside the record, not in place of it, so a reader still gets all five
  // flags, each false. Comparing the dumped text also fixes the order of the keys.
  ASSERT_TRUE(summary.error.has_value());
  EXPECT_EQ(summary.theme, IdeDiscoveryMinimalUiTheme{});
  EXPECT_EQ(to_json(summary.theme).dump(),
            R"({"supports_configuration":false,"inspection_available":false,"managed_block_present":false,)"
            R"("effective_enabled":false,"web_resources_pending":false})");
}

TEST(ThemeApdRecords, EveryKeyIsRequired) {
  // A default record is written out in full and then loses one key, so the missing key is the only
  // possible cause of the failure.
  IdeDiscoveryApdMetadata apd;
  auto text = to_json(apd);
  text.erase("token_popup_id");
  auto missing = read_ide_discovery_apd_metadata(json::parse(text.dump()).value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing field `token_popup_id`"), std::string::npos);

  // Unknown keys, even nested ones such as "extra", are skipped, so only absent keys make the
  // reader fail.
  auto theme = read_ide_discovery_minimal_ui_theme(
      json::parse(R"({"supports_configuration":true,"inspection_available":true,"managed_block_present":false,)"
                  R"("effective_enabled":false,"web_resources_pending":true,"extra":{"x":1}})")
          .value());
  ASSERT_TRUE(theme.has_value());
  EXPECT_TRUE(theme->web_resources_pending);
}

}  // namespace
}  // namespace velmora::ide_discovery
