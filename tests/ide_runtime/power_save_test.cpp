#include "ide_runtime/power_save.hpp"

#include <fmt/format.h>

#include "ide_runtime/studio_properties.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class PowerSaveTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path other_xml = root / ".idea/settings/config/options/other.xml";

  void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  void payload(std::string_view json) {
    put(other_xml,
        fmt::format("<application>\n  <component name=\"PropertyService\"><![CDATA[{}]]></component>\n</application>\n",
                    json));
  }
  std::string detect() {
    auto mode = detect_project_power_save_mode(root);
    if (!mode) return "error: " + mode.error().text();
    return *mode ? (**mode ? "on" : "off") : "none";
  }
};

TEST_F(PowerSaveTest, PayloadValues) {
  EXPECT_EQ(detect(), "none");  // no file
  struct Case {
    std::string json, result;
  };
  const std::vector<Case> cases = {
      {R"({"keyToString":{"power.save.mode":" TRUE "}})", "on"},
      {R"({"keyToString":{"power.save.mode":"false"}})", "off"},
      {R"({"keyToString":{"power.save.mode":"yes"}})", "none"},
      {R"({"keyToString":{"power.save.mode":false}})", "off"},
      {R"({"keyToString":{"power.save.mode":1}})", "none"},
      {R"({"keyToString":{}})", "none"},
      {R"({"keyToString":[]})", "none"},
      {R"([1])", "none"},
      {"  ", "none"},
  };
  for (const auto& c : cases) {
    payload(c.json);
    EXPECT_EQ(detect(), c.result) << c.json;
  }
  payload("{nope");
  EXPECT_TRUE(detect().starts_with(
      fmt::format("error: failed to parse Studio PropertyService JSON in `{}`: ", other_xml.string())));
}

TEST_F(PowerSaveTest, DocumentRules) {
  put(other_xml, " \n");
  EXPECT_EQ(detect(), "none");
  put(other_xml, "<application><component name=\"Other\"/></application>");
  EXPECT_EQ(detect(), "none");
  put(other_xml, "<application><component name=\"PropertyService\"><x/></component></application>");
  EXPECT_EQ(detect(), "none");
  put(other_xml, "<settings/>");
  EXPECT_EQ(detect(),
            fmt::format("error: Studio settings file `{}` must have an <application> root", other_xml.string()));
  put(other_xml,
      "<application><component name=\"PropertyService\"/><a><component name=\"PropertyService\"/></a></application>");
  EXPECT_EQ(detect(), fmt::format("error: Studio settings file `{}` contains multiple PropertyService components",
                                  other_xml.string()));
  put(other_xml, "<application>");
  EXPECT_TRUE(
      detect().starts_with(fmt::format("error: failed to parse Studio settings file `{}`: ", other_xml.string())));

  // A link, even to a plain file, is refused; a dangling one counts as no file.
  put(root / "real.xml", "<application/>");
  fs::remove(other_xml);
  fs::create_symlink(root / "real.xml", other_xml);
  EXPECT_EQ(detect(), fmt::format("error: refusing to read Studio Power Save Mode through non-plain file `{}`",
                                  other_xml.string()));
  fs::remove(root / "real.xml");
  EXPECT_EQ(detect(), "none");
}

TEST_F(PowerSaveTest, ConfigurationDirectoryFromIdeaProperties) {
  auto properties = root / ".idea/settings/idea.properties";
  put(root / "profile/options/other.xml",
      R"(<application><component name="PropertyService"><![CDATA[{"keyToString":{"power.save.mode":"true"}}]]></component></application>)");
  put(properties, "idea.config.path=$PROJECT_DIR$/profile\n");
  EXPECT_EQ(detect(), "on");
  put(properties, "idea.config.path=${PROJECT_DIR}/profile\n");
  EXPECT_EQ(detect(), "on");
  put(properties, "idea.config.path = profile\n");
  EXPECT_EQ(detect(), "on");
  put(properties, "idea.config.path=" + (root / "profile").string() + "\n");
  EXPECT_EQ(detect(), "on");
  put(properties, "idea.config.path=   \n");
  EXPECT_EQ(detect(), "none");  // the default directory
  put(properties, "idea.config.path=/elsewhere\n");
  EXPECT_EQ(detect(), "error: refusing to read Studio Power Save Mode outside project root: `/elsewhere`");
  put(properties, "idea.config.path=a\nidea.config.path=a\n");
  EXPECT_EQ(detect(),
            fmt::format("error: Studio idea.properties file `{}` contains multiple `idea.config.path` entries",
                        properties.string()));
  EXPECT_EQ(expand_studio_properties_path("/p", "$PROJECT_DIR$"), "/p/$PROJECT_DIR$");
}

}  // namespace
}  // namespace velmora::ide_runtime
