/*
 * Checks the JSON file that records which profile directory owns a project: creating it, reading
 * it back, confirming that it is unchanged and removing it. The fixture holds two contexts of one
 * project; the pointer is stored at the path given by `project` and names the profile of `owner`.
 * The expected text is built by hand in pointer_text, so the file's layout is under test too, and
 * the bad variants are small departures from a good text.
 */
#include "lightweight_ide/owner_pointer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

class LightweightIdeOwnerPointerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The order of these members matters: this one needs dir, and owner below needs
  // project.project_root.
  LightweightIdeContext project = resolve_context(testing::make_project(dir.path())).value();
  LightweightIdeContext owner =
      resolve_context_for_profile_path(project.project_root, project.project_root / "studio/cfg").value();

  std::string inconsistent() const {
    return fmt::format(
        "Lightweight IDE profile ownership pointer `{}` is internally inconsistent; refusing an ambiguous profile "
        "recovery",
        project.owner_pointer_path.native());
  }
  // Doubled braces are fmt's escape for a single one. Key order, indentation and the final newline
  // all count, because the result is compared with the written text byte for byte.
  std::string pointer_text(const std::string& relative, const std::string& root_id,
                           const std::string& profile_id) const {
    return fmt::format(
        "{{\n  \"schema_version\": \"lightweight_ide_owner.v1\",\n  \"project_root_id\": \"{}\",\n  "
        "\"profile_config_relative_path\": \"{}\",\n  \"profile_config_id\": \"{}\"\n}}\n",
        root_id, relative, profile_id);
  }
};

TEST_F(LightweightIdeOwnerPointerTest, APointerIsCreatedOnceVerifiedAndRemovedOnlyUnchanged) {
  // nullopt says that no pointer was seen earlier, so this passes only while the file is absent.
  // The same expectation fails below, once the file exists.
  EXPECT_TRUE(ensure_owner_pointer_unchanged(project, std::nullopt, "while acquiring its profile locks"));
  auto written = persist_owner_pointer(project, owner);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->text, pointer_text("studio/cfg", project.project_root_id, owner.profile_config_id));
  EXPECT_EQ(resolve_owner_context(project, written->pointer).value().profile_config_dir, owner.profile_config_dir);
  EXPECT_EQ(error_of(ensure_owner_pointer_unchanged(project, std::nullopt, "during its final safety check")),
            "Lightweight IDE profile ownership pointer changed during its final safety check; no additional profile "
            "file was changed");
  // Persisting only creates. A second call fails even though it would write the same content.
  EXPECT_FALSE(persist_owner_pointer(project, owner));
  EXPECT_EQ(read_file(project.owner_pointer_path), written->text);

  // White space alone is a change.
  write_file(project.owner_pointer_path, written->text + " ", 0600);
  EXPECT_FALSE(ensure_owner_pointer_unchanged(project, *written, "while re-reading"));
  EXPECT_FALSE(remove_owner_pointer_if_unchanged(project, written->text));
  EXPECT_TRUE(fs::exists(project.owner_pointer_path));
  // Removal compares the caller's text with the bytes on disk, so the text that includes the added
  // space is now the one that matches.
  EXPECT_TRUE(remove_owner_pointer_if_unchanged(project, written->text + " "));
  EXPECT_FALSE(fs::exists(project.owner_pointer_path));
}

TEST_F(LightweightIdeOwnerPointerTest, MalformedOrForeignPointersAreRefused) {
  const auto root_id = project.project_root_id;
  const auto good = pointer_text("studio/cfg", root_id, owner.profile_config_id);
  // These fail by shape, before any value is compared: a text cut off before its closing brace, a
  // number as the schema with the other keys missing, the last key left out, and an unknown key
  // added.
  for (const auto& text :
       {good.substr(0, good.size() - 3), std::string("{\"schema_version\": 1}"),
        good.substr(0, good.rfind(",")) + "\n}\n", good.substr(0, good.size() - 2) + ",\n  \"extra\": \"x\"\n}\n"}) {
    write_file(project.owner_pointer_path, text, 0600);
    EXPECT_TRUE(
        error_of(read_owner_pointer(project)).starts_with("failed to parse Lightweight IDE profile ownership pointer"))
        << text;
  }
  auto upper = root_id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // These have the right shape, so the refusal comes from comparing values. Three spell studio/cfg
  // in a form that is not normalised, one has the root id in capitals, and the last names a
  // directory that does not give the stored profile id.
  for (const auto& text : {pointer_text("./studio/cfg", root_id, owner.profile_config_id),
                           pointer_text("studio/cfg/", root_id, owner.profile_config_id),
                           pointer_text("studio/../studio/cfg", root_id, owner.profile_config_id),
                           pointer_text("studio/cfg", upper, owner.profile_config_id),
                           pointer_text("studio/other", root_id, owner.profile_config_id)}) {
    write_file(project.owner_pointer_path, text, 0600);
    EXPECT_EQ(error_of(read_owner_pointer(project)), inconsistent()) << text;
  }
  // A profile that is the project root is written as a single dot, and its profile id is then
  // project_root_identity of that root.
  write_file(project.owner_pointer_path, pointer_text(".", root_id, project_root_identity(project.project_root)), 0600);
  EXPECT_TRUE(read_owner_pointer(project)) << error_of(read_owner_pointer(project));
  // Content is not enough: the well-formed text is refused when the file can be read by others.
  write_file(project.owner_pointer_path, good, 0644);
  EXPECT_FALSE(read_owner_pointer(project));
}

}  // namespace
}  // namespace velmora::lightweight_ide
