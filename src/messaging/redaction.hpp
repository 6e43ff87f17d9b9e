#pragma once
// Removing secrets from a text before it is stored, logged, shown or sent.
//
// redact_sensitive_text, in this order:
//   1. every known secret (trimmed of Unicode white space; skipped when shorter than 4 bytes)
//      is replaced by "[redacted]", exact and case-sensitive, left to right, each secret
//      applied to what the earlier ones left;
//   2. every web address `https?://` followed by characters other than white space, `"`, `'`,
//      `<`, `>`, `)` and `]` becomes "[redacted-url]";
//   3. every assignment to a secret-looking key (token, bearer, password, secret, webhook_url,
//      bot_token, chat_id, room_id, to_person_email, secrets_path; any letter case; the key
//      as a whole word, optionally quoted) with `:` or `=` and a value (double-quoted,
//      single-quoted, or up to white space, `,` or `}`) becomes the key as written followed
//      by "=[redacted]".
// White space, word characters and letter case are Unicode's. Bytes that are not UTF-8 are
// first replaced by U+FFFD. Never fails; pure.

#include <span>
#include <string>
#include <string_view>

namespace velmora::messaging {

std::string redact_sensitive_text(std::string_view text, std::span<const std::string> known_secrets = {});

}  // namespace velmora::messaging
