/*
 * Turns free text into a bounded message through one fixed sequence of replacements. The caller's
 * secrets go first as literal text, then regular expressions for tokens and named JSON fields,
 * then the passkey pass, then locations. The length cut comes last, because cutting earlier could
 * split a secret and leave a piece that no longer matches. The pattern tables are built on first
 * use and then only read, while the shorter entry points just choose the minimum secret length.
 */
#include "account_client/account_redaction.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "account/passkey_payload_redactor.hpp"
#include "support/text_pattern.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

constexpr std::size_t kMaximumCharacters = 240;

// Each name is matched as a whole quoted key, so "signature" doesn't cover "signature_hex", which
// needs its own entry. The array size must follow the list: a count above the entries would add
// empty names, and with them a pattern for the key "".
constexpr std::array<std::string_view, 22> kFieldNames = {
    "current_password", "new_password",      "confirmation_code", "continuation_secret", "request_id",
    "ciphertext",       "manifest_signature", "signature_hex",     "challenge",           "rawId",
    "clientDataJSON",   "authenticatorData", "signature",          "nonce",               "attestationObject",
    "userHandle",       "public_key",        "publicKey",          "private_key",         "database_password",
    "jdbc_url",         "connection_string"};

struct Replacement {
  std::unique_ptr<TextPattern> pattern;
  std::string replacement;
};

Replacement replacement(std::string_view pattern, std::string replacement, bool caseInsensitive = false) {
  return {std::make_unique<TextPattern>(pattern, caseInsensitive), std::move(replacement)};
}

const std::vector<Replacement>& tokenPatterns() {
  static const std::vector<Replacement> patterns = [] {
    std::vector<Replacement> out;
    out.push_back(replacement(R"(Bearer\s+[A-Za-z0-9._~+/=-]+)", "Bearer [redacted]"));
    for (const char* key : {"access_token", "refresh_token", "password"}) {
      // The whole pair is rewritten, so "password" : "abc" becomes "password":"[redacted]" and the
      // spacing round the colon is lost.
      out.push_back(replacement("\"" + std::string(key) + R"("\s*:\s*"[^"]+")",
                                "\"" + std::string(key) + "\":\"[redacted]\""));
    }
    return out;
  }();
  return patterns;
}

const std::vector<Replacement>& fieldPatterns() {
  static const std::vector<Replacement> patterns = [] {
    std::vector<Replacement> out;
    for (const std::string_view name : kFieldNames) {
      const std::string key(name);
      out.push_back(replacement("\"" + key + R"("\s*:\s*"[^"]+")", "\"" + key + "\":\"[redacted]\"", true));
    }
    return out;
  }();
  return patterns;
}

const std::vector<Replacement>& locationPatterns() {
  // Local paths include the Linux homes and mounts, the stand-ins of the macOS folders.
  static const std::vector<Replacement> patterns = [] {
    std::vector<Replacement> out;
    out.push_back(replacement(R"(https?://[^\s"'<>)]+)", "[redacted-url]"));
    out.push_back(replacement(R"(jdbc:[^\s"'<>)]+)", "[redacted-connection]"));
    // A match ends at whitespace, a quote, an angle bracket or a closing parenthesis, so
    // (/tmp/a.log) becomes ([redacted-path]).
    out.push_back(replacement(R"((?i)(?:/Users|/Volumes|/private|/tmp|/home|/root|/run/user|/media|/mnt|~)/[^\s"'<>)]+)",
                              "[redacted-path]"));
    return out;
  }();
  return patterns;
}

// Requires a non-empty secret, since an empty one would match without advancing and the loop would
// never end. The search resumes behind each match in the source text, so the inserted marker isn't
// scanned.
std::string replacedLiterally(std::string text, std::string_view secret) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += "[redacted]";
    from = at + secret.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

std::string AccountRedaction::redactedMessage(std::string_view text, const std::vector<std::string>& secrets,
                                              std::size_t minimumSecretLength) {
  std::vector<std::pair<std::size_t, std::string>> prepared;
  for (const std::string& secret : secrets) {
    const std::string trimmed(text::trim(secret));
    const std::size_t length = unicode::characterCount(trimmed);
    // Length counts characters, not bytes: with a minimum of 4, "äöü" is left out although it
    // takes six bytes in UTF-8. Empty entries are dropped even for a minimum of 0.
    if (trimmed.empty() || length < minimumSecretLength) continue;
    prepared.emplace_back(length, trimmed);
  }
  // With "abcd" and "abcdef" both secret, the longer must go first, or "abcdef" would end as
  // "[redacted]ef". Ordering ties by text puts duplicates side by side for std::unique.
  std::sort(prepared.begin(), prepared.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());

  std::string out(text);
  for (const auto& [length, secret] : prepared) out = replacedLiterally(std::move(out), secret);
  for (const auto& step : tokenPatterns()) out = step.pattern->replacingAll(out, step.replacement);
  for (const auto& step : fieldPatterns()) out = step.pattern->replacingAll(out, step.replacement);
  out = PasskeyPayloadRedactor::redactedMessage(out);
  for (const auto& step : locationPatterns()) out = step.pattern->replacingAll(out, step.replacement);
  // The dots come on top of the limit, so a cut message has 243 characters, while one of exactly
  // 240 is returned whole.
  if (unicode::characterCount(out) > kMaximumCharacters) out = unicode::characterPrefix(out, kMaximumCharacters) + "...";
  return out;
}

std::string AccountRedaction::redactedMessage(std::string_view text, const std::vector<std::string>& secrets) {
  return redactedMessage(text, secrets, 4);
}

std::string AccountRedaction::redactedSupportMessage(std::string_view text, const std::vector<std::string>& secrets) {
  return redactedMessage(text, secrets, 1);
}

}  // namespace velmora::mac
