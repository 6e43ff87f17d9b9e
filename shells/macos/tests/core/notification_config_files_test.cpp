// The engine's notification configuration and secrets files as the app writes them: the thirty
// fixed lines, the managed blocks kept in their fixed order, TOML escaping the real engine reads,
// the relay access token's form in both directions, owner-only files, and a configuration that
// is not UTF-8 left alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "remote_control/notification_config_files.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace F = NotificationConfigFiles;
using E = TelegramNotificationBindingError;

// The parts add up to 40 + 4 + 3 + 1 = 48 characters, but 51 bytes in UTF-8, as the three accented
// letters take two bytes each. The hyphen, the underscore and the letters beyond ASCII show what a
// token may hold.
const std::string kToken = std::string(40, 'A') + "b-_9" + "ÄéŁ" + "x";  // 48 characters

// The members build on one another in the order they are declared: root needs dir, and directory
// and configuration need root. Reordering them would read a member before it is set. The temporary
// directory comes first, so it is also destroyed last.
struct Files {
  testing::TempDir dir;
  fs::path root = dir.path() / "Notifications";
  PrivateLocalStateDirectory directory{root.string()};
  F::GeneratedConfiguration configuration{root.string(), "https://relay.example.com", "c0ffee00-0000-4000-8000-000000000001",
                                          (dir.path() / "AccountCloneTransfer").string(), true, false, true};
  // Runs a step under the exclusive lease and unwraps both layers of its result: the expected,
  // which holds an error, and the optional inside it. A missing value fails the test but still
  // returns a default Value, so the result type must be default constructible.
  template <class Body>
  auto locked(Body body) {
    auto result = directory.withExclusiveAccess(true, [&](PrivateLocalStateDirectory::Lease& lease) { return body(lease); });
    EXPECT_TRUE(result && *result);
    using Value = std::decay_t<decltype(**result)>;
    return result && *result ? Value(**result) : Value{};
  }
  // Hands back the raw result instead of going through locked(), because one test needs the
  // refusal and its error.
  std::expected<std::optional<std::monostate>, F::FileError> writeConfig() {
    return directory.withExclusiveAccess(
        true, [&](PrivateLocalStateDirectory::Lease& lease) { return F::writeGeneratedConfigLocked(lease, configuration); });
  }
  std::string config() const { return testing::readFile(root / F::configLeaf); }
};

TEST(NotificationConfigFiles, ThirtyLinesThenTheBlocksInTheirOrder) {
  Files f;
  ASSERT_TRUE(f.writeConfig());
  const std::string r = f.root.string();
  const std::string d = f.configuration.deviceStateDirectory;
  // Spelled out in full so that a change of order, spacing or default shows up here. The relay
  // values appear twice, once for the relay and once for Telegram, and the three channel flags
  // come out as on, off, on.
  const std::string expected =
      "[notifications]\n"
      "secrets_path = \"" + r + "/notification-secrets.toml\"\n"
      "\n"
      "[notifications.relay]\n"
      "server_url = \"https://relay.example.com\"\n"
      "client_id = \"c0ffee00-0000-4000-8000-000000000001\"\n"
      "device_state_dir = \"" + d + "\"\n"
      "\n"
      "[notifications.telegram]\n"
      "enabled = true\n"
      "delivery = \"server\"\n"
      "server_url = \"https://relay.example.com\"\n"
      "client_id = \"c0ffee00-0000-4000-8000-000000000001\"\n"
      "device_state_dir = \"" + d + "\"\n"
      "\n"
      "[notifications.webex]\n"
      "enabled = false\n"
      "\n"
      "[notifications.teams]\n"
      "enabled = true\n"
      "\n"
      "[monitoring]\n"
      "enabled = true\n"
      "startup_timeout_seconds = 300\n"
      "process_attach_timeout_seconds = 3\n"
      "poll_interval_ms = 1000\n"
      "debounce_seconds = 30\n"
      "max_notifications_per_minute = 5\n"
      "detailed_messages = false\n"
      "detailed_push = false\n";
  EXPECT_EQ(f.config(), expected);
  // Checks the literal above rather than the written file: its 30 newlines are the fixed lines
  // after which the managed blocks begin.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 30);
  struct stat st {};
  ASSERT_EQ(::stat((f.root / F::configLeaf).c_str(), &st), 0);
  // The mask 07777 keeps the set-ID and sticky bits as well, so the mode has to be exactly owner
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The blocks of the old file, in any order and among other text, come back after line 30 in
  // the fixed order; a block without its end marker is dropped.
  const std::string delivery = F::booleanOverridesBlock(F::notificationDeliveryBlock(), {{"/p/b", false}, {"/p/a", true}});
  const std::string company = F::companyOverridesBlock({{"/p/a", "Acme \"Mutual\"\\\t\x01"}});
  const std::string detailed = F::booleanOverridesBlock(F::detailedMessageBlock(), {{"/p/a", true}});
  // The paths went in as /p/b, /p/a and come out sorted. The block ends at its end marker without
  // a newline, so whoever joins blocks has to add one.
  EXPECT_EQ(delivery, "# BEGIN VELMORA MONITORING NOTIFICATION DELIVERY OVERRIDES\n"
                      "[monitoring.notification_delivery_overrides]\n"
                      "\"/p/a\" = true\n\"/p/b\" = false\n"
                      "# END VELMORA MONITORING NOTIFICATION DELIVERY OVERRIDES");
  EXPECT_NE(company.find("\"/p/a\" = \"Acme \\\"Mutual\\\"\\\\\\t\\u0001\""), std::string::npos) << company;
  // The old file has the order delivery, detailed, company, with loose text between them and a
  // second company start marker that nothing closes. The complete company block must survive that
  // stray marker.
  testing::writeFile(f.root / F::configLeaf, "junk\n" + delivery + "\n\n" + detailed + "\nmore\n" + company +
                                                 "\n# BEGIN VELMORA MONITORING COMPANY OVERRIDES\n");
  ASSERT_TRUE(f.writeConfig());
  // The result is company, detailed, delivery, each followed by one newline, while "junk" and
  // "more" are gone. Rewriting therefore keeps only the managed blocks of the old text.
  EXPECT_EQ(f.config(), expected + company + "\n" + detailed + "\n" + delivery + "\n");
  EXPECT_EQ(F::managedBlock(std::string("# BEGIN VELMORA MONITORING COMPANY OVERRIDES"),
                            F::companyBlock().startMarker, F::companyBlock().endMarker),
            std::nullopt);

  // The engine reads the file, escapes and all (it says so before it asks for the app).
  f.locked([&](PrivateLocalStateDirectory::Lease& lease) { return F::writeRelayAccessTokenLocked(lease, kToken); });
  // An empty home keeps the engine away from the settings of whoever runs the tests.
  testing::TempDir home;
  const auto err = home.path() / "err.txt";
  const std::string command = "HOME=" + home.path().string() + " '" + testing::engineBinary() +
                              "' drain-lifecycle-notifications --config '" + (f.root / F::configLeaf).string() +
                              "' >/dev/null 2>'" + err.string() + "'";
  (void)std::system(command.c_str());
  const auto said = testing::readFile(err);
  // Two checks are needed: the first alone would also pass if the engine had not started. The
  // second shows that it got past the configuration and stopped at a later point.
  EXPECT_EQ(said.find("app config is invalid"), std::string::npos) << said;
  EXPECT_NE(said.find("requires the native Velmora app"), std::string::npos) << said;

  // A configuration that is not UTF-8 is left as it is.
  testing::writeFile(f.root / F::configLeaf, std::string("\xff\xfe", 2));
  const auto refused = f.writeConfig();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), F::FileError(E::invalidState));
  EXPECT_EQ(f.config(), std::string("\xff\xfe", 2));
}

