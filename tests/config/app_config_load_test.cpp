/*
 * Loads app configs from real files and checks the result, or the exact error text, for paths,
 * size, syntax, ownership and modes. A file with inline credentials is held to stricter rules than
 * a plain one: it and its directory must be private, and it is read twice and must match. Two
 * small guards change process-wide state, the working directory and the confined_fs stage hook,
 * and undo it on destruction, so tests in one process don't affect each other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_config.hpp"
#include "confined_fs/stage_hook.hpp"
#include "support/temp_dir.hpp"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Notifications are off here, yet the chat_id key alone makes the loader treat the file as
// secret-bearing.
constexpr std::string_view inline_chat_id = "[notifications.telegram]\nenabled = false\nchat_id = \"\"\n";

// Runs a body with the working directory changed, and restores it.
class WorkingDirectory {
 public:
  // The old directory is saved in the initializer, before the body changes it. Declare this after
  // the TempDir it enters: destruction runs in reverse, so the process leaves the directory before
  // it is deleted.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Expects a failure. If the load succeeds it records that and returns an empty string, so the
// caller's comparison fails too instead of reading an error that isn't there.
std::string load_error(const fs::path& path) {
  auto config = AppConfig::load(path);
  EXPECT_FALSE(config.has_value()) << path;
  return config ? std::string() : config.error().text();
}

TEST(AppConfigLoad, EmptyFileIsTheDefaultWithItsPathRecorded) {
  TempDir tmp;
  for (std::string_view text : {"", "# comments only\n"}) {
    write_file(tmp / "app.toml", text);
    auto config = AppConfig::load(tmp / "app.toml");
    ASSERT_TRUE(config.has_value()) << config.error().text();
    AppConfig expected;
    // The recorded path is the one difference from a default-built config.
    expected.monitoring.config_path = tmp / "app.toml";
    EXPECT_TRUE(*config == expected);
  }
}

TEST(AppConfigLoad, SizeBoundIsOneMebibyte) {
  TempDir tmp;
  // One # plus 1,048,574 letters plus a newline is 1,048,576 bytes, exactly the limit. The extra
  // newline below takes it one byte over.
  std::string text = "#" + std::string(1'048'574, 'x') + "\n";
  write_file(tmp / "app.toml", text);
  EXPECT_TRUE(AppConfig::load(tmp / "app.toml").has_value());
  write_file(tmp / "app.toml", text + "\n");
  EXPECT_EQ(load_error(tmp / "app.toml"),
            "app config `" + (tmp / "app.toml").string() + "`: the target exceeds its size limit");
}

TEST(AppConfigLoad, RelativePathsJoinTheWorkingDirectoryLexically) {
  TempDir tmp;
  fs::create_directory(tmp / "conf");
  write_file(tmp / "conf" / "app.toml", "notifications.secrets_path = \"secrets.toml\"\n");
  write_file(tmp / "app.toml", "notifications.secrets_path = \"/etc/x.toml\"\n");
  WorkingDirectory cwd(tmp.path());

  auto nested = AppConfig::load("conf/app.toml");
  ASSERT_TRUE(nested.has_value()) << nested.error().text();
  EXPECT_EQ(nested->monitoring.config_path, tmp / "conf" / "app.toml");
  // The secrets path joins the directory of the config file, not the working directory:
  // conf/app.toml with secrets.toml gives conf/secrets.toml.
  EXPECT_EQ(nested->notifications.secrets_path, tmp / "conf" / "secrets.toml");

  auto dotted = AppConfig::load("./app.toml");
  ASSERT_TRUE(dotted.has_value()) << dotted.error().text();
  // Compares the raw text to pin that the path is joined but not normalized: the ./ stays in it.
  EXPECT_EQ(dotted->monitoring.config_path->native(), tmp.path().native() + "/./app.toml");
  EXPECT_EQ(dotted->notifications.secrets_path, fs::path("/etc/x.toml"));
}

TEST(AppConfigLoad, PlainRefusals) {
  TempDir tmp;
  EXPECT_EQ(load_error("/"), "app config must have a parent directory");

  auto missing = AppConfig::load(tmp / "missing.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<VelmoraError::MissingFile>());
  EXPECT_EQ(missing.error().text(), "required file was not found: " + (tmp / "missing.toml").string());
  // Its folder missing too: still the file, named.
  const auto deeper = tmp / "Notifications/notification-config.generated.toml";
  EXPECT_EQ(load_error(deeper), "required file was not found: " + deeper.string());

  // Wrong type here and a repeated table below: both give the same fixed text, which quotes
  // nothing from the file.
  write_file(tmp / "bad.toml", "project = []\n");
  EXPECT_EQ(load_error(tmp / "bad.toml"), "app config is invalid");
  write_file(tmp / "twice.toml", "[sql]\n[sql]\n");
  EXPECT_EQ(load_error(tmp / "twice.toml"), "app config is invalid");
  // A lone 0xE9 byte is not valid UTF-8. It sits in a comment, so the check covers the whole text
  // and not only the values.
  write_file(tmp / "latin1.toml", "# caf\xe9\n");
  EXPECT_EQ(load_error(tmp / "latin1.toml"), "app config must be valid UTF-8");
}

TEST(AppConfigLoad, ConfinedReadRefusalsPassThrough) {
  TempDir tmp;
  write_file(tmp / "real.toml", "");
  fs::create_symlink(tmp / "real.toml", tmp / "link.toml");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason after the prefix is left open.
  EXPECT_EQ(load_error(tmp / "link.toml").rfind("app config `" + (tmp / "link.toml").string() + "`: ", 0), 0u);
  // Made after the symlink check because it gives real.toml a second name as well, which would be
  // a fault of its own.
  fs::create_hard_link(tmp / "real.toml", tmp / "hard.toml");
  EXPECT_EQ(load_error(tmp / "hard.toml").rfind("app config `" + (tmp / "hard.toml").string() + "`: ", 0), 0u);
  write_file(tmp / "theirs.toml", "");
  // Giving a file away needs privilege, so this test fails at this line when run as an ordinary
  // user.
  ASSERT_EQ(::chown((tmp / "theirs.toml").c_str(), 65534, 65534), 0);
  EXPECT_EQ(load_error(tmp / "theirs.toml").rfind("app config `" + (tmp / "theirs.toml").string() + "`: ", 0), 0u);
  fs::create_directory(tmp / "dir.toml");
  EXPECT_EQ(load_error(tmp / "dir.toml").rfind("app config `", 0), 0u);
}

TEST(AppConfigLoad, FileWithoutCredentialsMayHaveAnyPermissionBits) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // Group-writable file in a world-readable directory: accepted, since the file holds no
  // credential.
  write_file(tmp / "app.toml", "[notifications.telegram]\nenabled = true\n", 0664);
  EXPECT_TRUE(AppConfig::load(tmp / "app.toml").has_value());
}

TEST(AppConfigLoad, InlineCredentialsNeedAPrivateFile) {
  TempDir tmp;  // 0700, ours
  write_file(tmp / "app.toml", inline_chat_id, 0644);
  EXPECT_EQ(load_error(tmp / "app.toml"), "secret-bearing app config is missing or unsafe");

  ASSERT_EQ(::chmod((tmp / "app.toml").c_str(), 0600), 0);
  auto config = AppConfig::load(tmp / "app.toml");
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->notifications.telegram.chat_id, "");

  // The file is still 0600; group access to its directory is enough for a refusal.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0750), 0);
  EXPECT_EQ(load_error(tmp / "app.toml"), "secret-bearing app config is missing or unsafe");
}

// Replaces the file (by rename) once the first read has its bytes, before the second read.
class ReplaceAfterFirstRead {
 public:
  ReplaceAfterFirstRead(fs::path target, std::string replacement) {
    // The hook is called at several stages and again on the second read, so done limits the swap
    // to the first time; the lambda is mutable to keep that flag. Writing beside the target and
    // renaming puts a complete new file in place in one step.
    confined_fs::set_stage_hook([target = std::move(target), replacement = std::move(replacement), done = false](
                                    std::string_view stage, std::string_view) mutable {
      if (done || stage != "while the target was read") return;
      done = true;
      const fs::path staged = target.parent_path() / "staged";
      write_file(staged, replacement, 0600);
      fs::rename(staged, target);
    });
  }
  // The hook is global, so it must be cleared or it would fire in later loads.
  ~ReplaceAfterFirstRead() { confined_fs::set_stage_hook({}); }
};

TEST(AppConfigLoad, SecretBearingFileMustReadTheSameTwice) {
  TempDir tmp;
  const fs::path file = tmp / "app.toml";
  write_file(file, inline_chat_id, 0600);
  {
    ReplaceAfterFirstRead replace(file, std::string(inline_chat_id) + "# changed\n");
    EXPECT_EQ(load_error(file), "secret-bearing app config changed during validation");
  }
  // The previous block left the changed text on disk, so the original is written back.
  write_file(file, inline_chat_id, 0600);
  {
    // Same bytes in a new file: the load succeeds, so the two reads are compared by content and
    // not by file identity.
    ReplaceAfterFirstRead replace(file, std::string(inline_chat_id));
    auto config = AppConfig::load(file);
    EXPECT_TRUE(config.has_value()) << config.error().text();
  }
}

TEST(AppConfigLoad, UnavailableWorkingDirectoryIsAnIoError) {
  TempDir tmp;
  fs::create_directory(tmp / "gone");
  WorkingDirectory cwd(tmp / "gone");
  // Linux lets a process delete the directory it stands in; asking for the working directory then
  // fails with a not-found error.
  fs::remove(tmp / "gone");
  auto config = AppConfig::load("app.toml");
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().is<VelmoraError::Io>()) << config.error().diagnostic();
  auto absolute = absolute_local_path("x");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error().as<VelmoraError::Io>()->error.kind, IoKind::not_found);
  // An absolute path needs no working directory, so it still succeeds, and it comes back with its
  // dots kept.
  EXPECT_EQ(absolute_local_path("/a/../b").value(), fs::path("/a/../b"));
}

}  // namespace
}  // namespace velmora::config
