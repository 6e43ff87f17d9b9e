#include "ide_runtime/open_ide_studio_profile.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/profile_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::profile::put;

struct StudioProfileFixture {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path properties = root / ".idea/settings/idea.properties";
  std::string config = (root / ".idea/settings/config").string();
  std::string system = (root / ".idea/settings/system").string();
  StudioProfileFixture() { fs::create_directories(root); }
  std::optional<std::string> prepared(bool overwrite) const {
    auto file = open_ide_studio_properties_prepared_file(root, overwrite);
    EXPECT_TRUE(file) << file.error().text();
    if (!file || !*file) return std::nullopt;
    EXPECT_EQ((*file)->first.path, properties);
    EXPECT_EQ((*file)->second.code, "project_studio_properties_prepared");
    return (*file)->first.contents;
  }
};

TEST(StudioPropertiesPreparation, RenderedLayouts) {
  StudioProfileFixture f;
  const std::string rendered = "idea.config.path=" + f.config + "\n\nidea.system.path=" + f.system + "\n";
  EXPECT_EQ(f.prepared(true), rendered);
  put(f.properties, "a=b\n");
  EXPECT_EQ(f.prepared(true), "a=b\n\n" + rendered);
  put(f.properties, "idea.config.path=" + f.config + "\r\nidea.system.path=" + f.system);
  EXPECT_EQ(f.prepared(true), std::nullopt);
  put(f.properties, "idea.config.path = " + f.config + "\n# idea.system.path=/elsewhere\nidea.system.path=" + f.system);
  EXPECT_EQ(f.prepared(true),
            "idea.config.path=" + f.config + "\n# idea.system.path=/elsewhere\nidea.system.path=" + f.system + "\n");
  // Kept without overwriting when set; only a blank value is filled in.
  put(f.properties, "idea.config.path=$PROJECT_DIR$/.idea/settings/config\nidea.system.path=\n");
  EXPECT_EQ(f.prepared(false),
            "idea.config.path=$PROJECT_DIR$/.idea/settings/config\nidea.system.path=" + f.system + "\n");
  EXPECT_EQ(f.prepared(true), "idea.config.path=" + f.config + "\nidea.system.path=" + f.system + "\n");
}

TEST(StudioPropertiesPreparation, Refusals) {
  StudioProfileFixture f;
  put(f.properties, "idea.system.path=/outside\n");
  EXPECT_EQ(open_ide_studio_properties_prepared_file(f.root, true).error().text(),
            "refusing to use Studio system path outside project root from `" + f.properties.string() + "`: `/outside`");
  put(f.properties, "idea.config.path=a\nidea.config.path=b\n");
  EXPECT_EQ(open_ide_studio_properties_prepared_file(f.root, true).error().text(),
            "Studio idea.properties file `" + f.properties.string() + "` contains multiple `idea.config.path` entries");
  fs::remove(f.properties);
  put(f.dir / "real.properties", "");
  fs::create_symlink(f.dir / "real.properties", f.properties);
  EXPECT_EQ(open_ide_studio_properties_prepared_file(f.root, true).error().text(),
            "refusing to update Studio idea.properties through non-plain file `" + f.properties.string() + "`");
}

TEST(StudioTrustState, MergedAndWrittenInTheFixedLayout) {
  StudioProfileFixture f;
  const testing::ScopedEnv home("HOME", fs::canonical(f.dir.path()).c_str());
  const fs::path trust = f.root / ".idea/settings/config/options/trusted-paths.xml";
  put(trust,
      "<application><component name=\"Trusted.Paths\"><option name=\"TRUSTED_PROJECT_PATHS\"><map>"
      "<entry key=\"/z&amp;\" value=\"false\"/><entry key=\"" +
          f.root.string() +
          "\" value=\"false\"/>"
          "</map></option></component><other/></application>");
  ASSERT_TRUE(prepare_open_ide_trust_state(f.root));
  const std::string relative = "$USER_HOME$/" + f.root.lexically_relative(fs::canonical(f.dir.path())).string();
  const std::string expected =
      "<application>\n  <component name=\"Trusted.Paths\">\n    <option name=\"TRUSTED_PROJECT_PATHS\">\n      <map>\n"
      "        <entry key=\"" +
      relative + "\" value=\"true\" />\n        <entry key=\"" + f.root.string() +
      "\" value=\"true\" />\n        <entry key=\"/z&amp;\" value=\"false\" />\n      </map>\n    </option>\n"
      "  </component>\n  <component name=\"Trusted.Paths.Settings\">\n    <option name=\"TRUSTED_PATHS\">\n      "
      "<list>\n"
      "        <option value=\"" +
      f.root.string() + "\" />\n        <option value=\"" + relative +
      "\" />\n      </list>\n    </option>\n  </component>\n</application>\n";
  EXPECT_EQ(testing::read_file(trust), expected);

  // Already trusted (TRUE in capitals counts): nothing is written.
  const std::string capitals = [&] {
    std::string text = expected;
    for (std::size_t at = text.find("value=\"true\""); at != std::string::npos; at = text.find("value=\"true\"", at)) {
      text.replace(at, 12, "value=\"TRUE\"");
    }
    return text;
  }();
  put(trust, capitals);
  ASSERT_TRUE(prepare_open_ide_trust_state(f.root));
  EXPECT_EQ(testing::read_file(trust), capitals);

  put(trust, "<application>");
  EXPECT_NE(prepare_open_ide_trust_state(f.root).error().text().find("failed to parse Studio trusted paths file `" +
                                                                     trust.string() + "`: "),
            std::string::npos);
  // A link at the trust file's path is refused, its target untouched.
  fs::remove(trust);
  put(f.dir / "redirect.xml", "keep");
  fs::create_symlink(f.dir / "redirect.xml", trust);
  EXPECT_EQ(prepare_open_ide_trust_state(f.root).error().text(),
            "refusing to replace non-plain Studio logging settings `" + trust.string() + "`");
  EXPECT_EQ(testing::read_file(f.dir / "redirect.xml"), "keep");
}

TEST(StudioTrustState, ARootThatIsHomeHasNoUserHomeForm) {
  StudioProfileFixture f;
  const testing::ScopedEnv home("HOME", f.root.c_str());
  ASSERT_TRUE(prepare_open_ide_trust_state(f.root));
  const auto text = testing::read_file(f.root / ".idea/settings/config/options/trusted-paths.xml");
  EXPECT_EQ(text.find("$USER_HOME$"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::ide_runtime
