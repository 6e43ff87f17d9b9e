/*
 * Pins down how AppConfig::from_toml turns TOML text into an AppConfig: the value an omitted key
 * takes, the spellings that are accepted, and the single message a refusal carries. Accepted forms
 * sit in a table that pairs a text with a callback checking the parsed config, while refused forms
 * are a plain list put through the same assertions. Every text is parsed from scratch and the
 * tests share no state, so rows can be added or reordered freely. The two tables are meant to be
 * read together, since many refused rows are near neighbours of accepted ones.
 */
#include <functional>

#include "config/app_config.hpp"

namespace velmora::config {
namespace {

// Returns a default config after recording a failure, because EXPECT_TRUE does not stop the test
// and a refused result has nothing to dereference. A caller comparing against AppConfig{} would
// therefore pass on refused text; the failure recorded here is what gives it away.
AppConfig parse_ok(std::string_view text) {
  auto config = AppConfig::from_toml(text);
  EXPECT_TRUE(config.has_value()) << text;
  return config ? *config : AppConfig{};
}

TEST(AppConfigReading, EmptyOrCommentOnlyTextIsTheDefault) {
  for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
    const AppConfig config = parse_ok(text);
    // Whole-struct equality also covers the fields that the list below does not name.
    EXPECT_TRUE(config == AppConfig{}) << text;
  }
  // Equality with AppConfig{} holds whatever the defaults are, so their values are spelled out
  // here as well. Changing a default must break one of these lines.
  const AppConfig d{};
  EXPECT_TRUE(d.projects.empty());
  EXPECT_TRUE(d.sql.update_vcs_files);
  EXPECT_TRUE(d.sql.pre_server_commands.empty());
  EXPECT_FALSE(d.notifications.secrets_path);
  EXPECT_EQ(d.notifications.relay.server_url, "https://relay.velmora.app");
  EXPECT_FALSE(d.notifications.relay.client_id);
  EXPECT_FALSE(d.notifications.relay.device_state_dir);
  EXPECT_FALSE(d.notifications.telegram.enabled);
  EXPECT_EQ(d.notifications.telegram.delivery, TelegramDeliveryMode::local);
  // The optionals are joined with ||, so a single one holding a value fails the check.
  EXPECT_FALSE(d.notifications.telegram.bot_token || d.notifications.telegram.chat_id ||
               d.notifications.telegram.auth_token || d.notifications.telegram.server_url ||
               d.notifications.telegram.client_id || d.notifications.telegram.device_state_dir);
  EXPECT_FALSE(d.notifications.webex.enabled);
  EXPECT_FALSE(d.notifications.teams.enabled);
  const MonitoringConfig& m = d.monitoring;
  EXPECT_FALSE(m.enabled);
  // Units differ between neighbouring fields: 300 seconds is five minutes, while the poll interval
  // of 1000 is in milliseconds and so equals one second.
  EXPECT_EQ(m.startup_timeout_seconds, 300u);
  EXPECT_EQ(m.process_attach_timeout_seconds, 3u);
  EXPECT_EQ(m.poll_interval_ms, 1000u);
  EXPECT_EQ(m.debounce_seconds, 30u);
  EXPECT_EQ(m.max_notifications_per_minute, 5u);
  EXPECT_FALSE(m.detailed_messages || m.detailed_push);
  EXPECT_TRUE(m.logs.server_log_paths.empty() && m.logs.server_log_globs.empty());
  EXPECT_TRUE(m.company_overrides.empty() && m.detailed_message_overrides.empty() &&
              m.notification_delivery_overrides.empty());
  // Not a key of the file format: a [monitoring] table that sets it is among the refused texts,
  // and the positional form leaves it unset too.
  EXPECT_FALSE(m.config_path);
  EXPECT_FALSE(d.backup.enabled);
  EXPECT_EQ(d.backup.cadence, BackupCadence::on_server_restart);
  EXPECT_FALSE(d.webdriver.enabled);
  EXPECT_FALSE(d.webdriver.browser_override);
  EXPECT_FALSE(d.webdriver.chromedriver_directory);
}

TEST(AppConfigReading, AcceptedFormsAndTheirValues) {
  // The text views a string literal, which outlives the table. The callback runs after a
  // successful parse, so it can read the config without checking for an error.
  struct Case {
    std::string_view text;
    std::function<void(const AppConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"[sql]\npre_server_commands = [\"make\", \"\"]\n",
       [](const AppConfig& c) {
         // The text sets just one key of the section, so the other keeps its default of true. A
         // section that the text leaves out equals a default-built one.
         EXPECT_TRUE(c.sql.update_vcs_files);
         EXPECT_EQ(c.sql.pre_server_commands, (std::vector<std::string>{"make", ""}));
         EXPECT_TRUE(c.backup == BackupConfig{});
       }},
      {"[notifications.relay]\nclient_id = \"c\"\n",
       [](const AppConfig& c) {
         // Setting client_id alone does not clear the default server URL: defaults apply key by
         // key, not section by section.
         EXPECT_EQ(c.notifications.relay.server_url, "https://relay.velmora.app");
         EXPECT_EQ(c.notifications.relay.client_id, "c");
       }},
      {"[notifications.telegram]\nenabled = true\n",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.notifications.telegram.enabled);
         // Switching the channel on leaves the delivery mode at its default; the two keys are
         // independent.
         EXPECT_EQ(c.notifications.telegram.delivery, TelegramDeliveryMode::local);
       }},
      // A standard header, an inline table and dotted keys are the same thing.
      {"notifications = { telegram = { delivery = \"server\", chat_id = \"\" }, teams = { enabled = true } }\n",
       [](const AppConfig& c) {
         // "server" in lower case is the accepted spelling; "Server" is refused further down.
         EXPECT_EQ(c.notifications.telegram.delivery, TelegramDeliveryMode::server);
         EXPECT_EQ(c.notifications.telegram.chat_id, "");
         EXPECT_TRUE(c.notifications.teams.enabled);
         EXPECT_FALSE(c.notifications.webex.enabled);
       }},
      {"notifications.secrets_path = \"s.toml\"\nnotifications.telegram.device_state_dir = \"rel/dir\"\n"
       "notifications.relay.server_url = \"not a url\"\nnotifications.webex.enabled = true\n",
       [](const AppConfig& c) {
         // Paths come back as written, with no base directory joined to them, and the relay URL is
         // stored without a check that it is one. Code that uses these values cannot assume either
         // was validated during parsing.
         EXPECT_EQ(c.notifications.secrets_path, std::filesystem::path("s.toml"));
         EXPECT_EQ(c.notifications.telegram.device_state_dir, std::filesystem::path("rel/dir"));
         EXPECT_EQ(c.notifications.relay.server_url, "not a url");
         EXPECT_TRUE(c.notifications.webex.enabled);
       }},
      {"[notifications.telegram]\nbot_token = \"b\"\nchat_id = \"c\"\nserver_url = \"u\"\nclient_id = \"i\"\n"
       "auth_token = \"a\"\n",
       [](const AppConfig& c) {
         // Each key gets a different letter, so a value stored in the wrong field shows up. The
         // text puts auth_token last, after client_id.
         const TelegramConfig& t = c.notifications.telegram;
         EXPECT_EQ(t.bot_token, "b");
         EXPECT_EQ(t.chat_id, "c");
         EXPECT_EQ(t.server_url, "u");
         EXPECT_EQ(t.client_id, "i");
         EXPECT_EQ(t.auth_token, "a");
       }},
      {"[monitoring]\nmax_notifications_per_minute = 4294967295\nstartup_timeout_seconds = 0\n"
       "poll_interval_ms = 9223372036854775807\n",
       [](const AppConfig& c) {
         // 4294967295 is 2^32 - 1, the largest value this key takes; 4294967296 is in the refused
         // list. The poll interval accepts 9223372036854775807, or 2^63 - 1, the top of TOML's
         // signed 64-bit integers, so its field must be wider than 32 bits. Zero is a valid
         // timeout, while -1 is refused.
         EXPECT_EQ(c.monitoring.max_notifications_per_minute, 4294967295u);
         EXPECT_EQ(c.monitoring.startup_timeout_seconds, 0u);
         EXPECT_EQ(c.monitoring.poll_interval_ms, 9223372036854775807u);
         EXPECT_EQ(c.monitoring.debounce_seconds, 30u);
       }},
      {"[monitoring.logs]\nserver_log_paths = [\"logs/server.log\"]\n"
       "[monitoring.detailed_message_overrides]\n\" /p/ \" = true\n\"/a\" = false\n"
       "[monitoring.company_overrides]\nbare = \"acme\"\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.monitoring.logs.server_log_paths, (std::vector<std::filesystem::path>{"logs/server.log"}));
         EXPECT_TRUE(c.monitoring.logs.server_log_globs.empty());
         // Override keys are plain strings, not paths: " /p/ " keeps its outer spaces and its
         // trailing slash. Trimming or normalising them would change which entry a lookup finds.
         EXPECT_EQ(c.monitoring.detailed_message_overrides,
                   (std::map<std::string, bool>{{" /p/ ", true}, {"/a", false}}));
         // An unquoted TOML key gives the same kind of map key as a quoted one.
         EXPECT_EQ(c.monitoring.company_overrides, (std::map<std::string, std::string>{{"bare", "acme"}}));
       }},
      // Positional monitoring: twelve values in key order, extras ignored, logs as two lists.
      {"monitoring = [true, 1, 2, 3, 4, 5, true, true, [[\"/l\"], [\"*.log\"]], {\"/a\" = \"c\"}, {\"/b\" = true}, "
       "{\"/c\" = false}, \"ignored\"]\n",
       [](const AppConfig& c) {
         // Position 1 is enabled, 2 to 6 hold the numbers 1 to 5, 7 and 8 are the two detailed
         // flags, 9 is logs, and 10 to 12 are the override maps. The rising numbers expose a
         // swapped pair, so reordering the fields changes the meaning of existing positional
         // configs.
         const MonitoringConfig& m = c.monitoring;
         EXPECT_TRUE(m.enabled && m.detailed_messages && m.detailed_push);
         EXPECT_EQ(m.startup_timeout_seconds, 1u);
         EXPECT_EQ(m.process_attach_timeout_seconds, 2u);
         EXPECT_EQ(m.poll_interval_ms, 3u);
         EXPECT_EQ(m.debounce_seconds, 4u);
         EXPECT_EQ(m.max_notifications_per_minute, 5u);
         EXPECT_EQ(m.logs.server_log_paths, (std::vector<std::filesystem::path>{"/l"}));
         EXPECT_EQ(m.logs.server_log_globs, (std::vector<std::string>{"*.log"}));
         // Each map has its own key, which shows the position that filled it. at() throws if the
         // key went to another map.
         EXPECT_EQ(m.company_overrides.at("/a"), "c");
         EXPECT_TRUE(m.detailed_message_overrides.at("/b"));
         EXPECT_FALSE(m.notification_delivery_overrides.at("/c"));
         // The surplus thirteenth value is dropped and does not spill into this field.
         EXPECT_FALSE(m.config_path);
       }},
      {"monitoring = [true]\n",
       [](const AppConfig& c) {
         // A list may stop early: positions after its end keep their defaults, so the startup
         // timeout is still 300.
         EXPECT_TRUE(c.monitoring.enabled);
         EXPECT_EQ(c.monitoring.startup_timeout_seconds, 300u);
       }},
      {"[monitoring]\nlogs = [[\"/x\"]]\n",
       [](const AppConfig& c) { EXPECT_EQ(c.monitoring.logs.server_log_paths.size(), 1u); }},
      {"[[projects]]\nname = \"b\"\nroot = \"rel/root\"\n[[projects]]\nname = \"a\"\nroot = \"/r\"\n"
       "application_name = \"\"\n[[projects]]\nname = \"a\"\nroot = \"/r\"\n",
       [](const AppConfig& c) {
         // ASSERT leaves the callback here, because the indexing below would run past the end of a
         // shorter vector.
         ASSERT_EQ(c.projects.size(), 3u);
         // File order is kept, with "b" before "a", and the second and third projects stay
         // separate although they share name and root. Nothing is sorted or merged at this stage.
         EXPECT_EQ(c.projects[0].name, "b");
         EXPECT_EQ(c.projects[0].root, std::filesystem::path("rel/root"));
         EXPECT_FALSE(c.projects[0].application_name);
         // A name that is set stays distinct from one that is left out, as in the third project.
         EXPECT_EQ(c.projects[1].application_name, "");
         EXPECT_FALSE(c.projects[2].application_name);
       }},
      {"projects = [{ name = \"n\", root = \"/r\" }, [\"p\", \"/q\", \"App\", \"ignored\"]]\n",
       [](const AppConfig& c) {
         // One array may mix tables and positional entries. A positional project is name, root,
         // application name, and a fourth value is ignored; unlike in the table form, the third
         // may not be left out, so ["n", "/r"] is refused.
         ASSERT_EQ(c.projects.size(), 2u);
         EXPECT_EQ(c.projects[1].name, "p");
         EXPECT_EQ(c.projects[1].root, std::filesystem::path("/q"));
         EXPECT_EQ(c.projects[1].application_name, "App");
       }},
      {"projects = []\n", [](const AppConfig& c) { EXPECT_TRUE(c.projects.empty()); }},
      {"sql = [false]\nbackup = [true, \"daily\", 7]\nwebdriver = [true, \"\", \"drivers\"]\n",
       [](const AppConfig& c) {
         // The one value fills the first position and the command list keeps its default.
         EXPECT_FALSE(c.sql.update_vcs_files);
         EXPECT_TRUE(c.sql.pre_server_commands.empty());
         EXPECT_TRUE(c.backup.enabled);
         // The list's surplus 7 does not make it invalid. Later rows write the same cadence as a
         // table whose single key names the choice, with an empty table or array as its value.
         EXPECT_EQ(c.backup.cadence, BackupCadence::daily);
         EXPECT_TRUE(c.webdriver.enabled);
         EXPECT_EQ(c.webdriver.browser_override, "");
         EXPECT_EQ(c.webdriver.chromedriver_directory, std::filesystem::path("drivers"));
       }},
      {"sql = []\nmonitoring = []\n", [](const AppConfig& c) { EXPECT_TRUE(c == AppConfig{}); }},
      {"[backup]\ncadence = { daily = {} }\n",
       [](const AppConfig& c) { EXPECT_EQ(c.backup.cadence, BackupCadence::daily); }},
      {"[backup]\ncadence = { on_server_restart = [] }\n",
       [](const AppConfig& c) { EXPECT_EQ(c.backup.cadence, BackupCadence::on_server_restart); }},
      {"[backup.cadence.daily]\n", [](const AppConfig& c) { EXPECT_EQ(c.backup.cadence, BackupCadence::daily); }},
      {"[webdriver]\nbrowser_override = \"\"\n",
       [](const AppConfig& c) { EXPECT_EQ(c.webdriver.browser_override, ""); }},
  };
  for (const auto& c : cases) {
    // The callbacks' checks carry no message of their own, so the trace is what ties a failure to
    // its row.
    SCOPED_TRACE(c.text);
    auto config = AppConfig::from_toml(c.text);
    // Ends the whole test at the first refused text, since the next line dereferences the result.
    ASSERT_TRUE(config.has_value());
    c.check(*config);
  }
}