TEST(NotificationConfigFiles, TheRelayAccessTokenBothWays) {
  // Spaces, tabs and newlines around a token are trimmed. The refused rows are one character
  // short, long enough but with a full stop, split by an inner space although 49 characters long,
  // and empty.
  const struct {
    std::string token;
    bool accepted;
  } rows[] = {
      {kToken, true},
      {" \n" + kToken + "\t\n", true},
      {std::string(47, 'a'), false},
      {std::string(47, 'a') + ".", false},
      {std::string(24, 'a') + " " + std::string(24, 'a'), false},
      {"", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(F::normalizedRelayAccessToken(row.token).has_value(), row.accepted) << row.token;

  Files f;
  // Calls the directory itself, since locked() would count the expected refusal as a test failure.
  const auto refused = f.directory.withExclusiveAccess(true, [](PrivateLocalStateDirectory::Lease& lease) {
    return F::writeRelayAccessTokenLocked(lease, std::string(47, 'a'));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), F::FileError(E::invalidRelayAccessToken));
  // The token is checked before anything is written, so a refusal leaves no empty secrets file
  // behind.
  EXPECT_FALSE(fs::exists(f.root / F::secretsLeaf));
  // The token goes in with a space and a newline around it; the file must hold the trimmed form.
  f.locked([](PrivateLocalStateDirectory::Lease& lease) { return F::writeRelayAccessTokenLocked(lease, " " + kToken + "\n"); });
  EXPECT_EQ(testing::readFile(f.root / F::secretsLeaf), "[telegram]\nauth_token = \"" + kToken + "\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.root / F::secretsLeaf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(f.locked([](PrivateLocalStateDirectory::Lease& lease) { return F::relayAccessTokenLocked(lease); }),
            kToken);

  // Only the line form the app writes counts, and only its first line.
  EXPECT_EQ(F::relayAccessTokenFromSecrets("[telegram]\nauth_token=\"" + kToken + "\"\n").error(),
            E::invalidRelayAccessToken);
  // Blank lines and indentation before the key are skipped, and the second auth_token line is
  // ignored.
  EXPECT_EQ(*F::relayAccessTokenFromSecrets("\r\n\t auth_token = \"" + kToken + "\"\nauth_token = \"other\"\n"),
            kToken);
  // The first line decides even when its token is too short; the valid one below it is not tried.
  EXPECT_EQ(F::relayAccessTokenFromSecrets("auth_token = \"short\"\nauth_token = \"" + kToken + "\"\n").error(),
            E::invalidRelayAccessToken);
  // Secrets that are absent give the same error as a malformed token, so callers have one case to
  // handle.
  EXPECT_EQ(F::relayAccessTokenFromSecrets(std::nullopt).error(), E::invalidRelayAccessToken);
}

}  // namespace
}  // namespace velmora::mac
