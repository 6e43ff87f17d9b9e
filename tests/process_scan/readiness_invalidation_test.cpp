// Invalidation: a new epoch, and every matching JSON file of the directory removed by content.

#include <nlohmann/json.hpp>

#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "readiness_fixture.hpp"

namespace velmora::process_scan {
namespace {

using readiness_test::binding;
using readiness_test::ReadinessDirs;

// Reads the current epoch and records under it at once, so the outcome can be EpochChanged only if
// something invalidates between the two calls. An unreadable epoch is passed on as the error.
Result<ServerReadinessRecordOutcome> record(const ReadinessDirs& dirs, const ConfiguredServerReadinessBinding& b) {
  const auto epoch = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, b.application_name);
  if (!epoch) return std::unexpected(epoch.error());
  return record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, b, *epoch);
}

// Only kind, project key and application name are set. Without a port, an epoch or a pid this is
// no valid stamp, yet it is enough for invalidation to match it.
std::string marker(const std::string& key, const std::string& application) {
  return nlohmann::json{{"kind", "server-ready"}, {"project_root_key", key}, {"application_name", application}}.dump();
}

TEST(ServerReadinessInvalidation, RemovesEveryMatchingJsonFileByContent) {
  ReadinessDirs dirs;
  ASSERT_TRUE(record(dirs, binding("Server", 8080)));
  ASSERT_TRUE(record(dirs, binding("Server", 8180)));
  ASSERT_TRUE(record(dirs, binding("Other", 8080)));
  const std::string key = readiness_project_key(dirs.project);
  // Creates the file and returns its path, so the list below both plants the files and remembers
  // them. The state directory already exists by then because the recordings above made it.
  const auto kept = [&](const std::string& name, const std::string& bytes, unsigned mode = 0600) {
    testing::write_file(dirs.state / name, bytes, mode);
    return dirs.state / name;
  };
  // Another subsystem's marker with the same two members goes too, whatever its mode.
  testing::write_file(dirs.state / "ready-marker.json", marker(key, "Server"), 0644);
  // Each entry misses in one respect: bytes that do not parse under a genuine stamp name, a name
  // with a leading space, another project key, an upper-case extension, a name that is nothing but
  // ".json", a further suffix, and JSON that is not an object.
  const std::vector<std::filesystem::path> stay = {
      kept(dirs.stamp_path("Server", 9090).filename().string(), "{ hand-edited"),
      kept("untrimmed.json", marker(key, " Server")),
      kept("other-project.json", marker(key + "x", "Server")),
      kept("upper.JSON", marker(key, "Server")),
      kept(".json", marker(key, "Server")),
      kept("marker.json.tmp", marker(key, "Server")),
      kept("array.json", "[1]"),
  };
  // A directory with a matching name must be passed over, not removed or reported as a failure.
  std::filesystem::create_directory(dirs.state / "dir.json");
  const auto outside = dirs.tmp / "outside.json";
  testing::write_file(outside, marker(key, "Server"), 0600);
  // The content behind the link would match, so this shows that links are neither read through nor
  // deleted.
  std::filesystem::create_symlink(outside, dirs.state / "link.json");

  // The alias with its trailing slash resolves to the same project key as the real path, so the
  // stamps are found. The report still repeats the path exactly as it was given.
  std::filesystem::create_directory_symlink(dirs.project, dirs.tmp / "alias");
  const auto report = invalidate_server_login_readiness(dirs.tmp / "alias/", "Server", dirs.state_dir);
  ASSERT_TRUE(report) << report.error().text();
  // The three are the stamps for ports 8080 and 8180 and ready-marker.json.
  EXPECT_EQ(report->removed, 3u);
  EXPECT_EQ(report->project_root, (dirs.tmp / "alias/").string());
  EXPECT_EQ(report->application_name, "Server");

  EXPECT_FALSE(std::filesystem::exists(dirs.stamp_path("Server", 8080)));
  EXPECT_FALSE(std::filesystem::exists(dirs.stamp_path("Server", 8180)));
  EXPECT_FALSE(std::filesystem::exists(dirs.state / "ready-marker.json"));
  EXPECT_TRUE(std::filesystem::exists(dirs.stamp_path("Other", 8080)));
  for (const auto& path : stay) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::is_directory(dirs.state / "dir.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dirs.state / "link.json"));
  EXPECT_TRUE(std::filesystem::exists(outside));

  // The new epoch belongs to "Server" alone, so the stamp of "Other" still counts.
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, binding("Other", 8080)), true);
  // The stored name is matched untrimmed: " Server" finds only its own file.
  const auto again = invalidate_server_login_readiness(dirs.project, " Server", dirs.state_dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(dirs.state / "untrimmed.json"));
}

TEST(ServerReadinessInvalidation, NewEpochMakesEarlierStampsInert) {
  ReadinessDirs dirs;
  const auto server = binding();
  ASSERT_EQ(record(dirs, server), ServerReadinessRecordOutcome::Recorded);
  const auto path = dirs.stamp_path("Server", 8080);
  // Keeps the bytes so that the same stamp can be put back after the invalidation has deleted it.
  const std::string stamp = testing::read_file(path);

  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  const auto first = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server");
  ASSERT_TRUE(first);
  // "initial" is what is read while no epoch file exists, so any other value shows that one was
  // written.
  EXPECT_NE(*first, "initial");
  // A stamp put back by hand is not honoured: its epoch is gone.
  testing::write_file(path, stamp, 0600);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), false);

  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  // The second invalidation must not repeat the first value, or a stamp recorded between the two
  // would count again.
  EXPECT_NE(read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server"), *first);
  ASSERT_EQ(record(dirs, server), ServerReadinessRecordOutcome::Recorded);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), true);
}

TEST(ServerReadinessInvalidationReport, SerialisesInFieldOrder) {
  const ServerReadinessInvalidationReport report{.project_root = "/p/", .application_name = " A", .removed = 2};
  // The serialiser needs ordered_json, which keeps insertion order; plain nlohmann::json sorts its
  // keys and would put application_name first. The trailing slash and the leading space come
  // through unchanged.
  EXPECT_EQ(nlohmann::ordered_json(report).dump(),
            R"({"schema_version":"server_readiness_invalidation.v1","project_root":"/p/","application_name":" A",)"
            R"("removed":2})");
}

}  // namespace
}  // namespace velmora::process_scan
