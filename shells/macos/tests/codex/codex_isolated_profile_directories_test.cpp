// The isolated Codex profile folders left in the private temporary folder: which are removed, which
// adopted and which left alone, over real folders, links and processes; the confined removal.

#include "codex_routing/codex_isolated_profile_directories.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "codex_routing/codex_application_policy.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "codex_fixtures.hpp"
#include "platform/logger.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace D = CodexIsolatedProfileDirectories;
using Marker = CodexIsolatedProfileOwnershipMarker;
using namespace testing::codex;

const CodexDate kLaunch = CodexDate{} + std::chrono::seconds(1'700'000'000);

std::string folderName(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", n);
  return std::string(Marker::directoryNamePrefix) + id;
}

// A process id that no process has: a child that has ended and been waited for.
std::int32_t endedProcessID() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

struct Fixture {
  testing::TempDir dir;
  fs::path root = dir.path();
  // The running applications as the router's lookup reports them.
  std::map<std::int32_t, CodexRunningApplicationRecord> running;
  CodexRunningApplicationLookup lookup = [this](std::int32_t pid) -> std::optional<CodexRunningApplicationRecord> {
    const auto it = running.find(pid);
    if (it == running.end()) return std::nullopt;
    return it->second;
  };
  fs::path folder(int n, std::int32_t owner, CodexDate launch = kLaunch) {
    const auto path = root / folderName(n);
    fs::create_directories(path / "Default");
    write(path / "Default/Preferences", "{}");
    write(path / Marker::fileName, Marker(owner, launch, folderName(n)).encoded());
    return path;
  }
};

TEST(CodexIsolatedProfileFolders, AbandonedRemovedLiveAdoptedAmbiguousLeftAlone) {
  Fixture f;
  const auto self = static_cast<std::int32_t>(::getpid());
  const auto ended = endedProcessID();
  const auto gone = f.folder(1, ended);
  const auto notCodex = f.folder(2, self);  // a live process that is not the Codex app
  std::vector<std::string> lines;
  Logger::setSink([&](const std::string& line) { lines.push_back(line); });
  auto result = D::reapAbandoned(f.root, D::maximumEntryCount, f.lookup);
  Logger::setSink(nullptr);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(notCodex));
  EXPECT_EQ(result.removedCount, 1);
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "com.dunmere.velmora/CodexWindowRouter info: Removed 1 abandoned isolated Codex profile directories"});

  // The same process as the Codex app launched at the marker's date: adopted, once.
  f.running[self] = {CodexApplicationLaunchPolicy::bundleIdentifier, false, kLaunch};
  result = D::reapAbandoned(f.root, D::maximumEntryCount, f.lookup);
  ASSERT_EQ(result.candidates.size(), 1u);
  EXPECT_EQ(result.candidates[0], (CodexIsolatedProfileAdoptionCandidate{self, kLaunch, notCodex.string()}));
  std::map<std::int32_t, std::string> adopted;
  D::adoptLive(adopted, result.candidates, f.lookup);
  EXPECT_EQ(adopted, (std::map<std::int32_t, std::string>{{self, notCodex.string()}}));
  // Not again, and not once the process is another launch or the folder has gone.
  auto again = result.candidates;
  again[0].directory = (f.root / folderName(9)).string();
  D::adoptLive(adopted, again, f.lookup);
  EXPECT_EQ(adopted.at(self), notCodex.string());
  std::map<std::int32_t, std::string> none;
  D::adoptLive(none, again, f.lookup);
  f.running[self].launchDate = kLaunch + std::chrono::seconds(1);
  D::adoptLive(none, result.candidates, f.lookup);
  EXPECT_TRUE(none.empty());

  // Two folders claiming one live Codex process: neither is adopted, both stay.
  f.running[self].launchDate = kLaunch;
  const auto second = f.folder(3, self);
  result = D::reapAbandoned(f.root, D::maximumEntryCount, f.lookup);
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_TRUE(fs::exists(notCodex));
  EXPECT_TRUE(fs::exists(second));

  // No entry examined: nothing removed.
  const auto later = f.folder(4, endedProcessID());
  EXPECT_EQ(D::reapAbandoned(f.root, 0, f.lookup).removedCount, 0);
  EXPECT_TRUE(fs::exists(later));
}

