#include "ide_runtime/portable_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

std::string error_of(const Status& status) { return status ? std::string() : status.error().text(); }

TEST(PortableState, RootsMustBeAppOwnedRealDirectories) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  struct Case {
    fs::path root;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"", "portable runtime root must not be empty"},
      {"/", "portable runtime root must not be the filesystem root"},
      {"//", "portable runtime root must not be the filesystem root"},
      {"/./", "portable runtime root must not be the filesystem root"},
      {home.path(), "must be app-owned, not a broad user/runtime directory"},
      {home / ".jdks", "must be app-owned"},
      {"/Library/Java/JavaVirtualMachines", "must not be a system toolchain directory"},
      {"/usr/lib/jvm", "must not be a system toolchain directory"},
      {home / "link", "must be a real directory"},
      {home / "Library", ""},
      {home / "not-yet", ""},
      {home / "real", ""},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(validate_portable_runtime_root(c.root));
    if (c.expected.empty()) {
      EXPECT_EQ(got, "") << c.root;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.root << ": " << got;
    }
  }
  // Letter case does not matter for HOME.
  std::string shouted = home.path().string();
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(error_of(validate_portable_runtime_root(shouted)).find("app-owned"), std::string::npos);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(resolve_portable_state_dir(std::nullopt).error().text(), "failed to resolve portable runtime state dir");
  EXPECT_EQ(resolve_portable_install_root(std::nullopt).error().text(),
            "failed to resolve portable runtime install root");
}

TEST(PortableState, EntryPathsStayRelative) {
  EXPECT_EQ(safe_relative_path("a/./b/c").value(), fs::path("a/b/c"));
  EXPECT_EQ(safe_relative_path("/etc/passwd").error().text(), "archive path `/etc/passwd` must be relative");
  EXPECT_EQ(safe_relative_path("a/../../x").error().text(), "archive path `a/../../x` escapes the staging directory");
  EXPECT_EQ(safe_relative_path("./").error().text(), "archive path must not be empty");
}

TEST(PortableState, StatusRecordsRoundTripAndReadStrictly) {
  TempDir state;
  auto written = portable_runtime_status_value(" jdk-21 ", PortableRuntimeInstallPhase::downloading, "m",
                                               std::string("/i"), std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(write_portable_runtime_status(state.path(), " jdk-21 ", written));
  const std::string text = read_file(state / "jdk-21/status.json");
  EXPECT_EQ(text.find("staging_path"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto read = read_portable_runtime_status(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, written);
  EXPECT_FALSE(read_portable_runtime_status(R"({"schema_version":"x","artifact_id":"a","phase":"done",
      "message":"m","updated_at_unix_ms":1})"));
  EXPECT_NE(read_portable_runtime_status(R"({"schema_version":"x","artifact_id":"a","phase":"planned",
      "updated_at_unix_ms":1})").error().text().find("missing field `message`"), std::string::npos);
  EXPECT_NE(read_portable_runtime_status(R"({"schema_version":"x","artifact_id":"a","phase":"planned",
      "message":"m","message":"n","updated_at_unix_ms":1})").error().text().find("duplicate field `message`"),
            std::string::npos);
}

TEST(PortableState, ProgressLinesAndNames) {
  EXPECT_EQ(portable_runtime_progress_percent(50, 200), 25);
  EXPECT_EQ(portable_runtime_progress_percent(300, 200), 100);
  EXPECT_EQ(portable_runtime_progress_percent(5, 0), std::nullopt);
  EXPECT_EQ(portable_runtime_progress_percent(std::nullopt, 9), std::nullopt);
  EXPECT_EQ(portable_runtime_progress_json(PortableRuntimeInstallPhase::downloading, "Downloading runtime", "X", 1, 4),
            R"({"schema_version":"portable_runtime_progress.v1","phase":"downloading","message":"Downloading runtime",)"
            R"("runtime_name":"X","current_bytes":1,"total_bytes":4,"percent":25})");
  for (const char* on : {"1", " ON ", "yes", "True"}) {
    ScopedEnv env("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON", on);
    EXPECT_TRUE(portable_runtime_progress_enabled()) << on;
  }
  for (const char* off : {"2", "enabled", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON", off);
    EXPECT_FALSE(portable_runtime_progress_enabled()) << (off ? off : "unset");
  }
  PortableRuntimeArtifact artifact;
  artifact.name = "Plain";
  artifact.source = "adoptium_temurin";
  artifact.version = " 21 ";
  EXPECT_EQ(portable_runtime_progress_name(artifact), "Temurin JDK 21");
  artifact.source = "jetbrains_runtime";
  artifact.version.reset();
  EXPECT_EQ(portable_runtime_progress_name(artifact), "JetBrains JBR");
  artifact.source = "Adoptium_Temurin";
  EXPECT_EQ(portable_runtime_progress_name(artifact), "Plain");
  artifact.name = "\x01\x02\x7f";
  EXPECT_EQ(portable_runtime_progress_name(artifact), "Java runtime");
}

TEST(PortableState, TheLockRefusesLinksAndSerializesInstalls) {
  TempDir state;
  fs::create_directories(state / "elsewhere");
  fs::create_directories(state / "a");
  fs::create_symlink(state / "elsewhere/file", state / "a/install.lock");
  EXPECT_FALSE(acquire_portable_runtime_install_lock(state.path(), "a"));
  fs::create_directory_symlink(state / "elsewhere", state / "b");
  EXPECT_NE(acquire_portable_runtime_install_lock(state.path(), "b").error().text().find("must be a real directory"),
            std::string::npos);

  auto held = acquire_portable_runtime_install_lock(state.path(), "c");
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(fs::status(state / "c/install.lock").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto waited = acquire_portable_runtime_install_lock(state.path(), "c",
                                                      rt::Deadline::after(std::chrono::milliseconds(300)));
  EXPECT_EQ(waited.error().text(), "portable runtime install of `c` is still locked by another install");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held->reset();
  });
  auto after = acquire_portable_runtime_install_lock(state.path(), "c");
  release.join();
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace velmora::ide_runtime
