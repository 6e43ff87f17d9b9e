// The private staging directories of clone runs: their names and root, the closed set of entries
// cleanup accepts, the ready marker's freshness, and the sweep that keeps a fresh ciphertext for
// upload, cleans what no live run owns and leaves alone what one does.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "account_clone/clone_fixture.hpp"
#include "account_clone/staging.hpp"
#include "platform/unique_fd.hpp"
#include "project_database_transfer/implementation/docker_cli.hpp"
#include "project_database_transfer/transfer_provider.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer::clone_test {
namespace {

struct Staging {
  testing::TempDir dir;
  fs::path state = dir / "state";
  fs::path root = state / "account-clone-files";
  project_database_transfer::implementation::SystemDockerCli docker;
  project_database_transfer::ProjectDatabaseTransferProvider provider{docker, std::nullopt};

  Staging() { EXPECT_TRUE(ensure_state_dir(state)); }

  // A staging directory a dead run left: its lock file, and the files given.
  fs::path leftover(std::string name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path path = root / name;
    fs::create_directories(path);
    ::chmod(root.c_str(), 0700);
    ::chmod(path.c_str(), 0700);
    testing::write_file(path / ".operation.lock", "", 0600);
    for (const auto& [file, bytes] : files) testing::write_file(path / file, bytes, 0600);
    return path;
  }

