/*
 * Scrubs the values of a fixed set of keys from a message in two passes. A message that is a JSON
 * object or array is parsed, redacted by normalized key and written out again; anything else keeps
 * its text. Either way the result then goes through text patterns for each key, which also reach
 * key-value pairs inside plain prose. The key set and the patterns are built once, on first use,
 * and shared by later calls.
 */
#include "account/passkey_payload_redactor.hpp"

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/text_pattern.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {
namespace {

const std::set<std::string>& normalizedRedactedKeys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    for (const std::string_view key : PasskeyPayloadRedactor::redactedKeys) {
      out.insert(PasskeyPayloadRedactor::normalizedKey(key));
    }
    return out;
  }();
  return keys;
}

// The key is kept beside its patterns because the replacement text is built from it.
struct KeyPatterns {
  std::string key;
  std::unique_ptr<TextPattern> quoted;
  std::unique_ptr<TextPattern> bare;
};

const std::vector<KeyPatterns>& keyPatterns() {
  static const std::vector<KeyPatterns> patterns = [] {
    std::vector<KeyPatterns> out;
    for (const std::string_view key : PasskeyPayloadRedactor::redactedKeys) {
      const std::string name(key);
      // The name enters both patterns unescaped, so a key must hold no regular expression
      // metacharacters. For a key k, the first form matches "k" : "abc" and the second k=abc or k:
      // abc; the word boundaries keep the second from matching inside a longer word.
      out.push_back({name, std::make_unique<TextPattern>("\"" + name + "\"\\s*:\\s*\"[^\"]*\"", true),
                     std::make_unique<TextPattern>("\\b" + name + "\\b\\s*[:=]\\s*[A-Za-z0-9._~+/=-]+", true)});
    }
    return out;
  }();
  return patterns;
}

nlohmann::json redactJSONObject(const nlohmann::json& value, const std::optional<std::string>& key) {
  // Tested before the value's type, so an object or array under a listed key is replaced whole,
  // not walked.
  if (key && normalizedRedactedKeys().contains(PasskeyPayloadRedactor::normalizedKey(*key))) return "[redacted]";
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, member] : value.items()) out[name] = redactJSONObject(member, name);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(redactJSONObject(item, key));
    return out;
  }
  return value;
}

// Whether arrays and objects nest deeper than the redaction walks (it recurses once a level): a
// deeper document is scrubbed by the text forms alone.
bool nestsTooDeep(std::string_view text) {
  constexpr int kMaximumDepth = 128;
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string and brackets after it stay
      // uncounted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 128 open levels pass; the 129th returns true.
      if (++depth > kMaximumDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> redactedJSONMessage(std::string_view message) {
  // Must run before the parse and the recursive walk, to bound the stack they may use.
  if (nestsTooDeep(message)) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json document = nlohmann::json::parse(message, nullptr, false);
  if (document.is_discarded() || (!document.is_object() && !document.is_array())) return std::nullopt;
  // std::map keeps the keys sorted; no "/" is escaped, so the later URL rules still see addresses.
  return redactJSONObject(document, std::nullopt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Lets spellings of one key compare equal: "Client-Data_JSON" and "clientDataJSON" both become
// "clientdatajson".
std::string PasskeyPayloadRedactor::normalizedKey(std::string_view key) {
  std::string out;
  for (const char c : unicode::lowercased(key)) {
    if (c != '_' && c != '-') out += c;
  }
  return out;
}

std::string PasskeyPayloadRedactor::redactedMessage(std::string_view message) {
  std::string text = redactedJSONMessage(message).value_or(std::string(message));
  for (const KeyPatterns& patterns : keyPatterns()) {
    text = patterns.quoted->replacingAll(text, "\"" + patterns.key + "\":\"[redacted]\"");
    // The replacement's "[" is outside the value characters of this pattern, so text already
    // redacted is not matched again.
    text = patterns.bare->replacingAll(text, patterns.key + ": [redacted]");
  }
  return text;
}

}  // namespace velmora::mac