TEST(CodexIsolatedProfileFolders, FoldersThatAreNeverExamined) {
  Fixture f;
  const auto ended = endedProcessID();
  const auto outside = f.dir.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    std::function<fs::path()> make;
  } cases[] = {
      {"an empty marker", [&] { auto p = f.folder(1, ended); write(p / Marker::fileName, ""); return p; }},
      {"a marker of 1025 bytes",
       [&] { auto p = f.folder(2, ended); write(p / Marker::fileName, std::string(1025, ' ')); return p; }},
      {"a marker that is a link",
       [&] {
         auto p = f.folder(3, ended);
         write(outside / "marker", Marker(ended, kLaunch, folderName(3)).encoded());
         fs::remove(p / Marker::fileName);
         fs::create_symlink(outside / "marker", p / Marker::fileName);
         return p;
       }},
      {"a folder that is a link",
       [&] {
         write(outside / Marker::fileName, Marker(ended, kLaunch, folderName(4)).encoded());
         fs::create_directory_symlink(outside, f.root / folderName(4));
         return f.root / folderName(4);
       }},
      {"a lower-case name",
       [&] {
         const std::string name = std::string(Marker::directoryNamePrefix) + "abcdef05-0000-4000-8000-000000000000";
         fs::create_directories(f.root / name);
         write(f.root / name / Marker::fileName, Marker(ended, kLaunch, name).encoded());
         return f.root / name;
       }},
      {"a file with a folder's name", [&] { write(f.root / folderName(6), "x"); return f.root / folderName(6); }},
  };
  std::vector<fs::path> made;
  for (auto& c : cases) made.push_back(c.make());
  EXPECT_EQ(D::reapAbandoned(f.root, D::maximumEntryCount, f.lookup).removedCount, 0);
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(fs::exists(fs::symlink_status(made[i]))) << cases[i].what;
  EXPECT_TRUE(fs::exists(outside / Marker::fileName));
  EXPECT_TRUE(fs::exists(outside / "marker"));
}

TEST(CodexIsolatedProfileFolders, RemovalStaysInsideTheFolderAndThisUsersFiles) {
  Fixture f;
  const auto outside = f.dir.path() / "outside";
  fs::create_directories(outside / "kept");
  write(outside / "kept/file", "x");
  // Not a folder of ours: elsewhere, or not a valid name.
  fs::create_directories(outside / folderName(1));
  EXPECT_FALSE(D::removeOwned((outside / folderName(1)).string(), f.root.string()));
  fs::create_directories(f.root / "velmora-codex-window-x");
  EXPECT_FALSE(D::removeOwned((f.root / "velmora-codex-window-x").string(), f.root.string()));
  EXPECT_TRUE(fs::exists(outside / folderName(1)));
  EXPECT_TRUE(fs::exists(f.root / "velmora-codex-window-x"));

  // A link inside goes as a link; what it points at stays.
  auto folder = f.folder(2, 1);
  fs::create_directory_symlink(outside / "kept", folder / "Default/link");
  EXPECT_TRUE(D::removeOwned(folder.string(), f.root.string()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(outside / "kept/file"));

  // Another user's entry stays, and so does the folder that holds it.
  folder = f.folder(3, 1);
  write(folder / "Default/theirs", "x");
  ASSERT_EQ(::lchown((folder / "Default/theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(D::removeOwned(folder.string(), f.root.string()));
  EXPECT_TRUE(fs::exists(folder / "Default/theirs"));
  EXPECT_FALSE(fs::exists(folder / "Default/Preferences"));
}

}  // namespace
}  // namespace velmora::mac
