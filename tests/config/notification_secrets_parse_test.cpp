/*
 * Parses secrets text held in memory, with no file involved. Accepted spellings of the telegram
 * table must give the same fields, and refused text must give one fixed message that leaks nothing
 * of the content.
 */
#include "config/notification_secrets.hpp"

namespace velmora::config {
namespace {

TEST(NotificationSecretsParsing, AcceptedForms) {
  struct Case {
    std::string_view text;
    TelegramSecrets expected;
  };
  // Expected fields are in the order bot token, chat id, auth token; nullopt marks a key the text
  // doesn't have. Header, inline table and dotted keys are equal ways to write the table.
  const std::vector<Case> cases = {
      {"", {}},
      {"# nothing here\n", {}},
      {"[telegram]\n", {}},
      {"[telegram]\nbot_token = \"b\"\n", {"b", std::nullopt, std::nullopt}},
      {"telegram = { chat_id = \"\", auth_token = \"a\" }\n", {std::nullopt, "", "a"}},
      {"telegram.bot_token = \"b\"\ntelegram.chat_id = \"c\"\ntelegram.auth_token = \"a\"\n", {"b", "c", "a"}},
  };
  for (const auto& c : cases) {
    auto secrets = parse_notification_secrets(c.text);
    ASSERT_TRUE(secrets.has_value()) << c.text;
    EXPECT_TRUE(secrets->telegram == c.expected) << c.text;
  }
}

TEST(NotificationSecretsParsing, RefusalsAreOneFixedMessageWithoutContent) {
  // Covers unknown keys and tables, wrong types, duplicates and broken syntax. SECRET is placed
  // where a parser message might quote it.
  const std::vector<std::string_view> refused = {
      "[telegram]\nbot_token = \"SECRET\"\nextra = \"SECRET\"\n",
      "[webex]\ntoken = \"SECRET\"\n",
      "bot_token = \"SECRET\"\n",
      "telegram = \"SECRET\"\n",
      "telegram = [\"SECRET\"]\n",
      "[telegram]\nbot_token = 12345\n",
      "[telegram]\nchat_id = { id = \"SECRET\" }\n",
      "[telegram]\nbot_token = \"SECRET\"\nbot_token = \"SECRET\"\n",
      "[telegram]\nbot_token = \"SECRET\n",
      "[telegram]\n[telegram]\n",
  };
  for (std::string_view text : refused) {
    auto secrets = parse_notification_secrets(text);
    ASSERT_FALSE(secrets.has_value()) << text;
    EXPECT_EQ(secrets.error().text(), "notification secrets file is invalid");
    // The diagnostic is a separate, possibly longer text than the message, so it is searched for
    // the marker as well.
    EXPECT_EQ(secrets.error().diagnostic().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::config
