#include "jar/optimize.hpp"

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "jar/jar_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using velmora::testing::TempDir;

std::filesystem::path put_fixture_jar(const std::filesystem::path& project) {
  const auto jar = project / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
  std::filesystem::create_directories(jar.parent_path());
  std::filesystem::copy_file(fixture_jar(17), jar);
  return jar;
}

std::vector<std::filesystem::path> named(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(OptimizeJar, ExcerptsAroundTheFirstOccurrence) {
  std::string bytes(1020, 'a');
  bytes.replace(1000, 11, "gw.pm.boost");
  EXPECT_EQ(find_bytes_excerpt(bytes, "gw.pm.boost"), bytes.substr(920));
  std::string early(200, 'b');
  early.replace(10, 11, "gw.pm.boost");
  EXPECT_EQ(find_bytes_excerpt(early, "gw.pm.boost"), early.substr(0, 10 + 11 + 80));
  EXPECT_EQ(find_bytes_excerpt("nothing", "gw.pm.boost"), std::nullopt);
  EXPECT_EQ(find_bytes_excerpt(std::string("\xFFgw.pm.boost", 12), "gw.pm.boost"), "\xEF\xBF\xBDgw.pm.boost");
}

TEST(OptimizeJar, InspectionFindsThePropertiesBacksUpAndCompares) {
  const TempDir tmp;
  const velmora::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const TempDir project;
  velmora::testing::ZipSpec spec;
  spec.entries.push_back(zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nX-Note: gw.pm.boost\n"));
  spec.entries.push_back(zip_entry("com/zedorizid/pc/X.class", "..gw.pm.boost..gw.pm.skipvalidation..", true));
  spec.entries.push_back(zip_entry("plain.txt", "nothing here"));
  const auto jar = project / "repository/com/zedorizid/pc/pc/1.0.0/pc-1.0.0.jar";
  velmora::testing::write_file_creating_parents(jar, velmora::testing::build_zip(spec));
  velmora::testing::write_file(project / "pc-1.0.0.jar", velmora::testing::read_file(jar));

  const auto report = inspect_jar({jar, guess_original_jar_path(project.path(), jar)});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->entries, (std::vector<std::string>{"META-INF/MANIFEST.MF", "com/zedorizid/pc/X.class", "plain.txt"}));
  ASSERT_EQ(report->matches.size(), 3u);
  EXPECT_EQ(report->matches[0].entry, "META-INF/MANIFEST.MF");
  EXPECT_EQ(report->matches[0].class_name, std::nullopt);
  EXPECT_EQ(report->matches[1].property, "gw.pm.skipvalidation");
  EXPECT_EQ(report->matches[1].class_name, "com.zedorizid.pc.X");
  EXPECT_EQ(report->matches[2].property, "gw.pm.boost");
  ASSERT_TRUE(report->comparison);
  EXPECT_TRUE(report->comparison->identical);
  EXPECT_EQ(velmora::testing::read_file(report->backup_path), velmora::testing::read_file(jar));
  EXPECT_TRUE(report->backup_path.filename().string().starts_with("pc-1.0.0.jar.bak."));
  EXPECT_TRUE(named(tmp.path(), "zedorizid-jar-inspect-").empty());

  std::string different = velmora::testing::read_file(jar);
  different.back() ^= 1;
  velmora::testing::write_file(project / "pc-1.0.0.jar", different);
  EXPECT_FALSE(compare_against_original({jar, project / "pc-1.0.0.jar"}).value()->identical);
  EXPECT_EQ(guess_original_jar_path(project.path(), project / "pc-1.0.0.jar"),
            std::nullopt);  // the JAR itself is no base
}

TEST(OptimizeJar, EngineRefusesAfterInspectingAndLeavesOnlyTheBackup) {
  const TempDir tmp;
  const TempDir project;
  const auto jar = put_fixture_jar(project.path());
  const std::string before = velmora::testing::read_file(jar);
  const auto run = run_tool("TMPDIR=" + quoted(tmp.path()) + " " + quoted(velmora::testing::engine_path()) +
                            " optimize-jar --project-root " + quoted(project.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "bytecode mutation is intentionally not implemented; use inspection, backup, and reporting APIs first\n");
  EXPECT_EQ(velmora::testing::read_file(jar), before);
  const auto backups = named(jar.parent_path(), "pc-10.2.3.jar.bak.");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(velmora::testing::read_file(backups.front()), before);
  EXPECT_TRUE(named(tmp.path(), "zedorizid-jar-inspect-").empty());

  const TempDir empty;
  const auto none = run_tool(quoted(velmora::testing::engine_path()) + " optimize-jar --project-root " +
                             quoted(empty.path()));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output, "no Zedorizid jar found under repository/com/zedorizid\n");
}

}  // namespace
}  // namespace velmora::jar
