/*
 * Checks that a database configuration read from a project can be replaced only while the file and
 * its directory are still the ones that were read. ConfigProject lays out a temporary project, and
 * its read() gives the record on which a test then calls replace_atomically, with or without a
 * change on disk in between. A refusal must carry the text in `changed` and leave the file as it
 * was found.
 */
#include "project_database_transfer/implementation/config_file.hpp"

#include <string>

#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file_creating_parents;

constexpr std::string_view changed = "database configuration changed during descriptor-relative operation";

struct ConfigProject {
  // This member must stay first: the two paths below are initialised from it in declaration order.
  TempDir dir;
  fs::path config_dir = dir / "modules/configuration/config";
  fs::path config = config_dir / "database-config.xml";
  explicit ConfigProject(std::string_view content = "<databases/>") { write_file_creating_parents(config, content, 0640); }
  // The two dereferences open the result and then the optional, so the file must exist and be
  // within the size limit when this is called.
  SecureDatabaseConfigFile read() { return std::move(**SecureDatabaseConfigFile::read(dir.path())); }
  std::vector<std::string> names_in_config_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config_dir)) names.push_back(entry.path().filename());
    return names;
  }
};

TEST(SecureConfigFile, ReplacesByOneRenameAndKeepsThePermissions) {
  ConfigProject project;
  auto record = project.read();
  EXPECT_EQ(record.content(), "<databases/>");
  ASSERT_TRUE(record.replace_atomically(project.dir.path(), "<databases>new</databases>"));
  EXPECT_EQ(read_file(project.config), "<databases>new</databases>");
  // Mode 0640 from the constructor must carry over. A file put in place by a rename brings its own
  // mode, so the old one has to be copied to it.
  EXPECT_EQ(fs::status(project.config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A leftover temporary file would show up as a second name.
  EXPECT_EQ(project.names_in_config_dir(), std::vector<std::string>{"database-config.xml"});
  // The record still describes the old file.
  EXPECT_EQ(record.replace_atomically(project.dir.path(), "again").error().text(), changed);
  EXPECT_EQ(read_file(project.config), "<databases>new</databases>");
}

TEST(SecureConfigFile, SizeBoundAndMissingEntries) {
  // A file of exactly the limit is accepted, and one byte more is refused.
  ConfigProject project(std::string(database_config_size_limit, 'x'));
  EXPECT_EQ(project.read().content().size(), database_config_size_limit);
  testing::write_file(project.config, std::string(database_config_size_limit + 1, 'x'));
  EXPECT_EQ(SecureDatabaseConfigFile::read(project.dir.path()).error().text(),
            "database configuration exceeds the supported size");
  fs::remove(project.config);
  const auto missing = SecureDatabaseConfigFile::read(project.dir.path());
  ASSERT_TRUE(missing);
  // A missing file is a success with an empty optional, and so is a missing directory above it.
  EXPECT_FALSE(missing->has_value());
  fs::remove_all(project.dir / "modules/configuration");
  EXPECT_FALSE(SecureDatabaseConfigFile::read(project.dir.path())->has_value());
}

TEST(SecureConfigFile, ChangesAfterReadingRefuseTheReplacement) {
  const struct {
    std::string what;
    std::function<void(ConfigProject&)> change;
  } cases[] = {
      {"one byte edited", [](ConfigProject& p) { testing::write_file(p.config, "<databases/ "); }},
      {"config directory swapped for a link to a copy",
       [](ConfigProject& p) {
         // The copy holds the same text under the same path, so reading the content again would
         // not reveal the swap.
         fs::copy(p.config_dir, p.dir / "copy", fs::copy_options::recursive);
         fs::rename(p.config_dir, p.dir / "moved");
         fs::create_directory_symlink(p.dir / "copy", p.config_dir);
       }},
      {"file replaced by another inode",
       [](ConfigProject& p) {
         // Content and mode equal the original here, so neither of them gives the new inode away.
         testing::write_file(p.dir / "other.xml", "<databases/>", 0640);
         fs::rename(p.dir / "other.xml", p.config);
       }},
      {"permissions changed", [](ConfigProject& p) { fs::permissions(p.config, fs::perms::owner_read | fs::perms::owner_write); }},
  };
  for (const auto& [what, change] : cases) {
    ConfigProject project;
    auto record = project.read();
    change(project);
    // This is read after the change, because a refusal must keep what the other writer left, not
    // bring back the first content.
    const std::string before = read_file(project.config);
    EXPECT_EQ(record.replace_atomically(project.dir.path(), "<new/>").error().text(), changed) << what;
    EXPECT_EQ(read_file(project.config), before) << what;
    for (const auto& name : project.names_in_config_dir()) EXPECT_FALSE(name.starts_with(".database-config.xml.vl-")) << what;
  }
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
