/*
 * Splits in a single scan that appends to one pending word. Quoted and bare pieces that touch join
 * up, so a"b c"d is the one word ab cd.
 */
#include "text/shell_words.hpp"

namespace velmora::text {
namespace {

bool is_shell_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      const std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      // Set even when nothing was appended, so '' still yields an empty word at the next blank.
      in_word = true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return std::nullopt;
        if (s[j] == '"') break;
        // Steps onto the escaped byte before it is appended, so \" does not close the quote.
        if (s[j] == '\\' && j + 1 < s.size()) ++j;
        word.push_back(s[j]);
      }
      in_word = true;
      i = j;
    } else if (c == '\\') {
      word.push_back(i + 1 < s.size() ? s[++i] : '\\');
      in_word = true;
    } else if (is_shell_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      // The moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace velmora::text
