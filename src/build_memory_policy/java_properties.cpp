/*
 * Reads Java properties text in stages: physical lines are joined into logical lines, each is
 * split into a raw key and value, and both are decoded into UTF-16 code units. The scan drives
 * these stages for one wanted key and converts only that key's value to UTF-8. Splitting has to
 * come before decoding, because an escaped separator would otherwise look like a real one. Line
 * numbers are carried from the first stage so that errors can point at the place where a logical
 * line starts.
 */
#include "build_memory_policy/java_properties.hpp"

#include <fmt/format.h>

#include "paths/display.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_policy {

namespace {

constexpr std::string_view kDanglingEscape = "ends with a dangling escape";
constexpr std::string_view kMalformedUnicodeEscape =
    "contains a malformed Unicode escape; expected exactly four hexadecimal digits after `\\u`";
constexpr std::string_view kUnpairedSurrogate = "contains an unpaired UTF-16 surrogate";

// Characters from U+10000 up become a surrogate pair. For U+1F600 the remainder is 0xF600, whose
// upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// The character at the start of `s` and its length in bytes; a byte that starts no valid
// sequence reads as U+FFFD (decoded text never holds one).
std::pair<char32_t, std::size_t> next_char(std::string_view s) {
  char32_t c = 0;
  const std::size_t length = text::decode_one(s, &c);
  // The length is 1 and not 0 so that callers stepping by it always move forward.
  if (length == 0) return {U'\uFFFD', 1};
  return {c, length};
}

std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  while (!s.empty()) {
    const auto [c, length] = next_char(s);
    append_utf16(out, c);
    s.remove_prefix(length);
  }
  return out;
}

// Splits into views of `text`, which must outlive them. Blank lines are kept, so an index plus one
// is the line number. A terminator at the very end adds no empty line: "a\r\nb\r" gives "a" and
// "b".
std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = ++i;
    } else if (text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // CR LF is taken as one terminator; counting it as two would insert an empty line, which
      // would shift the numbering and cut continuations short.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::size_t trailing_backslashes(std::string_view s) {
  std::size_t count = 0;
  while (count < s.size() && s[s.size() - 1 - count] == '\\') ++count;
  return count;
}

}  // namespace

std::string_view trim_properties_whitespace_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && is_properties_whitespace(s[i])) ++i;
  return s.substr(i);
}

std::vector<JavaPropertiesLogicalLine> java_properties_logical_lines(std::string_view text) {
  std::vector<JavaPropertiesLogicalLine> out;
  std::optional<JavaPropertiesLogicalLine> open;
  const std::vector<std::string_view> lines = physical_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    std::string_view appended;
    if (!open) {
      // The opening line keeps its indent, and a blank one becomes an empty logical line. Callers
      // have to trim and skip these themselves.
      open = JavaPropertiesLogicalLine{index + 1, std::string(line)};
      appended = line;
    } else {
      appended = trim_properties_whitespace_start(line);
      if (appended.empty()) {
        // An empty or blank line ends the continuation and opens nothing.
        out.push_back(std::move(*open));
        open.reset();
        continue;
      }
      open->text += appended;
    }
    // Backslashes pair up as escapes, so only an odd run leaves one over to continue the line. A
    // line ending in two is complete; one ending in three loses the last and takes in the next
    // line.
    if (trailing_backslashes(appended) % 2 == 1) {
      open->text.pop_back();
    } else {
      out.push_back(std::move(*open));
      open.reset();
    }
  }
  // The last physical line asked for a continuation that never came. Its backslash is already
  // gone, so what was read stands as a complete line.
  if (open) out.push_back(std::move(*open));
  return out;
}

JavaPropertySplit split_java_property(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      // An escaped character never ends the key: `a\=b=c` splits into `a\=b` and `c`. A backslash
      // at the very end moves the index past the line, which the check after the loop allows for.
      i += 2;
      continue;
    }
    if (c == '=' || c == ':' || is_properties_whitespace(c)) break;
    ++i;
  }
  // Without a separator the whole line is the key and the value is empty.
  if (i >= line.size()) return {line, {}};
  const std::string_view key = line.substr(0, i);
  std::string_view rest = trim_properties_whitespace_start(line.substr(i + 1));
  // When whitespace ended the key, one '=' or ':' after it still belongs to the separator, so `key
  // = v` gives `v`. When '=' or ':' ended the key, a second one is part of the value, so `key==v`
  // gives `=v`.
  if (is_properties_whitespace(line[i]) && !rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
    rest = trim_properties_whitespace_start(rest.substr(1));
  }
  return {key, rest};
}

