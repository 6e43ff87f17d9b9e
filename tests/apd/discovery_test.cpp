#include "apd/discovery.hpp"

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::apd::discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kNotFoundMarker =
    "No PolicyCenter policylinepatterns XML with an apdManaged marker was found under "
    "modules/configuration/config/resources/productmodel/policylinepatterns.";
constexpr std::string_view kLocalEvidence =
    "Local evidence points to APD-managed PolicyCenter policy line patterns, not a discovered REST refresh endpoint.";
constexpr std::string_view kNoRest =
    "No direct REST APD endpoint or token refresh configuration was discovered locally.";
constexpr std::string_view kProbe =
    "Running server probe target inputs could not be resolved from the selected Application; APD access refresh "
    "remains planning-only until application name, port, and URL are known.";

class ApdInspectionTest : public ::testing::Test {
 protected:
  TempDir dir;
  project::ZedorizidProject project{dir.path()};
  fs::path patterns = dir.path() / "modules/configuration/config/resources/productmodel/policylinepatterns";

  void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  void product(std::string_view text) { put(project.product_properties(), text); }
  void server_configuration(std::string_view vm) {
    put(dir.path() / ".idea/runConfigurations/Server.xml",
        fmt::format(R"(<component name="ProjectRunConfigurationManager"><configuration name="Server" )"
                    R"(type="Application" factoryName="Application"><option name="MAIN_CLASS_NAME" value="a.Main"/>)"
                    R"(<option name="VM_PARAMETERS" value="{}"/></configuration></component>)",
                    vm));
  }
  ApdInspection inspect(std::optional<std::string_view> application = std::nullopt) {
    auto result = inspect_project_for_application(project, application);
    EXPECT_TRUE(result) << result.error().text();
    return result.value_or(ApdInspection{});
  }
};

TEST_F(ApdInspectionTest, ProductPropertiesLines) {
  struct Case {
    std::string text;
    std::optional<std::string> name, code;
    bool policycenter;
  };
  const std::vector<Case> cases = {
      {"product.name = PolicyCenter ; main\n", "PolicyCenter", std::nullopt, true},
      {"product.code=PC\r\n", std::nullopt, "PC", true},
      {"product.name=\nproduct.code=cc\n", std::nullopt, "cc", false},
      {"Product.Name=PolicyCenter\n", std::nullopt, std::nullopt, false},
      {"# product.name=PolicyCenter\n;product.code=pc\nno equals\n", std::nullopt, std::nullopt, false},
      {"product.name=A\nproduct.name=policycenter#x", "policycenter", std::nullopt, true},
  };
  for (const auto& c : cases) {
    product(c.text);
    auto inspection = inspect();
    EXPECT_EQ(inspection.config.product_name, c.name) << c.text;
    EXPECT_EQ(inspection.config.product_code, c.code) << c.text;
    EXPECT_EQ(inspection.config.is_policycenter, c.policycenter) << c.text;
    ASSERT_EQ(inspection.evidence.size(), c.policycenter ? 1U : 0U) << c.text;
    if (c.policycenter) {
      EXPECT_EQ(inspection.evidence[0].kind, ApdEvidenceKind::policy_center_product);
      EXPECT_EQ(inspection.evidence[0].source.path, project.product_properties());
      EXPECT_EQ(inspection.evidence[0].source.note, "PolicyCenter product.properties marker discovered");
    }
  }
  put(project.product_properties(), "product.name=\xff\n");
  EXPECT_TRUE(inspect_project_for_application(project, std::nullopt).error().is<VelmoraError::Io>());
}

TEST_F(ApdInspectionTest, PolicyLinePatternMarkers) {
  product("product.name=PolicyCenter\n");
  put(patterns / "a" / "b" / "Deep.xml", R"(<PolicyLinePattern apdManaged="false"/>)");
  put(patterns / "Namespaced.xml", R"(<p xmlns:x="urn:x" x:apdManaged="true"/>)");
  put(patterns / "Upper.XML", R"(<p apdManaged="true"/>)");
  put(patterns / "Malformed.xml", R"(<p apdManaged="true">)");
  put(patterns / "Text.xml", R"(<p>apdManaged</p>)");
  put(dir.path() / "outside.xml", R"(<p apdManaged="true"/>)");
  fs::create_symlink(dir.path() / "outside.xml", patterns / "Link.xml");

  auto inspection = inspect();
  ASSERT_EQ(inspection.config.policy_line_pattern_files.size(), 1U);
  EXPECT_EQ(inspection.config.policy_line_pattern_files[0].path, patterns / "a" / "b" / "Deep.xml");
  EXPECT_EQ(inspection.config.policy_line_pattern_files[0].note, "Policy line pattern XML declares apdManaged");
  ASSERT_EQ(inspection.evidence.size(), 2U);
  EXPECT_EQ(inspection.evidence[1].kind, ApdEvidenceKind::policy_line_pattern);
  EXPECT_TRUE(inspection.is_apd);
  EXPECT_FALSE(inspection.apd_marker_missing);

  // Another product: the marker files are still evidence, but the project is not APD.
  product("product.name=ClaimCenter\n");
  inspection = inspect();
  EXPECT_FALSE(inspection.is_apd);
  EXPECT_TRUE(inspection.apd_marker_missing);
  ASSERT_EQ(inspection.evidence.size(), 1U);
  EXPECT_EQ(inspection.evidence[0].kind, ApdEvidenceKind::policy_line_pattern);
}

