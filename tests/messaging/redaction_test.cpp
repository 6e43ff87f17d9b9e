#include "messaging/redaction.hpp"

#include <gtest/gtest.h>

namespace velmora::messaging {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(Redaction, WebAddressesAndAssignments) {
  const Case cases[] = {
      {"see https://example.com/a?b=c for more", "see [redacted-url] for more"},
      {"(http://host:8080/x) and", "([redacted-url]) and"},
      {"[https://h/p] <http://q>", "[[redacted-url]] <[redacted-url]>"},
      {"HTTP://upper.example stays", "HTTP://upper.example stays"},
      {R"({"password": "a b"})", "{password=[redacted]}"},
      {"Bot_Token: 'x y z'", "Bot_Token=[redacted]"},
      {"secret=abc, next=1", "secret=[redacted], next=1"},
      {"{token=abc}", "{token=[redacted]}"},
      {"tokenizer=abc mysecret=def", "tokenizer=abc mysecret=def"},
      {"webhook_url=https://hooks.example/x", "webhook_url=[redacted]"},
      {"chat_id = 123 room_id:\"r\" to_person_email='a@b' secrets_path=/p",
       "chat_id=[redacted] room_id=[redacted] "
       "to_person_email=[redacted] "
       "secrets_path=[redacted]"},
      {"BEARER=xyz", "BEARER=[redacted]"},
      {"password=\"x\"token=y", "password=[redacted]token=[redacted]"},
      {"token value", "token value"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_sensitive_text(c.input), c.expected) << c.input;
}

TEST(Redaction, UnicodeWhiteSpaceWordsAndCase) {
  // U+3000 ends a bare value and may stand around the separator.
  EXPECT_EQ(redact_sensitive_text("token\u3000=\u3000abc\u3000rest"), "token=[redacted]\u3000rest");
  // U+00A0 ends a web address.
  EXPECT_EQ(redact_sensitive_text("at http://h/x\u00a0now"), "at [redacted-url]\u00a0now");
  // A letter outside ASCII is a word character: no boundary before the key.
  EXPECT_EQ(redact_sensitive_text("\u00e9token=abc"), "\u00e9token=abc");
  EXPECT_EQ(redact_sensitive_text("\u0663secret=abc"), "\u0663secret=abc");  // Arabic-Indic digit three
  // Punctuation outside ASCII is not.
  EXPECT_EQ(redact_sensitive_text("\u00abtoken=abc"), "\u00abtoken=[redacted]");
  // Case-insensitive under Unicode folding: the Kelvin sign is a k, the long s an s.
  EXPECT_EQ(redact_sensitive_text("to\u212aen=abc"), "to\u212aen=[redacted]");
  EXPECT_EQ(redact_sensitive_text("\u017fecret=abc"), "\u017fecret=[redacted]");
}

TEST(Redaction, KnownSecrets) {
  const std::vector<std::string> secrets = {"abc", "   ", "  wxyz  ", "12345678"};
  EXPECT_EQ(redact_sensitive_text("abc wxyz-wxyz 12345678 zz", secrets), "abc [redacted]-[redacted] [redacted] zz");
  // A later secret applies to what the earlier ones left.
  const std::vector<std::string> overlapping = {"aaaa", "[redacted]b"};
  EXPECT_EQ(redact_sensitive_text("aaaab", overlapping), "[redacted]");
  // U+2003 around a secret is trimmed like ASCII blanks.
  const std::vector<std::string> em = {"\u2003s3cr\u2003"};
  EXPECT_EQ(redact_sensitive_text("x s3cr y", em), "x [redacted] y");
}

TEST(Redaction, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(redact_sensitive_text(std::string("a\xff token=\xfe\xfe b")), "a\ufffd token=[redacted] b");
}

}  // namespace
}  // namespace velmora::messaging
