#include "apd/sync_state.hpp"

#include <sys/stat.h>

#include <fstream>

#include "digest/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::apd::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ApdSyncState, PathIsTheDigestOfTheRootTextAndApplication) {
  const fs::path dir = "/state";
  const auto a = state_path(dir, "/p/root", "Server");
  EXPECT_EQ(a, dir / (digest::sha256_hex(std::string("/p/root\0Server", 14)) + ".json"));
  EXPECT_EQ(a, state_path(dir, "/p/root", "Server"));
  EXPECT_NE(a, state_path(dir, "/p/root", "Other"));
  // The display text is hashed unchanged: a trailing slash is another project.
  EXPECT_NE(a, state_path(dir, "/p/root/", "Server"));

  testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(state_path(std::nullopt, "/p/root", "Server").parent_path(),
            "/home/u/Library/Application Support/Velmora/apd-refresh");
  testing::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(state_path(std::nullopt, "/p/root", "Server").parent_path(),
            "./Library/Application Support/Velmora/apd-refresh");
}

TEST(ApdSyncState, SaveWritesThePrivateRecordAndLoadReadsItBack) {
  TempDir dir;
  const auto state_dir = dir.path() / "a" / "b";
  auto state = empty_state("/p/root", "Server");
  EXPECT_EQ(state.phase, ApdSyncPhase::unknown);
  ASSERT_TRUE(save_state(state_dir, "/p/root", "Server", state));
  const auto path = state_path(state_dir, "/p/root", "Server");
  EXPECT_EQ(read_all(path),
            "{\n  \"schema_version\": \"apd_access_refresh.v1\",\n  \"project_root\": \"/p/root\",\n"
            "  \"application_name\": \"Server\",\n  \"phase\": \"unknown\",\n  \"last_attempt_unix_ms\": null,\n"
            "  \"last_success_unix_ms\": null,\n  \"next_run_unix_ms\": null,\n  \"message\": null\n}");
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(mode_of(state_dir), 0700U);
  EXPECT_EQ(mode_of(state_dir.parent_path()), 0700U);

  state.phase = ApdSyncPhase::completed;
  state.last_attempt_unix_ms = state.last_success_unix_ms = 1'700'000'000'000ULL;
  state.next_run_unix_ms = 1'700'003'600'000ULL;
  state.message = "done";
  ASSERT_TRUE(save_state(state_dir, "/p/root", "Server", state));
  auto loaded = load_state(state_dir, "/p/root", "Server");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, state);
  // Nothing but the record is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(state_dir), fs::directory_iterator()), 1);

  EXPECT_EQ(load_state(state_dir, "/p/root", "Missing").value(), std::nullopt);
}

TEST(ApdSyncState, LoadToleratesOtherKeysAndOtherSchemas) {
  TempDir dir;
  const auto path = state_path(dir.path(), "/r", "Server");
  write_file(path, R"({"phase":"planning_only","extra":[1],"application_name":"Kept","project_root":"/x",)"
                   R"("schema_version":"apd_access_refresh.v1","next_run_unix_ms":null})");
  auto loaded = load_state(dir.path(), "/r", "Server").value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->phase, ApdSyncPhase::planning_only);
  EXPECT_EQ(loaded->application_name, "Kept");
  EXPECT_EQ(loaded->project_root, "/x");
  EXPECT_FALSE(loaded->message);

  write_file(path, R"({"schema_version":"apd_access_refresh.v0","project_root":"/r","application_name":"Server",)"
                   R"("phase":"completed"})");
  EXPECT_EQ(load_state(dir.path(), "/r", "Server").value(), std::nullopt);
}

TEST(ApdSyncState, UnreadableFilesAreJsonErrors) {
  TempDir dir;
  const auto path = state_path(dir.path(), "/r", "Server");
  const std::string head = R"({"schema_version":"apd_access_refresh.v1","project_root":"/r","application_name":"S")";
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"{not json", "json error: "},
      {head + "}", "missing field `phase`"},
      {head + R"(,"phase":"later"})", "unknown variant `later`"},
      {head + R"(,"phase":"completed"} {})", "json error: "},
      {std::string(kStateFileLimit + 1, ' '), "json error: APD refresh state file exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = load_state(dir.path(), "/r", "Server");
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().is<VelmoraError::Json>()) << loaded.error().text();
    EXPECT_NE(loaded.error().text().find(c.error_part), std::string::npos) << loaded.error().text();
  }
  // A link is refused, even to a good record.
  fs::remove(path);
  const auto target = dir.path() / "real.json";
  write_file(target, head + R"(,"phase":"completed"})");
  fs::create_symlink(target, path);
  auto linked = load_state(dir.path(), "/r", "Server");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "json error: APD refresh state file must not be a symbolic link");
}

TEST(ApdSyncState, AFailedWriteLeavesNoTemporaryFileAndTheOldRecord) {
  TempDir dir;
  auto state = empty_state("/r", "Server");
  ASSERT_TRUE(save_state(dir.path(), "/r", "Server", state));
  const auto path = state_path(dir.path(), "/r", "Server");
  // The state file's name is a folder now: the rename fails.
  fs::remove(path);
  fs::create_directory(path);
  write_file(path / "x", "");
  state.phase = ApdSyncPhase::completed;
  auto saved = save_state(dir.path(), "/r", "Server", state);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<VelmoraError::Io>()) << saved.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  fs::remove_all(path);

  // A temporary name held by a link is not written through.
  ASSERT_TRUE(save_state(dir.path(), "/r", "Server", state));
  const auto temporary = dir.path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  const auto elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, temporary);
  EXPECT_FALSE(save_state(dir.path(), "/r", "Server", empty_state("/r", "Server")));
  EXPECT_EQ(read_all(elsewhere), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(load_state(dir.path(), "/r", "Server").value()->phase, ApdSyncPhase::completed);
}

}  // namespace
}  // namespace velmora::apd::sync
