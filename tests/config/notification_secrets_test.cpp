/*
 * Loads notification secrets from real files and merges them into a notification section. The path
 * comes from the caller or, failing that, from an environment variable; the file and its directory
 * must then be private, ours and reached without symlinks before the content is parsed. The merge
 * takes from the file only what the delivery mode uses and keeps the inline values otherwise.
 * Environment, working directory and stage hook are process-wide, so each test that touches them
 * puts them back.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include "config/notification_config.hpp"
#include "config/notification_secrets.hpp"
#include "confined_fs/stage_hook.hpp"
#include "support/temp_dir.hpp"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Sets or unsets the secrets path variable for one test, and restores it.
class SecretsVariable {
 public:
  // A null value unsets the variable. The old value is copied before the change, since the pointer
  // from getenv may not survive it.
  explicit SecretsVariable(const char* value) {
    if (const char* old = ::getenv(notification_secrets_path_variable)) saved_ = old;
    if (value != nullptr) {
      ::setenv(notification_secrets_path_variable, value, 1);
    } else {
      ::unsetenv(notification_secrets_path_variable);
    }
  }
  // A variable that was unset before is unset again rather than left with a value. Guards can
  // therefore nest, as the last test does.
  ~SecretsVariable() {
    if (saved_) {
      ::setenv(notification_secrets_path_variable, saved_->c_str(), 1);
    } else {
      ::unsetenv(notification_secrets_path_variable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Leaves the directory again on destruction. Declared after the fixture it enters, it is destroyed
// first, so the fixture's directory is no longer in use when it is deleted.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

constexpr std::string_view secret_text = "[telegram]\nbot_token = \"BOT-SECRET\"\nchat_id = \"CHAT-SECRET\"\n";

// A private directory holding a private secrets file.
struct SecretsFixture {
  TempDir tmp;
  fs::path dir = tmp / "private";
  fs::path file = dir / "secrets.toml";
  // Modes are set explicitly because the umask could alter them. The result is a file that loads
  // as it stands, from which a test can break one thing at a time.
  explicit SecretsFixture(std::string_view text = secret_text) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    write_file(file, text, 0600);
  }
};

TEST(NotificationSecretsLoad, NothingNamedIsNoValue) {
  SecretsVariable unset(nullptr);
  // Success and presence are separate: with no path from either source the load succeeds but holds
  // no value.
  auto secrets = load_notification_secrets(std::nullopt);
  ASSERT_TRUE(secrets.has_value());
  EXPECT_FALSE(secrets->has_value());
}

TEST(NotificationSecretsLoad, ReadsAPrivateFile) {
  SecretsFixture f;
  auto secrets = load_notification_secrets(f.file);
  ASSERT_TRUE(secrets.has_value()) << secrets.error().text();
  ASSERT_TRUE(secrets->has_value());
  EXPECT_TRUE((*secrets)->telegram == (TelegramSecrets{"BOT-SECRET", "CHAT-SECRET", std::nullopt}));
  // A file that sets nothing still gives a present value with no fields, unlike the case where no
  // file is named.
  for (std::string_view text : {"", "# nothing\n"}) {
    write_file(f.file, text, 0600);
    auto empty = load_notification_secrets(f.file);
    ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_TRUE((*empty)->telegram == TelegramSecrets{});
  }
}

TEST(NotificationSecretsLoad, ConfiguredPathWinsOverTheVariable) {
  SecretsFixture f;
  // Names a file that is never created, so a successful load shows that the variable was not
  // followed.
  SecretsVariable set((f.tmp / "elsewhere.toml").c_str());
  auto secrets = load_notification_secrets(f.file);
  ASSERT_TRUE(secrets.has_value() && secrets->has_value()) << secrets.error().text();
}

TEST(NotificationSecretsLoad, RelativeVariableResolvesAgainstTheWorkingDirectory) {
  SecretsFixture f;
  SecretsVariable set("private/secrets.toml");
  // Joined to this directory, the relative value leads to the fixture's file. Destroyed first, the
  // guard restores the old directory before the fixture goes.
  WorkingDirectory cwd(f.tmp.path());
  auto secrets = load_notification_secrets(std::nullopt);
  ASSERT_TRUE(secrets.has_value() && secrets->has_value()) << secrets.error().text();
  EXPECT_EQ((*secrets)->telegram.bot_token, "BOT-SECRET");
}

// Every failure is one fixed text that quotes neither the path nor the content.
void expect_failure(const std::optional<fs::path>& path, std::string_view text) {
  // A fatal assertion ends only this helper; the calling test goes on and can still clean up. The
  // directory and file names are searched for in the diagnostic too, so a path can't leak through
  // the longer text.
  auto secrets = load_notification_secrets(path);
  ASSERT_FALSE(secrets.has_value()) << (path ? path->string() : "(variable)");
  EXPECT_TRUE(secrets.error().is<VelmoraError::Message>());
  EXPECT_EQ(secrets.error().text(), text) << (path ? path->string() : "(variable)");
  const std::string diagnostic = secrets.error().diagnostic();
  EXPECT_EQ(diagnostic.find("SECRET"), std::string::npos);
  EXPECT_EQ(diagnostic.find("velmora-test-"), std::string::npos);
  EXPECT_EQ(diagnostic.find("secrets.toml"), std::string::npos);
}

TEST(NotificationSecretsLoad, EmptyVariableCountsAsSetAndNamesTheWorkingDirectory) {
  SecretsFixture f;
  SecretsVariable set("");
  WorkingDirectory cwd(f.dir);
  expect_failure(std::nullopt, "notification secrets file is missing or unsafe");
}

TEST(NotificationSecretsLoad, AbsentFileAndNoParent) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // the parent's mode only matters when the file is there
  expect_failure(tmp / "secrets.toml", "notification secrets file was not found");
  expect_failure(fs::path("/"), "notification secrets file must have a parent directory");
}

TEST(NotificationSecretsLoad, UnsafeFilesAndParents) {
  struct Case {
    std::string_view what;
    std::function<fs::path(SecretsFixture&)> arrange;
  };
  // Each case takes a fixture that would load and breaks one thing, then returns the path to try.
  // The dot-dot path leads to the very same good file and is refused for its form. The cases that
  // change the owner need privilege: without it the chown has no effect, the file loads and the
  // case fails.
  const std::vector<Case> cases = {
      {"parent 0755",
       [](SecretsFixture& f) {
         ::chmod(f.dir.c_str(), 0755);
         return f.file;
       }},
      {"parent of another owner",
       [](SecretsFixture& f) {
         (void)::chown(f.dir.c_str(), 65534, 65534);
         return f.file;
       }},
      {"file 0644",
       [](SecretsFixture& f) {
         ::chmod(f.file.c_str(), 0644);
         return f.file;
       }},
      {"file of another owner",
       [](SecretsFixture& f) {
         (void)::chown(f.file.c_str(), 65534, 65534);
         return f.file;
       }},
      {"second hard link",
       [](SecretsFixture& f) {
         fs::create_hard_link(f.file, f.dir / "other");
         return f.file;
       }},
      {"symlink as the file",
       [](SecretsFixture& f) {
         fs::create_symlink(f.file, f.dir / "link.toml");
         return f.dir / "link.toml";
       }},
      {"parent through a symlink",
       [](SecretsFixture& f) {
         // The file and its real directory stay private; only the route to them goes through a
         // link.
         fs::create_directory_symlink(f.dir, f.tmp / "linked");
         return f.tmp / "linked" / "secrets.toml";
       }},
      {"missing parent", [](SecretsFixture& f) { return f.tmp / "missing" / "secrets.toml"; }},
      {"dot-dot", [](SecretsFixture& f) { return f.dir / ".." / "private" / "secrets.toml"; }},
      {"a directory",
       [](SecretsFixture& f) {
         // The second argument makes the new directory copy the attributes of f.dir, so it is as
         // private as its parent and only its type is wrong.
         fs::create_directory(f.dir / "d.toml", f.dir);
         return f.dir / "d.toml";
       }},
      {"over 256 KiB",
       [](SecretsFixture& f) {
         // 1 + 262,143 + 1 is 262,145 bytes, one past the 262,144 limit.
         write_file(f.file, "#" + std::string(262'143, 'x') + "\n", 0600);
         return f.file;
       }},
  };
  for (const auto& c : cases) {
    // The failure helper knows only the path, so the trace adds the case's name to its messages.
    SCOPED_TRACE(c.what);
    SecretsFixture f;
    expect_failure(c.arrange(f), "notification secrets file is missing or unsafe");
  }
}

TEST(NotificationSecretsLoad, ExactlyAtTheSizeBound) {
  // One letter fewer than in the refused case: 1 + 262,142 + 1 is exactly 262,144 bytes.
  SecretsFixture f("#" + std::string(262'142, 'x') + "\n");
  ASSERT_EQ(fs::file_size(f.file), 262'144u);
  auto secrets = load_notification_secrets(f.file);
  EXPECT_TRUE(secrets.has_value() && secrets->has_value());
}

TEST(NotificationSecretsLoad, AFileReplacedWhileReadIsUnsafe) {
  SecretsFixture f;
  // Swaps in another private, well-formed file after the bytes are in memory. Either file would
  // load alone, so the refusal comes from the target changing during the read.
  confined_fs::set_stage_hook([&](std::string_view stage, std::string_view) {
    if (stage != "after the bytes were read") return;
    write_file(f.dir / "staged", "[telegram]\nbot_token = \"OTHER-SECRET\"\n", 0600);
    fs::rename(f.dir / "staged", f.file);
  });
  expect_failure(f.file, "notification secrets file is missing or unsafe");
  // The hook refers to the fixture by reference, so it must be cleared before the fixture is
  // destroyed.
  confined_fs::set_stage_hook({});
}

TEST(NotificationSecretsLoad, ContentRefusals) {
  // Invalid UTF-8 has a message of its own; unknown keys, unknown tables and broken syntax share
  // one.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"[telegram]\nbot_token = \"BOT-SECRET\"\nwebhook = \"SECRET\"\n", "notification secrets file is invalid"},
      {"[webex]\ntoken = \"SECRET\"\n", "notification secrets file is invalid"},
      {"[telegram]\nbot_token = \"SECRET\n", "notification secrets file is invalid"},
      {"[telegram]\nbot_token = \"SECRET-\xff\"\n", "notification secrets file must be valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    SecretsFixture f(text);
    expect_failure(f.file, message);
  }
}

// Sets an inline chat id and auth token but no bot token, so a merged result shows which values
// came from the file.
NotificationConfig telegram_section(TelegramDeliveryMode delivery, std::optional<fs::path> secrets_path) {
  NotificationConfig section;
  section.secrets_path = std::move(secrets_path);
  section.telegram.enabled = true;
  section.telegram.delivery = delivery;
  section.telegram.chat_id = "inline-chat";
  section.telegram.auth_token = "inline-auth";
  return section;
}

TEST(CredentialMerge, SecretsFileWinsWhereItHasAValueForTheDeliveryMode) {
  SecretsVariable unset(nullptr);
  SecretsFixture f("[telegram]\nbot_token = \"file-bot\"\nauth_token = \"file-auth\"\n");

  const NotificationConfig local = telegram_section(TelegramDeliveryMode::local, f.file);
  auto merged = local.with_local_notification_credentials();
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  // The inline chat id stays because the file has none.
  NotificationConfig expected = local;
  expected.telegram.bot_token = "file-bot";  // the file's auth_token is not taken in local mode
  EXPECT_TRUE(*merged == expected);

  const NotificationConfig server = telegram_section(TelegramDeliveryMode::server, f.file);
  merged = server.with_local_notification_credentials();
  ASSERT_TRUE(merged.has_value());
  expected = server;
  expected.telegram.auth_token = "file-auth";  // its bot_token is not taken in server mode
  EXPECT_TRUE(*merged == expected);

  // The file now has no auth token, so inline-auth stays, and its chat id is not taken in server
  // mode either. The merge equals the input.
  write_file(f.file, "[telegram]\nbot_token = \"file-bot\"\nchat_id = \"file-chat\"\n", 0600);
  merged = server.with_local_notification_credentials();
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(*merged == server);
}

TEST(CredentialMerge, UnchangedCopiesWithoutAFileToRead) {
  SecretsVariable unset(nullptr);
  TempDir tmp;
  // The file doesn't exist, so success shows that a disabled section never tries to read it.
  NotificationConfig off = telegram_section(TelegramDeliveryMode::local, tmp / "missing.toml");
  off.telegram.enabled = false;
  auto merged = off.with_local_notification_credentials();
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(*merged == off);

  // Enabled this time, but neither the section nor the variable names a file, so there is nothing
  // to merge.
  const NotificationConfig unnamed = telegram_section(TelegramDeliveryMode::local, std::nullopt);
  merged = unnamed.with_local_notification_credentials();
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(*merged == unnamed);
}

TEST(CredentialMerge, FailuresPassThroughAndLeaveTheSectionAlone) {
  SecretsVariable unset(nullptr);
  TempDir tmp;
  const NotificationConfig section = telegram_section(TelegramDeliveryMode::local, tmp / "missing.toml");
  // The merge returns a new section; this copy is compared afterwards to show that a failure left
  // the original as it was.
  const NotificationConfig before = section;
  auto merged = section.with_local_notification_credentials();
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().text(), "notification secrets file was not found");
  EXPECT_TRUE(section == before);

  // Nested inside the guard above: it finds the variable unset and unsets it again, and the outer
  // guard then restores the value from before the test. The named file doesn't exist, so the
  // not-found error shows that the merge follows the variable when the section names no path.
  SecretsVariable set((tmp / "from-variable.toml").c_str());
  const NotificationConfig unnamed = telegram_section(TelegramDeliveryMode::local, std::nullopt);
  merged = unnamed.with_local_notification_credentials();
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().text(), "notification secrets file was not found");
}

}  // namespace
}  // namespace velmora::config
