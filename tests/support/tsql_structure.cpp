/*
 * Checks a script in two passes and collects problems instead of stopping at the first. The first
 * pass looks at raw lines and characters, comments and literals included. The second skips
 * comments, bracketed names and literals and keeps a stack of openings, which END and COMMIT pop;
 * whatever remains on it at the end is reported with the line that opened it.
 */
#include "support/tsql_structure.hpp"

#include <cctype>

namespace velmora::testing {
namespace {

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// @, # and $ count as part of a word, so @orders and #orders do not match a table named orders.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$';
}

}  // namespace

std::vector<std::string> tsql_structure_problems(std::string_view script, const std::vector<std::string>& table_names) {
  std::vector<std::string> problems;
  const auto at = [&](std::size_t line, std::string what) {
    problems.push_back("line " + std::to_string(line) + ": " + what);
  };
  std::vector<std::string> upper_tables;
  for (const auto& t : table_names) upper_tables.push_back(upper(t));

  std::size_t line = 1;
  std::size_t line_start = 0;
  // Running to i == size() lets a last line without a line feed be checked too; after a final line
  // feed the extra step sees an empty line.
  for (std::size_t i = 0; i <= script.size(); ++i) {
    if (i == script.size() || script[i] == '\n') {
      std::string_view text = script.substr(line_start, i - line_start);
      const std::size_t first = text.find_first_not_of(" \t");
      if (first != std::string_view::npos && text[first] == ':') at(line, "starts with ':'");
      ++line;
      line_start = i + 1;
    } else if (script[i] == '\r') {
      at(line, "carriage return");
    }
  }
  if (script.find("$(") != std::string_view::npos) problems.emplace_back("holds \"$(\"");
  if (!script.empty() && script.back() != '\n') problems.emplace_back("does not end with a line feed");

  std::vector<std::pair<std::string, std::size_t>> open;  // BLOCK, CASE, TRAN, TRY, CATCH
  std::vector<std::string> words;                         // the words of the current statement run
  line = 1;
  std::size_t i = 0;
  // Skips only blanks and line feeds, so a comment or semicolon after BEGIN yields an empty word
  // and the opening counts as a BLOCK.
  const auto next_word = [&](std::size_t from) {
    std::size_t j = from;
    while (j < script.size() && (script[j] == ' ' || script[j] == '\t' || script[j] == '\n')) ++j;
    std::size_t k = j;
    while (k < script.size() && word_char(script[k])) ++k;
    return upper(script.substr(j, k - j));
  };
  while (i < script.size()) {
    const char c = script[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      while (i < script.size() && script[i] != '\n') ++i;
    } else if (c == '[' || c == '\'') {
      const char close = c == '[' ? ']' : '\'';
      const std::size_t start_line = line;
      ++i;
      bool closed = false;
      while (i < script.size()) {
        if (script[i] == '\n') ++line;
        if (script[i] == close) {
          // A doubled closing character is an escape: in 'it''s' the pair is stepped over and the
          // literal ends at the last quote.
          if (i + 1 < script.size() && script[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) at(start_line, c == '[' ? "unclosed bracket" : "unclosed literal");
    } else if (word_char(c)) {
      std::size_t k = i;
      while (k < script.size() && word_char(script[k])) ++k;
      const std::string word = upper(script.substr(i, k - i));
      for (const auto& t : upper_tables) {
        if (word == t) at(line, "table name " + t + " outside brackets and literals");
      }
      if (word == "BEGIN") {
        const std::string after = next_word(k);
        if (after == "TRAN" || after == "TRANSACTION") {
          open.emplace_back("TRAN", line);
        } else if (after == "TRY" || after == "CATCH") {
          open.emplace_back(after, line);
        } else {
          open.emplace_back("BLOCK", line);
        }
      } else if (word == "CASE") {
        open.emplace_back("CASE", line);
      } else if (word == "END") {
        const std::string after = next_word(k);
        // END TRY and END CATCH must meet their own kind; a plain END accepts either BLOCK or
        // CASE.
        const std::string wanted = after == "TRY" || after == "CATCH" ? after : "";
        if (open.empty()) {
          at(line, "END without an opening");
        } else if (!wanted.empty() ? open.back().first != wanted
                                   : (open.back().first != "BLOCK" && open.back().first != "CASE")) {
          at(line, "END closes " + open.back().first + " of line " + std::to_string(open.back().second));
          open.pop_back();
        } else {
          open.pop_back();
        }
      } else if (word == "COMMIT") {
        // On a mismatch the stack is left alone, so a BLOCK still open inside the transaction can
        // meet its END later.
        if (open.empty() || open.back().first != "TRAN") {
          at(line, "COMMIT outside BEGIN TRAN");
        } else {
          open.pop_back();
        }
      }
      i = k;
    } else {
      ++i;
    }
  }
  for (const auto& [kind, opened] : open) at(opened, kind + " never closed");
  return problems;
}

}  // namespace velmora::testing