  Status sweep() { return sweep_private_clone_staging_platform(state, provider); }
};

std::string marker_at(std::int64_t offset_seconds) {
  const auto now = static_cast<std::int64_t>(unix_timestamp_now());
  return ciphertext_ready_marker(static_cast<std::uint64_t>(now + offset_seconds));
}

void age_directory(const fs::path& path, std::int64_t seconds) {
  const auto now = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
  const timespec when{std::chrono::system_clock::to_time_t(now), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CloneStaging, OnlyTheTwoOperationWordsAndTwentyFourLettersOrDigitsAreStagingNames) {
  const std::string part = "AbCdEfGhIjKlMnOpQrStUv09";
  EXPECT_TRUE(is_private_clone_staging_name("prepare-" + part));
  EXPECT_TRUE(is_private_clone_staging_name("apply-" + part));
  for (const std::string& name : {"prepare-" + part.substr(1), "apply-" + part.substr(1) + "_", "Prepare-" + part,
                                 "prepare-" + part + "x", "sweep-" + part, std::string("apply-")}) {
    EXPECT_FALSE(is_private_clone_staging_name(name)) << name;
  }
}

TEST(CloneStaging, TheRootIsNarrowedWhenOursAndRefusedWhenLinkedOrForeign) {
  Staging staging;
  fs::create_directories(staging.root);
  ::chmod(staging.root.c_str(), 0755);
  ASSERT_TRUE(open_private_clone_staging_root(staging.state, false));
  EXPECT_EQ(fs::status(staging.root).permissions(), fs::perms::owner_all);
  ASSERT_EQ(::chown(staging.root.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_private_clone_staging_root(staging.state, false).error().text(),
            "account clone staging root is not owned by the current user");
  fs::remove(staging.root);
  fs::create_directory(staging.dir / "elsewhere");
  fs::create_directory_symlink(staging.dir / "elsewhere", staging.root);
  EXPECT_FALSE(open_private_clone_staging_root(staging.state, false));
}

TEST(CloneStaging, CleanupRemovesOnlyTheClosedSetAndRefusesEverythingElseUntouched) {
  Staging staging;
  {
    auto handle = create_private_clone_staging_dir(staging.state, "prepare");
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_TRUE(is_private_clone_staging_name(handle->name()));
    EXPECT_EQ(fs::status(handle->path()).permissions(), fs::perms::owner_all);
    testing::write_file(handle->path() / "clone.zip", "zip");
    testing::write_file(handle->path() / "stray.txt", "mine");
    EXPECT_EQ(handle->cleanup(staging.provider).error().text(),
              "account clone staging cleanup preserved an unexpected entry");
    EXPECT_TRUE(fs::exists(handle->path() / "clone.zip"));
    fs::remove(handle->path() / "stray.txt");
    ASSERT_TRUE(handle->cleanup(staging.provider));
    EXPECT_FALSE(fs::exists(handle->path()));
  }
  EXPECT_EQ(create_private_clone_staging_dir(staging.state, "sweep").error().text(),
            "account clone staging operation is invalid");
  auto crowded = create_private_clone_staging_dir(staging.state, "apply");
  ASSERT_TRUE(crowded);
  for (int i = 0; i < 16; ++i) testing::write_file(crowded->path() / ("f" + std::to_string(i)), "");
  EXPECT_EQ(private_clone_staging_entry_names(crowded->directory()).error().text(),
            "account clone staging directory contains too many entries");
}

TEST(CloneStaging, AMarkerIsFreshForADayAndAMinuteAheadOfTheClock) {
  const std::uint64_t now = 1'800'000'000;
  const std::string tag(kReadyMarkerTag);
  struct Case {
    std::string bytes;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {tag + "1800000000\n", true},
      {tag + "+1800000000\n", true},
      {tag + std::to_string(now - 86'400) + "\n", true},
      {tag + std::to_string(now - 86'401) + "\n", false},
      {tag + std::to_string(now + 60) + "\n", true},
      {tag + std::to_string(now + 61) + "\n", false},
      {tag + "1800000000", false},
      {tag + "-1800000000\n", false},
      {tag + "\n", false},
      {tag + "+\n", false},
      {tag + "18446744073709551616\n", false},
      {"velmora:ciphertext-ready:v2:1800000000\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ciphertext_ready_marker_is_fresh(c.bytes, now), c.fresh) << c.bytes;
}

TEST(CloneStaging, TheSweepKeepsFreshCiphertextsAndCleansWhatNoLiveRunOwns) {
  Staging staging;
  const std::string part = "AAAAAAAAAAAAAAAAAAAAAAA";  // 23: one letter added per case
  const fs::path fresh = staging.leftover("prepare-" + part + "a", {{"clone.age", "ct"}, {".ciphertext-ready", marker_at(-23 * 3600)}});
  const fs::path expired = staging.leftover("prepare-" + part + "b", {{"clone.age", "ct"}, {".ciphertext-ready", marker_at(-25 * 3600)}});
  const fs::path ahead = staging.leftover("prepare-" + part + "c", {{"clone.age", "ct"}, {".ciphertext-ready", marker_at(61)}});
  const fs::path unmarked = staging.leftover("prepare-" + part + "d", {{"clone.age", "ct"}, {"clone.zip", "zip"}});
  const fs::path held = staging.leftover("apply-" + part + "e", {{"clone.zip", "zip"}});
  const fs::path young = staging.root / ("apply-" + part + "f");
  const fs::path old = staging.root / ("apply-" + part + "g");
  fs::create_directory(young);
  fs::create_directory(old);
  ::chmod(young.c_str(), 0700);
  ::chmod(old.c_str(), 0700);
  age_directory(young, 30);
  age_directory(old, 61);
  const fs::path ignored = staging.root / ("Prepare-" + part + "h");
  fs::create_directory(ignored);
  // A live run holds its lock.
  const platform::UniqueFd lock(::open((held / ".operation.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(staging.sweep());
  EXPECT_TRUE(fs::exists(fresh / "clone.age"));
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_FALSE(fs::exists(ahead));
  EXPECT_FALSE(fs::exists(unmarked));
  EXPECT_TRUE(fs::exists(held / "clone.zip"));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(ignored));
}

TEST(CloneStaging, AnApplyDirectoryWithAMarkerFailsTheSweepAndIsStillRemoved) {
  Staging staging;
  const fs::path odd =
      staging.leftover("apply-BBBBBBBBBBBBBBBBBBBBBBBB", {{"clone.zip", "zip"}, {".ciphertext-ready", marker_at(0)}});
  EXPECT_EQ(staging.sweep().error().text(), "only prepare staging can retain ciphertext");
  EXPECT_FALSE(fs::exists(odd));
}

TEST(CloneStaging, ADroppedHandleKeepsTheControlFilesOfADatabaseExportForTheSweep) {
  Staging staging;
  fs::path path;
  {
    auto handle = create_private_clone_staging_dir(staging.state, "prepare");
    ASSERT_TRUE(handle);
    path = handle->path();
    testing::write_file(path / "database-artifact.bin", "backup", 0600);
    testing::write_file(path / ".database-container-artifact-recovery.json", "{}", 0600);
  }
  EXPECT_FALSE(fs::exists(path / "database-artifact.bin"));
  EXPECT_TRUE(fs::exists(path / ".database-container-artifact-recovery.json"));
  EXPECT_TRUE(fs::exists(path / ".operation.lock"));
  // Marking needs exactly the ciphertext beside the lock, and happens once.
  auto handle = create_private_clone_staging_dir(staging.state, "prepare");
  ASSERT_TRUE(handle);
  testing::write_file(handle->path() / "clone.age", "", 0600);
  EXPECT_EQ(handle->write_ciphertext_ready_marker(handle->path() / "clone.age").error().text(),
            "account clone ciphertext is empty");
  testing::write_file(handle->path() / "clone.age", "ct", 0600);
  EXPECT_EQ(handle->write_ciphertext_ready_marker(staging.dir / "clone.age").error().text(),
            "account clone ciphertext handoff path is invalid");
  ASSERT_TRUE(handle->write_ciphertext_ready_marker(handle->path() / "clone.age"));
  EXPECT_EQ(handle->write_ciphertext_ready_marker(handle->path() / "clone.age").error().text(),
            "account clone ciphertext staging is incomplete");
  ASSERT_TRUE(handle->retain_ciphertext_for_upload());
}

}  // namespace
}  // namespace velmora::transfer::clone_test
