/*
 * Checks how the active configuration and plug-ins directories are chosen: the user's defaults
 * unless the project's .idea/settings/idea.properties names others. Each test writes that file,
 * resolves again and compares paths or the exact error text. Named directories must lie inside the
 * project and may not be reached through links. The property reader is also called directly for
 * its syntax rules.
 */
#include "ide_plugins/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_plugins/plugin_fixtures.hpp"

namespace velmora::ide_plugins {
namespace {

using testing::TempDir;
using testing::plugins::put;

class PluginProfile : public ::testing::Test {
 protected:
  // The project directory has to exist before its canonical path can be taken, so root_ is set
  // here and not in its declaration. The default directory is never created: resolving must work
  // without it.
  PluginProfile() {
    std::filesystem::create_directories(dir_ / "project");
    root_ = *canonical_project_root(dir_ / "project");
    defaults_ = dir_.path() / "home/JetBrains/Studio";
  }
  std::filesystem::path properties() const { return root_ / ".idea/settings/idea.properties"; }
  // Overwrites the properties file before resolving, so only the latest contents count, while
  // other files a test puts in the project remain for later calls.
  Result<ActivePluginProfile> resolve(std::string_view contents) {
    put(properties(), contents);
    return resolve_active_plugin_profile(root_, defaults_);
  }
  // Takes the error without checking for one, so use it only with contents that must fail.
  std::string error(std::string_view contents) { return resolve(contents).error().text(); }
  // Builds the common part of the messages, ending with the quoted key. Where a message goes on,
  // the caller appends the rest, such as " value".
  std::string file_error(std::string_view what, std::string_view key) {
    return fmt::format("Studio idea.properties file `{}` {} `{}`", properties().string(), what, key);
  }

  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path defaults_;
};

TEST_F(PluginProfile, WithoutPropertiesTheUserProfile) {
  auto profile = resolve_active_plugin_profile(root_, defaults_);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->config_directory, defaults_);
  EXPECT_EQ(profile->plugins_directory, defaults_ / "plugins");
  EXPECT_EQ(profile->confinement_root, std::nullopt);

  // Only the plug-ins directory named: the user's configuration, the project's plug-ins.
  profile = resolve("idea.plugins.path=$PROJECT_DIR$/plugins\n");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->config_directory, defaults_);
  EXPECT_EQ(profile->plugins_directory, root_ / "plugins");
  // Naming only a plug-ins directory sets no confinement root; that comes with a configuration
  // directory inside the project.
  EXPECT_EQ(profile->confinement_root, std::nullopt);
  // The variable expands to the user's default directory, which is outside the project. The same
  // path that is fine as a default is refused once the file names it.
  EXPECT_EQ(error("idea.plugins.path=${idea.config.path}/plugins\n"),
            fmt::format("refusing to use `idea.plugins.path` outside the selected project root: {}",
                        (defaults_ / "plugins").string()));
}

TEST_F(PluginProfile, ProjectConfiguration) {
  auto profile = resolve("# comment\nidea.config.path=${PROJECT_DIR}/config\r\n");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->config_directory, root_ / "config");
  EXPECT_EQ(profile->plugins_directory, root_ / "config/plugins");
  EXPECT_EQ(profile->confinement_root, root_);
  // The directory a does not exist, so the path is simplified as text without asking the disk.
  EXPECT_EQ(resolve("idea.config.path=$PROJECT_DIR$/a/../config")->config_directory, root_ / "config");
  // A relative value counts from the project root, and the doubled slash collapses: cfg//p becomes
  // cfg/p.
  EXPECT_EQ(resolve("idea.config.path=cfg\nidea.plugins.path=${idea.config.path}//p")->plugins_directory,
            root_ / "cfg/p");
  for (const char* line : {"idea.config.path = config", "idea.config.path:config", "idea.config.path config",
                           "  idea.config.path=\\u0063onfig"}) {
    EXPECT_EQ(resolve(line)->config_directory, root_ / "config") << line;
  }

  const auto outside = [&](const std::filesystem::path& path) {
    return fmt::format("refusing to use `idea.config.path` outside the selected project root: {}", path.string());
  };
  // The project root itself is refused; the directory has to lie below it.
  EXPECT_EQ(error("idea.config.path=$PROJECT_DIR$"), outside(root_));
  EXPECT_EQ(error("idea.config.path=$PROJECT_DIR$/../other"), outside(root_.parent_path() / "other"));
  EXPECT_EQ(error("idea.config.path=/etc/x"), outside("/etc/x"));
  // The configuration path cannot be defined through itself, although the same variable works in
  // the plug-ins path.
  EXPECT_EQ(error("idea.config.path=${idea.config.path}/x"),
            fmt::format("Studio idea.properties file `{}` cannot expand `{{idea.config.path}}` in `idea.config.path`",
                        properties().string()));
  EXPECT_EQ(error("idea.config.path=$HOME/x"), file_error("has an unsupported variable in", "idea.config.path"));
  EXPECT_EQ(error("idea.config.path=   "), file_error("has an empty or malformed", "idea.config.path") + " value");
  put(root_ / "file", "");
  EXPECT_EQ(error("idea.config.path=file"),
            fmt::format("`idea.config.path` is not a regular non-symlink directory: {}", (root_ / "file").string()));
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", root_ / "link");
  // link/config does not exist, yet the message names the link: parents are checked, not just the
  // final directory.
  EXPECT_EQ(error("idea.config.path=link/config"),
            fmt::format("`idea.config.path` traverses a symlink at {}", (root_ / "link").string()));
}

