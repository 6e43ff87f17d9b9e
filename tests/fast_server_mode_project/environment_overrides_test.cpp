/*
 * Runs the environment-override inspection against a throwaway project on disk and checks which
 * `env`-qualified config.xml parameters are reported, in what order and with what wording. Each
 * test writes its parameters through the Project fixture and then calls messages, which flattens
 * the records or the error into strings so that one vector comparison covers both outcomes. The
 * second test deletes config.xml last, because queries after that can no longer succeed.
 */
#include <gtest/gtest.h>

#include "fast_server_mode/project_inspection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace environment_overrides_test {

namespace fs = std::filesystem;

struct Project {
  testing::TempDir tmp;
  // tmp has to stay declared before root and states, since both are initialised from its path;
  // destruction runs in reverse, so states goes before the directory does.
  fs::path root = fs::canonical(tmp.path()) / "project";
  testing::ScopedEnv states{"VELMORA_FAST_SERVER_MODE_STATE_DIR", (fs::canonical(tmp.path()) / "states").string()};

  explicit Project(const std::string& params) {
    testing::write_file_creating_parents(root / "modules/configuration/product.properties",
                                         "product.name=PolicyCenter\n");
    testing::write_file_creating_parents(root / "modules/configuration/config/config.xml",
                                         "<config>\n" + params + "</config>\n");
  }
  std::vector<std::string> messages(std::string_view environment) const {
    std::vector<std::string> out;
    auto found = inspect_fast_server_mode_environment_overrides(root, environment);
    // A failure becomes a single "error: ..." entry, so an empty vector always means a successful
    // inspection without findings.
    if (!found) return {"error: " + found.error().text()};
    for (const auto& record : *found) out.push_back(record.parameter + ": " + record.message);
    return out;
  }
};

TEST(FastServerModeEnvironmentOverrides, ReportsDistinctOverridesOfManagedValues) {
  const Project project(
      "<param name=\"SessionTimeoutSecs\" value=\"3600\"/>\n"
      "<param name=\"SessionTimeoutSecs\" env=\"LOCAL\" value=\"1800\"/>\n"
      "<param name=\"SessionTimeoutSecs\" env=\"local\" value=\"600\"/>\n"
      "<param name=\"SessionTimeoutSecs\" env=\"Local\" value=\"600\"/>\n"
      "<param name=\"ClusteringEnabled\" env=\"local\"/>\n"
      "<param name=\"ClusteringEnabled\" env=\"prod\" value=\"true\"/>\n"
      "<param name=\"Unmanaged\" env=\"local\" value=\"x\"/>\n");
  // The SessionTimeoutSecs overrides give one record: 1800 equals the managed value and the second
  // 600 repeats the first. A param without a value is reported with an empty one. The message
  // quotes the managed 1800, not the 3600 in the file, and ClusteringEnabled comes first although
  // it stands later in config.xml.
  EXPECT_EQ(project.messages(" local "),
            (std::vector<std::string>{
                "ClusteringEnabled: Environment `local` overrides base parameter `ClusteringEnabled` with ``; the "
                "base Fast Server Mode value `false` is not effective for that Application environment.",
                "SessionTimeoutSecs: Environment `local` overrides base parameter `SessionTimeoutSecs` with `600`; "
                "the base Fast Server Mode value `1800` is not effective for that Application environment."}));
  EXPECT_TRUE(project.messages("   ").empty());
  EXPECT_EQ(project.messages(std::string(256, 'e')).size(), 0U);
  // One character past 256 yields a record under `application_environment`, not an "error: "
  // entry.
  EXPECT_EQ(project.messages(std::string(257, 'e')).size(), 1U);
  EXPECT_TRUE(project.messages(std::string(257, 'e'))[0].starts_with("application_environment: Application "));
}

TEST(FastServerModeEnvironmentOverrides, StopsAfterThirtyOneAndFailsWithoutConfig) {
  std::string params;
  for (int i = 0; i < 40; ++i) {
    params += "<param name=\"ClusteringEnabled\" env=\"dev\" value=\"v" + std::to_string(i) + "\"/>\n";
  }
  const Project project(params);
  const auto found = project.messages("dev");
  // 40 distinct values v0 to v39 give 31 records plus one closing summary. The ASSERT also keeps
  // back() from running on an empty vector.
  ASSERT_EQ(found.size(), 32U);
  EXPECT_EQ(found.back(),
            "additional_environment_overrides: Environment `dev` has additional Fast Server Mode config.xml overrides; "
            "only the first 31 distinct overrides are reported.");
  fs::remove(project.root / "modules/configuration/config/config.xml");
  EXPECT_EQ(
      project.messages("dev"),
      (std::vector<std::string>{"error: required file `modules/configuration/config/config.xml` does not exist"}));
}

}  // namespace environment_overrides_test
}  // namespace velmora::fast_server_mode_project
