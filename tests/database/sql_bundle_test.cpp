// The bundle layout and the project artifact writer: folders, clearing only known files, relative
// targets, a competing writer, the size bound and links.

#include "database/bundle/sql_bundle.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "confined_fs/stage_hook.hpp"
#include "database/output/project_artifact.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::database;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

namespace {

// Runs the bundle helpers and the artifact writer on real files in temporary folders. The clearing
// test plants files by hand and checks which remain; the artifact tests write, rewrite and remove
// a target, then disturb it in mid-write, exceed the size bound and put a link in its place. This
// label goes into the calls that touch files, and the text of a failed write begins with it.
constexpr std::string_view kLabel = "writing generated cleanup SQL";

TEST(SqlBundle, FoldersAndFileTables) {
  EXPECT_EQ(bundle::sql_bundle_output_directory("/p", bundle::BundleSize::nano), "/p/sql_scripts/nano_scripts");
  EXPECT_EQ(bundle::sql_bundle_output_directory("/p", bundle::BundleSize::mini), "/p/sql_scripts/mini_scripts");
  EXPECT_EQ(bundle::bundle_files(bundle::BundleSize::mini).size(), 5u);
  // Asserted, not just expected, because the next line reads entry 4.
  ASSERT_EQ(bundle::bundle_files(bundle::BundleSize::nano).size(), 17u);
  EXPECT_EQ(bundle::bundle_files(bundle::BundleSize::nano)[4].required_tables.size(), 24u);
  EXPECT_EQ(bundle::parse_bundle_size("nano"), bundle::BundleSize::nano);
  EXPECT_EQ(bundle::parse_bundle_size("Nano"), std::nullopt);
  // ordered_json keeps the order of insertion, so the dumped text also fixes file_name before
  // reason.
  const nlohmann::ordered_json json = bundle::SqlBundleSkippedFile::make("a.sql", "why");
  EXPECT_EQ(json.dump(), R"({"file_name":"a.sql","reason":"why"})");
}

TEST(SqlBundle, ClearingRemovesOnlyTheSizesKnownFiles) {
  TempDir tmp;
  const fs::path mini = bundle::sql_bundle_output_directory(tmp.path(), bundle::BundleSize::mini);
  // The folder doesn't exist yet; that counts as nothing to clear, not as an error.
  EXPECT_TRUE(bundle::clear_known_sql_bundle_files(tmp.path(), bundle::BundleSize::mini, kLabel).value().empty());
  write_file_creating_parents(mini / "1. policyperiod_cleanup.sql", "a");
  write_file(mini / "5. cleanup_index_rebuild.sql", "b");
  write_file(mini / "notes.sql", "mine");
  // Being known to the other size isn't enough: the mini run must leave this file alone.
  write_file(mini / "16. cleanup_index_rebuild_all_tables.sql", "a nano name");
  const auto removed = bundle::clear_known_sql_bundle_files(tmp.path(), bundle::BundleSize::mini, kLabel);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, (std::vector<std::string>{"1. policyperiod_cleanup.sql", "5. cleanup_index_rebuild.sql"}));
  EXPECT_TRUE(fs::exists(mini / "notes.sql"));
  EXPECT_TRUE(fs::exists(mini / "16. cleanup_index_rebuild_all_tables.sql"));
}

TEST(ProjectArtifact, WritesCreateFoldersAndResolveRelativeTargetsAgainstTheCurrentFolder) {
  TempDir tmp;
  const fs::path root = tmp / "project";
  fs::create_directories(root);
  const auto previous = fs::current_path();
  // The current folder belongs to the whole process. It is put back before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests in this temporary folder.
  fs::current_path(tmp.path());
  auto written = output::write_project_artifact("project", "project/sql_scripts/mini_scripts/x.sql", "one", kLabel);
  fs::current_path(previous);
  ASSERT_TRUE(written) << written.error().text();
  // Both arguments were relative, but the returned path is absolute, so it still works after the
  // folder is switched back.
  EXPECT_EQ(*written, root / "sql_scripts/mini_scripts/x.sql");
  EXPECT_EQ(read_file(*written), "one");
  // The same bytes again, then new ones.
  ASSERT_TRUE(output::write_project_artifact(root, *written, "one", kLabel));
  ASSERT_TRUE(output::write_project_artifact(root, *written, "two", kLabel));
  EXPECT_EQ(read_file(*written), "two");
  // The first call reports that it removed the file, the second that there was none, which is a
  // success too.
  EXPECT_TRUE(output::remove_project_artifact_if_exists(root, *written, kLabel).value());
  EXPECT_FALSE(output::remove_project_artifact_if_exists(root, *written, kLabel).value());
}

TEST(ProjectArtifact, ACompetingWriterKeepsItsBytes) {
  TempDir tmp;
  const fs::path target = tmp / "sql_scripts/x.sql";
  write_file_creating_parents(target, "old");
  // Limits the hook to one write even if the stage comes round again, and proves afterwards that
  // the stage was reached at all.
  bool rewritten = false;
  // The other writer steps in after the old bytes were read and before the new ones are in place,
  // so what the write is based on no longer matches the file. It must then fail and not overwrite
  // "theirs".
  confined_fs::set_stage_hook([&](std::string_view stage, std::string_view) {
    if (!rewritten && stage == "after the bytes were read") {
      rewritten = true;
      write_file(target, "theirs");
    }
  });
  const auto written = output::write_project_artifact(tmp.path(), target, "ours", kLabel);
  // The hook holds references to this test's locals, so it is cleared before any assertion can
  // leave the test.
  confined_fs::set_stage_hook({});
  ASSERT_TRUE(rewritten);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with(std::string(kLabel) + " `" + target.string() + "`: "))
      << written.error().text();
  EXPECT_EQ(read_file(target), "theirs");
}

TEST(ProjectArtifact, TheSizeBoundAndLinks) {
  TempDir tmp;
  const fs::path target = tmp / "big.sql";
  // Exactly at the bound the write succeeds; one byte more is refused and leaves no file behind.
  std::string bytes(output::kMaxArtifactBytes, 'x');
  ASSERT_TRUE(output::write_project_artifact(tmp.path(), target, bytes, kLabel));
  bytes.push_back('x');
  EXPECT_FALSE(output::write_project_artifact(tmp.path(), tmp / "bigger.sql", bytes, kLabel));
  EXPECT_FALSE(fs::exists(tmp / "bigger.sql"));
  bytes.clear();
  bytes.shrink_to_fit();
  fs::remove(target);

  write_file(tmp / "real.sql", "keep");
  // The link points to a file inside the same root, so it is refused for being a link, not for
  // leading outside.
  fs::create_symlink(tmp / "real.sql", tmp / "link.sql");
  // Checks the result itself, not its value: a link is an error, unlike a missing file, which
  // gives a successful false.
  EXPECT_FALSE(output::remove_project_artifact_if_exists(tmp.path(), tmp / "link.sql", kLabel));
  EXPECT_TRUE(fs::is_symlink(tmp / "link.sql"));
  EXPECT_FALSE(output::write_project_artifact(tmp.path(), tmp / "link.sql", "x", kLabel));
  EXPECT_EQ(read_file(tmp / "real.sql"), "keep");
}

}  // namespace