TEST_F(PluginProfile, PropertiesReader) {
  // Repeating a key fails even with equal values. The escapes fail for having three digits, a
  // letter that is not hexadecimal, and half of a surrogate pair. A single backslash at the end
  // would continue the line, which is not supported.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"idea.config.path=a\nidea.config.path=a\n", file_error("contains multiple", "idea.config.path") + " entries"},
      {"idea.config.path=\\u004", file_error("has an invalid Unicode escape in", "idea.config.path")},
      {"idea.config.path=\\u00G1", file_error("has an invalid Unicode escape in", "idea.config.path")},
      {"idea.config.path=\\uD800", file_error("has an invalid Unicode escape in", "idea.config.path")},
      {"idea.config.path=a\\", file_error("has an unsupported continued", "idea.config.path") + " value"},
  };
  for (const auto& [contents, message] : failures) EXPECT_EQ(error(contents), message) << contents;

  const auto read = [&](std::string_view text) {
    return read_unique_idea_property(text, "idea.config.path", properties());
  };
  // Both comment signs, a key without a separator and a key containing an escape count as no
  // entry. The result is success without a value.
  EXPECT_EQ(*read("#idea.config.path=x\n!idea.config.path=y\nidea.config.path\nidea\\.config.path=z"), std::nullopt);
  // The text ends in two backslashes, which is one escaped backslash and not a continued line.
  EXPECT_EQ(**read("idea.config.path=a\\\\"), "a\\");
  EXPECT_EQ(**read("idea.config.path=\\u+041\\t\\x"), "A\tx");
  EXPECT_EQ(**read("idea.config.path=  spaced  "), "spaced");
}

TEST_F(PluginProfile, PropertiesFileItself) {
  std::filesystem::create_directories(dir_ / "other/settings");
  put(dir_ / "other/settings/idea.properties", "idea.config.path=config\n");
  std::filesystem::create_directory_symlink(dir_ / "other", root_ / ".idea");
  EXPECT_EQ(resolve_active_plugin_profile(root_, defaults_).error().text(),
            fmt::format("`Studio idea.properties` traverses a symlink at {}", (root_ / ".idea").string()));
  // Deleting the target leaves .idea as a dangling link.
  std::filesystem::remove_all(dir_ / "other");
  // Nothing behind the link: the file is absent.
  EXPECT_EQ(resolve_active_plugin_profile(root_, defaults_)->config_directory, defaults_);
  // The link has to go before a real .idea directory can be created in its place.
  std::filesystem::remove(root_ / ".idea");

  put(root_ / "real.properties", "");
  std::filesystem::create_directories(properties().parent_path());
  // The target is a regular file inside the project, and the link is still refused.
  std::filesystem::create_symlink(root_ / "real.properties", properties());
  EXPECT_EQ(resolve_active_plugin_profile(root_, defaults_).error().text(),
            fmt::format("Studio idea.properties is not a regular non-symlink file: {}", properties().string()));
  std::filesystem::remove(properties());

  // 262'145 is one byte over 256 * 1024. The contents are one long comment line, so nothing but
  // the size can be at fault.
  EXPECT_EQ(error(std::string(262'145, '#')),
            fmt::format("Studio idea.properties at {} is not a regular file within the 262144-byte limit",
                        properties().string()));
  EXPECT_EQ(error("\xff"), fmt::format("Studio idea.properties is not valid UTF-8: {}", properties().string()));
}

}  // namespace
}  // namespace velmora::ide_plugins
