/*
 * Checks how log files are found: turning configured text into paths, matching wildcards, walking
 * directories and choosing among the results. Pure text functions are tested with tables, the
 * others on small trees in a temporary directory. Home and log directory variables steer many of
 * the results, so tests set or clear them for their own scope. Search results are sorted before
 * comparison where the order of a directory walk is not fixed.
 */
#include "logs/log_discovery.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes a whole file, creating its directories.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

void set_mtime(const fs::path& path, long seconds) {
  // The first entry is the access time and the second the modification time. Fixed whole seconds
  // make the age order exact, however quickly the files were written.
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(LogDiscovery, ProtectedCloudFolders) {
  ScopedEnv home("HOME", "/home/u");
  // Folders count only below the home directory, after .. is resolved, and by whole name:
  // CloudStorageX is not CloudStorage.
  const struct {
    const char* path;
    bool protected_path;
  } cases[] = {
      {"/home/u/Library/Mobile Documents/x.log", true},
      {"/home/u/Library/CloudStorage/Drive/x.log", true},
      {"/home/u/Documents/com~apple~CloudDocs/x.log", true},
      {"/tmp/Documents/com~apple~CloudDocs/x.log", false},
      {"/home/u/Library/../Library/CloudStorage/x", true},
      {"/home/u/Library/CloudStorageX/x", false},
      {"/home/u/logs/x.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(protected_macos_cloud_path(c.path), c.protected_path) << c.path;

  // With HOME gone, USERPROFILE takes its place. The inner block ends before the last checks, so
  // that they run with neither set.
  ScopedEnv no_home("HOME", nullptr);
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_TRUE(protected_macos_cloud_path("/profile/Library/CloudStorage/x"));
    EXPECT_EQ(resolve_relative_or_absolute("/base", "~/logs"), fs::path("/profile/logs"));
  }
  ScopedEnv no_profile("USERPROFILE", nullptr);
  EXPECT_FALSE(protected_macos_cloud_path("/home/u/Library/CloudStorage/x"));
  // Without a home directory the tilde is an ordinary name, joined to the base like any other
  // relative path.
  EXPECT_EQ(resolve_relative_or_absolute("/base", "~/logs"), fs::path("/base/~/logs"));
}

TEST(LogDiscovery, ConfiguredPathTexts) {
  ScopedEnv home("HOME", "/home/u");
  // A drive letter makes a path absolute on this platform too. Just the leading ~ is expanded, so
  // "~/~/logs" keeps its second one. Empty text joins to "/base/", and the trailing slash matters
  // because fs::path tells it from "/base".
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {"C:/logs/server.log", "C:/logs/server.log"},
      {"c:\\logs\\server.log", "c:/logs/server.log"},
      {"~/~/logs", "/home/u/logs"},
      {"  logs\\server.log ", "/base/logs/server.log"},
      {"/abs/x.log", "/abs/x.log"},
      {"", "/base/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_relative_or_absolute("/base", c.text), fs::path(c.path)) << c.text;
}

TEST(LogDiscovery, WildcardMatching) {
  // A * also matches slashes and the empty string, ? needs exactly one character, and the whole
  // text must match. For "axxbyyc" the stars take "xx" and "yy"; "ab/b/c" fails because it does
  // not end in b.
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"/a/*.log", "/a/b/c.log", true}, {"a?c", "ac", false}, {"abc**", "abc", true}, {"a*b*c", "axxbyyc", true},
      {"a*b", "ab/b/c", false},         {"*", "", true},      {"?", "", false},       {"a", "A", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(LogDiscovery, GlobsAndDirectories) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "logs/a/one.log", "1");
  write_file(base / "logs/two.log", "2");
  write_file(base / "logs/two.txt", "3");
  fs::create_symlink(base / "logs/two.log", base / "logs/link.log");
  // Since * crosses slashes, this also finds logs/a/one.log. The symbolic link fits the pattern
  // but is left out.
  auto matches = expand_log_glob(base, "logs/*.log");
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches, (std::vector<fs::path>{base / "logs/a/one.log", base / "logs/two.log"}));
  EXPECT_EQ(expand_log_glob(base, "logs/two.log"), std::vector<fs::path>{base / "logs/two.log"});
  // A missing directory or a blank pattern gives an empty list, not an error.
  EXPECT_TRUE(expand_log_glob(base, "missing/deeper/*.log").empty());
  EXPECT_TRUE(expand_log_glob(base, "   ").empty());

  const fs::path collect = base / "collect";
  // Letter case in the extension is ignored. c.log.gz ends in .gz, and .log is a bare hidden name
  // without an extension, so both are skipped.
  for (const char* name : {"a.LOG", "b.Txt", "c.log.gz", ".log"}) write_file(collect / name, "");
  write_file(collect / "sub/d.log", "");
  fs::create_directory_symlink(collect, collect / "sub/cycle");  // must not recurse forever
  auto logs = collect_logs_from_dir(collect);
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<fs::path>{collect / "a.LOG", collect / "b.Txt", collect / "sub/d.log"}));
}

