/*
 * Cuts text into pieces for callers that scan it, and appends to a list without duplicates. The
 * splitting and trimming functions copy no characters: their results are views into the caller's
 * text, which must outlive them. The dotted-group test rests on the separator split, which keeps
 * empty parts.
 */
#include "ide_runtime/text_lines.hpp"

#include <algorithm>

#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

void push_unique_string(std::vector<std::string>& list, std::string value) {
  // The search is linear and the list is not sorted, so the first of two equal strings keeps its
  // place.
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

}  // namespace velmora::ide_runtime

namespace velmora::ide_runtime::detail {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto at = text.find('\n', start);
    const bool last = at == std::string_view::npos;
    if (last) at = text.size();
    auto line = text.substr(start, at - start);
    // Only a carriage return before a line feed goes: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = at + 1;
  }
  return out;
}

// Words separated by Unicode white space.
std::vector<std::string_view> white_space_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    char32_t c = 0;
    auto n = text::decode_one(s.substr(i), &c);
    const bool space = n != 0 && text::is_unicode_white_space(c);
    // A byte that does not decode counts as one byte of a word; without this step the loop would
    // stand still on it.
    if (n == 0) n = 1;
    if (space) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += n;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // Reached even when nothing is left, so "a." gives "a" and "", and an empty text gives one
      // empty part.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view strip_one_quote_pair(std::string_view text) noexcept {
  // Without the length test a lone quote would match itself at both ends and size() - 2 would
  // wrap.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::string_view trim_matches(std::string_view text, char c) noexcept {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return trim_end_matches(text, c);
}

std::string_view trim_end_matches(std::string_view text, char c) noexcept {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool is_dotted_digit_groups(std::string_view text) {
  if (text.empty()) return false;
  for (auto group : split_on(text, '.')) {
    if (!text::is_ascii_digits(group)) return false;
  }
  return true;
}

}  // namespace velmora::ide_runtime::detail