Result<std::u16string> decode_java_property_fragment(std::string_view fragment) {
  std::u16string out;
  out.reserve(fragment.size());
  std::string_view rest = fragment;
  while (!rest.empty()) {
    if (rest.front() != '\\') {
      const auto [c, length] = next_char(rest);
      append_utf16(out, c);
      rest.remove_prefix(length);
      continue;
    }
    if (rest.size() == 1) return VelmoraError::message(std::string(kDanglingEscape));
    const char escaped = rest[1];
    switch (escaped) {
      case 't':
        out.push_back(u'\t');
        break;
      case 'n':
        out.push_back(u'\n');
        break;
      case 'r':
        out.push_back(u'\r');
        break;
      case 'f':
        out.push_back(u'\f');
        break;
      case 'u': {
        // The backslash, the `u` and four digits make six bytes; this check keeps the loop inside
        // the fragment.
        if (rest.size() < 6) return VelmoraError::message(std::string(kMalformedUnicodeEscape));
        char16_t unit = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          const char d = rest[k];
          if (!text::is_ascii_hex_digit(d)) return VelmoraError::message(std::string(kMalformedUnicodeEscape));
          const int digit = d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10;
          unit = static_cast<char16_t>(unit * 16 + digit);
        }
        // Stored without a surrogate check, since a pair may be written as two escapes in a row.
        // Pairing is checked when the units are turned into text.
        out.push_back(unit);
        rest.remove_prefix(6);
        continue;
      }
      // Any other escaped character stands for itself without the backslash, as `\:` for a colon.
      // The whole character is consumed, so a multi-byte one is not cut apart.
      default: {
        const auto [c, length] = next_char(rest.substr(1));
        append_utf16(out, c);
        rest.remove_prefix(1 + length);
        continue;
      }
    }
    rest.remove_prefix(2);
  }
  return out;
}

Result<std::string> java_property_text(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return VelmoraError::message(std::string(kUnpairedSurrogate));
      }
      // Reverses the split into surrogates: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra increment below then skips the low half.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      text::append_utf8(out, c);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return VelmoraError::message(std::string(kUnpairedSurrogate));
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

Result<std::string> decode_configuration_text(std::string bytes, const std::filesystem::path& path,
                                              std::string_view label, bool iso_8859_1) {
  if (iso_8859_1) {
    std::string out;
    out.reserve(bytes.size());
    // Each byte is its own code point in ISO-8859-1. The cast to unsigned keeps bytes from 0x80 up
    // from turning negative where char is signed, so 0xE9 becomes U+00E9.
    for (const char byte : bytes) text::append_utf8(out, static_cast<unsigned char>(byte));
    return out;
  }
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message(fmt::format("{} `{}` is not valid UTF-8", label, paths::display(path)));
  }
  return bytes;
}

VelmoraError invalid_gradle_property_line(const std::filesystem::path& path, std::string_view kind, std::uint64_t line,
                                          std::string_view reason) {
  return VelmoraError::message(fmt::format("Zedorizid Gradle properties `{}` has an invalid {} on line {}: {}",
                                           paths::display(path), kind, line, reason));
}

VelmoraError duplicate_gradle_property(const std::filesystem::path& path, std::string_view key) {
  return VelmoraError::message(
      fmt::format("Zedorizid Gradle properties `{}` defines {} more than once", paths::display(path), key));
}

Result<std::optional<std::string>> scan_zedorizid_gradle_property(std::string_view text,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view key,
                                                                  const GradlePropertyInterpreter& interpret) {
  // Keys are compared as code units after decoding, so a key written with escapes still matches
  // its plain spelling.
  const std::u16string wanted = utf16_of(key);
  std::optional<std::string> found;
  for (const JavaPropertiesLogicalLine& logical : java_properties_logical_lines(text)) {
    // Comments are recognised on the joined line, so a comment ending in a single backslash
    // swallows the line after it, even one that sets the wanted key.
    const std::string_view line = trim_properties_whitespace_start(logical.text);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    const JavaPropertySplit split = split_java_property(line);
    auto decoded_key = decode_java_property_fragment(split.key);
    if (!decoded_key) return invalid_gradle_property_line(path, "key", logical.line, decoded_key.error().text());
    auto decoded_value = decode_java_property_fragment(split.value);
    if (!decoded_value) {
      return invalid_gradle_property_line(path, "value", logical.line, decoded_value.error().text());
    }
    // Other keys are passed over only after both their parts have decoded, so a malformed escape
    // anywhere outside comments fails the scan. A lone surrogate in an unrelated entry does not,
    // because its units are never turned into text.
    if (*decoded_key != wanted) continue;
    if (found) return duplicate_gradle_property(path, key);
    auto value = java_property_text(*decoded_value);
    if (!value) return invalid_gradle_property_line(path, "value", logical.line, value.error().text());
    // Runs before the value is stored and before later lines are looked at, which decides which
    // failure is reported first. The loop then goes on to the end to find duplicates.
    if (interpret) TRY(interpret(*value));
    found = std::move(*value);
  }
  return found;
}

}  // namespace velmora::build_memory_policy