TEST(LogDiscovery, MostRecentAndDuplicates) {
  TempDir dir;
  const fs::path a = dir / "a.log";
  const fs::path b = dir / "b.log";
  write_file(a, "");
  write_file(b, "");
  set_mtime(a, 2000);
  set_mtime(b, 1000);
  // Here b comes later but is older, so age decides before position; the missing file is passed
  // over.
  EXPECT_EQ(pick_most_recent_existing_file({a, b, dir / "missing.log"}), a);
  set_mtime(b, 2000);
  EXPECT_EQ(pick_most_recent_existing_file({a, b}), b);  // a tie goes to the later entry
  EXPECT_EQ(pick_most_recent_existing_file({dir / "missing.log"}), std::nullopt);
  // Paths are compared in normalized form, so the first three are one path, and the first spelling
  // is kept.
  EXPECT_EQ(dedup_paths({"/a/b", "/a//b/", "/a/./b", "/a/c"}), (std::vector<fs::path>{"/a/b", "/a/c"}));

  // A directory names its newest log; a file names itself.
  write_file(dir / "d/old.log", "");
  write_file(dir / "d/new.log", "");
  set_mtime(dir / "d/old.log", 1000);
  set_mtime(dir / "d/new.log", 3000);
  EXPECT_EQ(resolve_log_directory_candidate(dir.path(), "d"), dir / "d/new.log");
  EXPECT_EQ(resolve_log_directory_candidate(dir.path(), "a.log"), a);
  EXPECT_EQ(resolve_log_directory_candidate(dir.path(), "nothing"), std::nullopt);
}

TEST(LogDiscovery, IdeLogsInOrderWithoutDuplicates) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path root = dir / "work/project";
  write_file(root / ".idea/log/idea.log", "");
  // Reached twice, through the home directory's usual place and through IDEA_LOG_DIR below, but
  // expected once. The project's own log comes first and the one beside the project last.
  write_file(home / "Library/Logs/JetBrains/Studio/idea.log", "");
  write_file(dir / "work/logs/idea.log", "");
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv idea("IDEA_LOG_DIR", (home / "Library/Logs/JetBrains").c_str());
  // Clearing the other variables keeps log directories set on the machine out of the result.
  ScopedEnv ij("IJ_LOG_DIR", nullptr);
  ScopedEnv zedorizid("ZEDORIZID_LOG_DIR", nullptr);
  EXPECT_EQ(discover_ide_logs(root),
            (std::vector<fs::path>{root / ".idea/log/idea.log", home / "Library/Logs/JetBrains/Studio/idea.log",
                                   dir / "work/logs/idea.log"}));
}

TEST(LogDiscovery, FilesAndLinks) {
  TempDir dir;
  // Canonical, because a link in the temporary path itself would make the first check below fail.
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "real/x.log", "");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_FALSE(*path_has_symlink_component(base / "real/x.log"));
  EXPECT_TRUE(*path_has_symlink_component(base / "link/x.log"));
  // A part that does not exist yet cannot be shown to be free of links, so the answer is yes.
  EXPECT_TRUE(*path_has_symlink_component(base / "real/not-yet.log"));

  EXPECT_TRUE(path_is_existing_file(base / "link/x.log"));  // links followed
  EXPECT_FALSE(path_is_existing_file(base / "real"));
  EXPECT_TRUE(path_is_existing_dir(base / "link"));
  // Looks for an entry below a regular file. That counts as absent, an empty optional, and not as
  // an error.
  auto metadata = log_file_metadata(base / "real/x.log/below");
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(*metadata);
  // Moves the home directory onto the test tree, so the existing file below falls in a protected
  // folder and is reported as no file.
  ScopedEnv home("HOME", base.c_str());
  write_file(base / "Library/CloudStorage/x.log", "");
  EXPECT_FALSE(path_is_existing_file(base / "Library/CloudStorage/x.log"));
  EXPECT_EQ(normalize_lexical_path("/a/./b/../c/"), fs::path("/a/c"));
  // A .. at the root has nowhere to go and is dropped.
  EXPECT_EQ(normalize_lexical_path("/../a"), fs::path("/a"));
}

}  // namespace
}  // namespace velmora::logs