TEST_F(ApdInspectionTest, MessagesAndDefaults) {
  product("product.name=PolicyCenter\n");
  auto inspection = inspect();
  EXPECT_FALSE(inspection.is_apd);
  const auto& summary = inspection.access_refresh.summary;
  EXPECT_EQ(inspection.messages,
            (std::vector<std::string>{"Server run configuration was not found, so APD runtime metadata could not be "
                                      "inspected.",
                                      std::string(kNotFoundMarker), std::string(kNoRest), summary}));
  EXPECT_TRUE(inspection.access_refresh.manual_access_key_url_required);
  EXPECT_FALSE(inspection.access_refresh.access_key_url);
  EXPECT_FALSE(inspection.access_refresh.browser_execution_allowed);
  EXPECT_FALSE(inspection.access_refresh.network_execution_allowed);
  EXPECT_EQ(inspection.screen_targets, ApdScreenAutomationTargets::defaults());
  EXPECT_EQ(inspection.screen_targets.token_textarea_selector, R"(textarea[id$="tokenTextArea_Input"])");
  EXPECT_EQ(inspection.config.configuration_root, dir.path() / "modules" / "configuration");
  EXPECT_EQ(inspection.vcs_kind, project::VcsKind::None);

  // An APD project whose Server has no resolvable port: the probe message comes before the summary.
  put(patterns / "P.xml", R"(<p apdManaged="true"/>)");
  server_configuration("-Xmx1g");
  inspection = inspect("   ");
  ASSERT_TRUE(inspection.config.run_configuration);
  EXPECT_EQ(inspection.config.run_configuration->main_class_name, "a.Main");
  EXPECT_EQ(inspection.messages, (std::vector<std::string>{std::string(kLocalEvidence), std::string(kProbe), summary}));

  server_configuration("-Dgw.port=+8180 -Dgw.pc.env=dev");
  inspection = inspect();
  ASSERT_TRUE(inspection.access_refresh.running_server_probe);
  const auto& probe = *inspection.access_refresh.running_server_probe;
  EXPECT_EQ(probe.server_url, "http://127.0.0.1:8180/pc/PolicyCenter.do");
  EXPECT_EQ(probe.port, 8180);
  EXPECT_EQ(probe.application_name, "Server");
  EXPECT_EQ(probe.run_configuration_path, dir.path() / ".idea/runConfigurations/Server.xml");
  EXPECT_EQ(inspection.messages, (std::vector<std::string>{std::string(kLocalEvidence), summary}));

  EXPECT_EQ(inspect("Other").messages.front(),
            "Other run configuration was not found, so APD runtime metadata could not be inspected.");
}

TEST_F(ApdInspectionTest, PatternFileSizeLimit) {
  product("product.name=PolicyCenter\n");
  std::string exact(kPolicyLinePatternXmlLimit, ' ');
  put(patterns / "Exact.xml", exact);
  EXPECT_TRUE(inspect_project_for_application(project, std::nullopt));
  // A marker file at the limit is parsed whole, however many elements it holds.
  std::string marker = R"(<p apdManaged="true">)";
  const std::string end = "</p>";
  while (marker.size() + 4 + end.size() <= kPolicyLinePatternXmlLimit) marker += "<a/>";
  marker += std::string(kPolicyLinePatternXmlLimit - marker.size() - end.size(), ' ') + end;
  put(patterns / "Large.xml", marker);
  auto large = inspect();
  ASSERT_EQ(large.config.policy_line_pattern_files.size(), 1U);
  EXPECT_TRUE(large.is_apd);
  fs::remove(patterns / "Large.xml");
  put(patterns / "Exact.xml", exact + " ");
  auto over = inspect_project_for_application(project, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            fmt::format("APD policy line pattern XML `{}` exceeds the 8388608 byte inspection limit",
                        (patterns / "Exact.xml").string()));
}

TEST_F(ApdInspectionTest, CancellationYieldsNoRecord) {
  product("product.name=PolicyCenter\n");
  put(patterns / "P.xml", R"(<p apdManaged="true"/>)");
  put(patterns / "sub" / "Q.xml", R"(<p apdManaged="true"/>)");
  // Cancelling at each successive checkpoint gives the cancelled outcome; never cancelling
  // gives the record. The number of checkpoints is finite.
  int checkpoints = 0;
  auto full = inspect_project_for_application_cancellable_inner(project, std::nullopt, [&] {
    ++checkpoints;
    return false;
  });
  ASSERT_TRUE(full && *full);
  for (int cancel_at = 1; cancel_at <= checkpoints; ++cancel_at) {
    int calls = 0;
    auto outcome =
        inspect_project_for_application_cancellable_inner(project, std::nullopt, [&] { return ++calls == cancel_at; });
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(*outcome) << cancel_at;
    EXPECT_EQ(calls, cancel_at);
  }
  // A product.properties that can't be read is never touched when the first check cancels.
  put(project.product_properties(), "\xff");
  auto first = inspect_project_for_application_cancellable_inner(project, std::nullopt, [] { return true; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
}

}  // namespace
}  // namespace velmora::apd::discovery
