#include "messaging/redaction.hpp"

#include <array>

#include <re2/re2.h>

#include "messaging/unicode_classes.hpp"
#include "text/text.hpp"

namespace velmora::messaging {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedUrl = "[redacted-url]";

const RE2& web_address() {
  static const RE2 re(std::string("https?://[^") + std::string(kWhiteSpaceClass) + "\"'<>)\\]]+");
  return re;
}

// The key's leading word boundary is checked by hand (RE2's \b only knows ASCII word characters);
// the trailing one always holds, because a key is followed by a quote, white space, `:` or `=`.
const RE2& secret_assignment() {
  static const RE2 re(std::string("(?i)[\"']?(token|bearer|password|secret|webhook_url|bot_token|chat_id|room_id|"
                                  "to_person_email|secrets_path)[\"']?[") +
                      std::string(kWhiteSpaceClass) + "]*[:=][" + std::string(kWhiteSpaceClass) +
                      "]*(\"[^\"]*\"|'[^']*'|[^" + std::string(kWhiteSpaceClass) + ",}]+)");
  return re;
}

// The secret must not be empty, or the search would match without advancing and the loop would not
// end; the caller's minimum of 4 bytes ensures this.
void replace_known_secret(std::string& text, std::string_view secret) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + secret.size();
  }
  // Still zero only when nothing was found, so the text stays as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

std::size_t next_char(std::string_view text, std::size_t at) {
  // A key can begin with a multi-byte letter, since case folding lets ſ match s; stepping one byte
  // could land inside it.
  std::size_t next = at + 1;
  while (next < text.size() && !text::is_char_boundary(text, next)) ++next;
  return next;
}

std::string replace_web_addresses(std::string text) {
  // RE2 treats backslashes in a replacement as special; this text has none and is inserted
  // literally.
  RE2::GlobalReplace(&text, web_address(), re2::StringPiece(kRedactedUrl.data(), kRedactedUrl.size()));
  return text;
}

std::string replace_secret_assignments(const std::string& text) {
  std::string out;
  re2::StringPiece input(text);
  std::array<re2::StringPiece, 3> groups;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (search <= text.size() &&
         secret_assignment().Match(input, search, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
    const auto begin = static_cast<std::size_t>(groups[0].data() - text.data());
    const bool quoted = text[begin] == '"' || text[begin] == '\'';
    if (!quoted && is_word_character_before(text, begin)) {
      // No match can start here: look again from the next character.
      search = next_char(text, begin);
      continue;
    }
    // Group 0 spans quotes, separator and value, group 1 only the bare key:
    // `{"token":"abc","n":1}` becomes `{token=[redacted],"n":1}`.
    out.append(text, copied, begin - copied);
    out.append(groups[1].data(), groups[1].size());
    out += "=";
    out += kRedacted;
    copied = search = begin + groups[0].size();
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string redact_sensitive_text(std::string_view input, std::span<const std::string> known_secrets) {
  std::string text = text::lossy_utf8(input);
  for (const std::string& secret : known_secrets) {
    const std::string_view trimmed = text::trim(secret);
    if (trimmed.size() < 4) continue;
    replace_known_secret(text, trimmed);
  }
  text = replace_web_addresses(std::move(text));
  return replace_secret_assignments(text);
}

}  // namespace velmora::messaging