// Syntax errors, duplicate keys, unknown keys, wrong types and out-of-range numbers all end in the
// same message, so a caller cannot tell them apart by its text.
TEST(AppConfigReading, EveryRefusalIsTheOneFixedMessage) {
  // Many rows break one rule at a time. Unknown keys such as "project" or "bot_tokens" are
  // refused, so a misspelling cannot quietly leave a default in force, whereas surplus values in a
  // positional list are accepted. sql, monitoring, backup and webdriver may be lists, but relay
  // and telegram may not. Numbers are not converted: 1.0 is no integer and 1 is no boolean. Under
  // an override table, a.b = true builds a nested table instead of a key "a.b", so a key
  // containing dots must be quoted.
  const std::vector<std::string_view> refused = {
      // root
      "project = []\n",
      "[sql]\n[sql]\n",
      "sql = \"x\"\n",
      "notifications = 1\n",
      "[sql\n",
      "[sql]\nupdate_vcs_files = true\nupdate_vcs_files = false\n",
      // notifications
      "[notifications.telegram]\ndelivery = \"Server\"\n",
      "[notifications.telegram]\ndelivery = \"\"\n",
      "[notifications.telegram]\nenabled = \"true\"\n",
      "[notifications.telegram]\nbot_token = {}\n",
      "[notifications.telegram]\nbot_tokens = \"x\"\n",
      "[notifications.slack]\nenabled = true\n",
      "[notifications]\nsecrets_path = 5\n",
      "[notifications]\nrelay = []\n",
      "[notifications]\ntelegram = [true]\n",
      "[notifications.relay]\nserver_url = 1\n",
      "[notifications.webex]\nenabled = 1\n",
      "[notifications.teams]\nenabled = true\nwebhook = \"x\"\n",
      // monitoring
      "[monitoring]\nmax_notifications_per_minute = 4294967296\n",
      "[monitoring]\nstartup_timeout_seconds = -1\n",
      "[monitoring]\npoll_interval_mss = 1\n",
      "[monitoring]\nstartup_timeout_seconds = 1.0\n",
      "[monitoring]\nstartup_timeout_seconds = 1979-05-27T07:32:00Z\n",
      "[monitoring]\ndebounce_seconds = 07:32:00\n",
      "[monitoring]\ndebounce_seconds = \"5\"\n",
      "[monitoring]\nenabled = 1\n",
      "[monitoring]\nconfig_path = \"/x\"\n",
      "[monitoring.logs]\nserver_log_paths = []\nextra = []\n",
      "[monitoring.logs]\nserver_log_paths = [1]\n",
      "[monitoring.logs]\nserver_log_globs = \"*.log\"\n",
      "[monitoring]\nlogs = \"x\"\n",
      "[monitoring]\nlogs = [[1]]\n",
      "[monitoring.detailed_message_overrides]\n\"/a\" = \"yes\"\n",
      "[monitoring.company_overrides]\n\"/a\" = true\n",
      "[monitoring.notification_delivery_overrides]\na.b = true\n",
      "[monitoring]\ncompany_overrides = []\n",
      "monitoring = [true, -1]\n",
      "monitoring = \"on\"\n",
      // projects
      "[[projects]]\nname = \"n\"\n",
      "[[projects]]\nroot = \"/r\"\n",
      "[[projects]]\nname = \"n\"\nroot = \"/r\"\nextra = 1\n",
      "[[projects]]\nname = 1\nroot = \"/r\"\n",
      "[[projects]]\nname = \"n\"\nroot = \"/r\"\napplication_name = false\n",
      "projects = [[\"n\", \"/r\"]]\n",
      "projects = [[\"n\", \"/r\", 3]]\n",
      "projects = { name = \"n\", root = \"/r\" }\n",
      "[projects]\nname = \"n\"\nroot = \"/r\"\n",
      "projects = [\"n\"]\n",
      // sql, backup, webdriver
      "[sql]\nupdate_vcs_files = 1\n",
      "[sql]\npre_server_commands = \"make\"\n",
      "[sql]\npre_server_commands = [\"make\", 1]\n",
      "sql = [1]\n",
      "[backup]\ncadence = \"Daily\"\n",
      "[backup]\ncadence = \"weekly\"\n",
      "[backup]\ncadence = 1\n",
      "[backup]\ncadence = {}\n",
      "[backup]\ncadence = { daily = {}, on_server_restart = {} }\n",
      "[backup]\ncadence = { daily = { a = 1 } }\n",
      "[backup]\ncadence = { daily = [1] }\n",
      "[backup]\ncadence = { daily = 1 }\n",
      "[backup]\ncadence = { daily = \"\" }\n",
      "[backup]\ncadence = { Daily = {} }\n",
      "[backup]\ncadence = [\"daily\"]\n",
      "[backup]\nenabled = \"no\"\n",
      "[backup]\ninterval = 1\n",
      "[webdriver]\nbrowser_override = false\n",
      "[webdriver]\nchromedriver_directory = [\"/d\"]\n",
      "[webdriver]\nbrowser = \"firefox\"\n",
      "webdriver = [true, 1]\n",
  };
  for (std::string_view text : refused) {
    auto config = AppConfig::from_toml(text);
    // Stops at the first text that is accepted, because the lines below read its error.
    ASSERT_FALSE(config.has_value()) << text;
    // The kind is checked besides the text, so an error of another kind with the same wording
    // would still fail.
    EXPECT_TRUE(config.error().is<VelmoraError::Message>()) << text;
    EXPECT_EQ(config.error().text(), "app config is invalid") << text;
  }
}

TEST(AppConfigReading, RefusalNeverQuotesTheFile) {
  // Inline credentials next to a fault: the message holds none of the file's text.
  auto config =
      AppConfig::from_toml("[notifications.telegram]\nbot_token = \"123456:SECRET-token\"\nchat_id = \"SECRET-chat\n");
  // The chat_id string is never closed, so the text fails as TOML syntax after a well-formed
  // bot_token has already been passed.
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(), "app config is invalid");
  // The diagnostic is a separate accessor and could leak what text() does not. Both planted values
  // contain "SECRET", so one search covers the two.
  EXPECT_EQ(config.error().diagnostic().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace velmora::config
