/*
 * Cuts a Markdown body into heading, paragraph and list blocks line by line, and separately turns
 * a piece of text into styled runs. The passes share no state: parse leaves inline markers in the
 * block text, so accountLegalInlineRuns still has to run over it. That pass reads left to right
 * and calls itself on the inside of a link or marker pair with an extended copy of the style.
 * Markers that do not pair become plain text, so neither pass reports an error.
 */
#include "account/legal_markdown.hpp"

#include <utility>

#include "account/legal_records.hpp"
#include "text/text.hpp"

namespace velmora::mac {

AccountLegalMarkdownBlock AccountLegalMarkdownBlock::heading(int level, std::string text) {
  return {Kind::heading, level, std::move(text), {}};
}
AccountLegalMarkdownBlock AccountLegalMarkdownBlock::paragraph(std::string text) {
  return {Kind::paragraph, 0, std::move(text), {}};
}
AccountLegalMarkdownBlock AccountLegalMarkdownBlock::unorderedList(std::vector<std::string> items) {
  return {Kind::unorderedList, 0, {}, std::move(items)};
}

namespace legal_markdown_impl {

// Spaces (general category Zs) and the tab; line breaks are gone by the time lines are trimmed.
bool isBlank(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's text. Bytes that text::decode_one cannot read count as content
// and stop the trimming, so broken UTF-8 at an edge is kept.
std::string_view trimBlanks(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size()) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(line.substr(begin), &c);
    if (length == 0 || !isBlank(c)) break;
    begin += length;
  }
  std::size_t end = line.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    // The loop above steps over continuation bytes so that decoding can run forward. For the
    // no-break space, C2 A0, start moves from A0 to C2 and the length is 2, equal to end - start;
    // a mismatch means malformed bytes.
    const std::size_t length = text::decode_one(line.substr(start, end - start), &c);
    if (length != end - start || !isBlank(c)) break;
    end = start;
  }
  return line.substr(begin, end - begin);
}

// Expects a trimmed line. The marker includes a space, so "#x" or seven signs before the text
// match nothing and parse treats the line as paragraph text.
std::optional<std::pair<int, std::string>> headingIn(std::string_view line) {
  for (int n = 6; n >= 1; --n) {
    const std::string marker = std::string(static_cast<std::size_t>(n), '#') + " ";
    if (!line.starts_with(marker)) continue;
    const std::string_view text = trimBlanks(line.substr(marker.size()));
    if (text.empty()) return std::nullopt;
    return std::pair{n, std::string(text)};
  }
  return std::nullopt;
}

// "a\r\nb\rc" becomes "a\nb\nc", so parse can split on one character. Without skipping the LF of a
// CR LF pair, a blank line would follow each line and break paragraphs apart.
std::string normalizedLineBreaks(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < markdown.size() && markdown[i + 1] == '\n') ++i;
    } else {
      out.push_back(markdown[i]);
    }
  }
  return out;
}

}  // namespace legal_markdown_impl
using namespace legal_markdown_impl;

// At most one of paragraph and items is filled at a time, because a bullet line flushes the
// paragraph and a text line flushes the list; this keeps blocks in document order. A line without
// a marker after a bullet does not continue it but starts a paragraph.
std::vector<AccountLegalMarkdownBlock> AccountLegalMarkdownParser::parse(std::string_view markdown) {
  // paragraph stores views into this string, so it must stay alive and unchanged until the last
  // flush.
  const std::string text = normalizedLineBreaks(markdown);
  std::vector<AccountLegalMarkdownBlock> blocks;
  std::vector<std::string_view> paragraph;
  std::vector<std::string> items;
  const auto flushParagraph = [&] {
    if (paragraph.empty()) return;
    std::string joined;
    for (const auto line : paragraph) {
      if (!joined.empty()) joined.push_back(' ');
      joined += line;
    }
    blocks.push_back(AccountLegalMarkdownBlock::paragraph(std::move(joined)));
    paragraph.clear();
  };
  const auto flushList = [&] {
    if (items.empty()) return;
    blocks.push_back(AccountLegalMarkdownBlock::unorderedList(std::move(items)));
    items.clear();
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view raw =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string_view line = trimBlanks(raw);
    if (line.empty()) {
      flushParagraph();
      flushList();
    } else if (auto heading = headingIn(line)) {
      flushParagraph();
      flushList();
      blocks.push_back(AccountLegalMarkdownBlock::heading(heading->first, std::move(heading->second)));
    } else if (line == "-" || line.starts_with("- ")) {
      flushParagraph();
      // Trimming has already turned "- " into a bare "-", hence the separate case. An empty bullet
      // ends a paragraph but adds no item and leaves a running list open, so "- a", "-", "- b"
      // give one list of two items.
      const std::string_view item = line == "-" ? std::string_view{} : trimBlanks(line.substr(2));
      if (!item.empty()) items.emplace_back(item);
    } else {
      flushList();
      paragraph.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  flushParagraph();
  flushList();
  return blocks;
}

namespace legal_markdown_impl {

bool isASCIIPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (static_cast<unsigned char>(c) & 0x80);
}

struct Style {
  bool strong = false;
  bool emphasis = false;
  bool strikethrough = false;
  std::optional<std::string> link = {};
};

// Keeps a reference to the caller's vector, which must outlive the parser. The marker handlers
// share one contract: they take the position of their marker, emit what they consume and return a
// later position, which is what lets the loop in parse end.
class InlineParser {
 public:
  explicit InlineParser(std::vector<AccountLegalInlineRun>& out) : out_(out) {}

  void parse(std::string_view text, const Style& style) {
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size() && isASCIIPunctuation(text[i + 1])) {
        emit(text.substr(i + 1, 1), style, false);
        i += 2;
      } else if (c == '`') {
        i = codeSpan(text, i, style);
      } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '[') {
        i = image(text, i, style);
      } else if (c == '[') {
        i = link(text, i, style);
      } else if (c == '<') {
        i = autolink(text, i, style);
      } else if (c == '*' || c == '_' || c == '~') {
        i = delimited(text, i, style);
      } else {
        // Starts one past i, because a special character can land here, such as "!" without "[" or
        // a final backslash; testing text[i] itself would loop forever. The special characters are
        // ASCII, so a cut never falls inside a valid UTF-8 sequence.
        std::size_t j = i + 1;
        while (j < text.size() && !isSpecial(text[j])) ++j;
        emit(text.substr(i, j - i), style, false);
        i = j;
      }
    }
  }

 private:
  static bool isSpecial(char c) {
    return c == '\\' || c == '`' || c == '[' || c == '!' || c == '<' || c == '*' || c == '_' || c == '~';
  }

  void emit(std::string_view text, const Style& style, bool code) {
    if (text.empty()) return;
    if (!out_.empty()) {
      auto& last = out_.back();
      if (last.strong == style.strong && last.emphasis == style.emphasis && last.code == code &&
          last.strikethrough == style.strikethrough && last.link == style.link) {
        last.text += text;
        return;
      }
    }
    out_.push_back({std::string(text), style.strong, style.emphasis, code, style.strikethrough, style.link});
  }

  static std::size_t runLength(std::string_view text, std::size_t at, char c) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == c) ++n;
    return n;
  }

  // Past the code span that starts at `at`, if it closes; escapes and other markers are skipped
  // over so that a delimiter inside one never pairs with one outside.
  static std::size_t skipCodeSpan(std::string_view text, std::size_t at) {
    // A run of another length is content: in "`a``b`" the opening run is 1, the run of 2 is passed
    // over and the last backtick closes. An unclosed span returns at + n, which codeSpan can tell
    // apart because a closed one ends at at + 2n or later.
    const std::size_t n = runLength(text, at, '`');
    for (std::size_t j = at + n; j < text.size();) {
      if (text[j] != '`') {
        ++j;
        continue;
      }
      const std::size_t m = runLength(text, j, '`');
      if (m == n) return j + m;
      j += m;
    }
    return at + n;
  }

  std::size_t codeSpan(std::string_view text, std::size_t at, const Style& style) {
    const std::size_t n = runLength(text, at, '`');
    const std::size_t end = skipCodeSpan(text, at);
    if (end == at + n) {  // never closed: the backticks are text
      emit(text.substr(at, n), style, false);
      return at + n;
    }
    std::string_view content = text.substr(at + n, end - n - (at + n));
    // One space is dropped on each side unless the content is blank, so a span can hold backticks
    // at its edge: "` `` `" shows "``".
    if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
        content.find_first_not_of(' ') != std::string_view::npos)
      content = content.substr(1, content.size() - 2);
    emit(content, style, true);
    return end;
  }

  // The closing "]" of the bracket at `at`, nested brackets counted.
  static std::optional<std::size_t> closingBracket(std::string_view text, std::size_t at) {
    int depth = 0;
    for (std::size_t j = at; j < text.size();) {
      const char c = text[j];
      if (c == '\\' && j + 1 < text.size()) {
        j += 2;
      } else if (c == '`') {
        j = skipCodeSpan(text, j);
      } else {
        if (c == '[') ++depth;
        // The decrement happens just for a closing bracket, so in "[a [b] c]" depth goes 1, 2, 1,
        // 0 and the last bracket is returned.
        if (c == ']' && --depth == 0) return j;
        ++j;
      }
    }
    return std::nullopt;
  }

  // "(destination "title")" from `at`; the destination and the position past ")".
  static std::optional<std::pair<std::string, std::size_t>> linkTail(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '(') return std::nullopt;
    std::size_t j = at + 1;
    while (j < text.size() && isSpace(text[j])) ++j;
    std::string destination;
    if (j < text.size() && text[j] == '<') {
      const std::size_t close = text.find('>', j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      destination = std::string(text.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      // Parentheses in a bare destination must balance: in "(a(b)c)" the first ")" brings depth
      // back to 0 and the second ends the destination "a(b)c".
      int depth = 0;
      const std::size_t begin = j;
      while (j < text.size() && !isSpace(text[j])) {
        if (text[j] == '(') ++depth;
        if (text[j] == ')') {
          if (depth == 0) break;
          --depth;
        }
        ++j;
      }
      destination = std::string(text.substr(begin, j - begin));
    }
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      const std::size_t close = text.find(text[j], j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      j = close + 1;
      while (j < text.size() && isSpace(text[j])) ++j;
    }
    if (j >= text.size() || text[j] != ')') return std::nullopt;
    // A title is skipped, not returned. An empty destination passes here and is refused in link().
    return std::pair{std::move(destination), j + 1};
  }

  std::size_t link(std::string_view text, std::size_t at, const Style& style) {
    const auto close = closingBracket(text, at);
    if (!close) {
      emit("[", style, false);
      return at + 1;
    }
    const auto tail = linkTail(text, *close + 1);
    if (!tail) {
      emit("[", style, false);
      return at + 1;
    }
    const std::string_view label = text.substr(at + 1, *close - at - 1);
    if (style.link || !AccountLegalDocumentMetadata::isSafeMarkdownLinkTarget(tail->first)) {
      // A refused target (or a link inside a link) shows as the text it was written as.
      emit(text.substr(at, tail->second - at), style, false);
      return tail->second;
    }
    Style inner = style;
    // The label keeps the surrounding style, so a link in strong text stays strong. Having link
    // set also makes a further link within the label come out as text.
    inner.link = tail->first;
    parse(label, inner);
    return tail->second;
  }

  // Images are never shown: the whole construct stays text.
  std::size_t image(std::string_view text, std::size_t at, const Style& style) {
    if (const auto close = closingBracket(text, at + 1)) {
      if (const auto tail = linkTail(text, *close + 1)) {
        emit(text.substr(at, tail->second - at), style, false);
        return tail->second;
      }
    }
    emit("!", style, false);
    return at + 1;
  }

  // The target serves as its own label. A tag such as "<b>" has neither https nor mailto as its
  // scheme, so its "<" becomes text and scanning goes on at "b>".
  std::size_t autolink(std::string_view text, std::size_t at, const Style& style) {
    const std::size_t close = text.find('>', at + 1);
    if (close != std::string_view::npos && !style.link) {
      const std::string_view target = text.substr(at + 1, close - at - 1);
      if (target.find_first_of(" \t\n<") == std::string_view::npos &&
          AccountLegalDocumentMetadata::isSafeMarkdownLinkTarget(target)) {
        Style inner = style;
        inner.link = std::string(target);
        emit(target, inner, false);
        return close + 1;
      }
    }
    emit("<", style, false);
    return at + 1;
  }

  // The opening run at `at` pairs with the first matching closing run: "**" / "__" strong, "*" /
  // "_" emphasis, "~~" strikethrough. An opening run is followed, a closing one preceded, by a
  // non-space; "_" never opens or closes inside a word.
  std::size_t delimited(std::string_view text, std::size_t at, const Style& style) {
    const char c = text[at];
    const std::size_t run = runLength(text, at, c);
    std::size_t width = c == '~' ? 2 : (run >= 2 ? 2 : 1);
    if (c == '~' && run < 2) {
      emit(text.substr(at, run), style, false);
      return at + run;
    }
    // In "a_b_c" both underscores follow a word byte, so neither opens and the name stays as
    // written. The start of a nested piece counts as a word boundary.
    const bool canOpen = at + width < text.size() && !isSpace(text[at + width]) &&
                         !(c == '_' && at > 0 && isWordByte(text[at - 1]));
    if (canOpen) {
      // Of three markers the outer two pair first: for "***a***" the closing position is 5, the
      // inside is "*a*", and the nested parse adds emphasis to strong.
      if (auto end = closing(text, at + width, c, width)) {
        Style inner = style;
        if (c == '~') inner.strikethrough = true;
        else if (width == 2) inner.strong = true;
        else inner.emphasis = true;
        parse(text.substr(at + width, *end - at - width), inner);
        return *end + width;
      }
      if (width == 2 && c != '~') {  // "**a*" : try a single emphasis marker
        width = 1;
        // The search starts at the second marker, which cannot close because it stands at `from`.
        // For "**a*" the result is 3, so the first "*" is text and "a", from at + 2, is
        // emphasized.
        if (auto end = closing(text, at + 1, c, 1)) {
          emit(text.substr(at, 1), style, false);
          Style inner = style;
          inner.emphasis = true;
          parse(text.substr(at + 2, *end - at - 2), inner);
          return *end + 1;
        }
      }
    }
    emit(text.substr(at, run), style, false);
    return at + run;
  }

  // Returns where the closing marker starts. Escapes, code spans and links are jumped over, so a
  // marker inside a link target does not end emphasis around the link.
  static std::optional<std::size_t> closing(std::string_view text, std::size_t from, char c, std::size_t width) {
    for (std::size_t j = from; j < text.size();) {
      const char d = text[j];
      if (d == '\\' && j + 1 < text.size()) {
        j += 2;
        continue;
      }
      if (d == '`') {
        j = skipCodeSpan(text, j);
        continue;
      }
      if (d == '[') {  // a whole link is one unit
        if (auto close = closingBracket(text, j)) {
          if (auto tail = linkTail(text, *close + 1)) {
            j = tail->second;
            continue;
          }
        }
      }
      if (d != c) {
        ++j;
        continue;
      }
      const std::size_t run = runLength(text, j, c);
      // Treating j == from like a space rules out empty pairs: "****" finds no closing run and
      // stays text.
      const bool precededBySpace = j == from || isSpace(text[j - 1]);
      const bool followedByWord = c == '_' && j + run < text.size() && isWordByte(text[j + run]);
      if (!precededBySpace && !followedByWord) {
        if (width == 1 && run == 1) return j;
        if (width == 1 && run >= 3) return j;  // "*a***": the first of the run closes
        if (width == 2 && run >= 2) return j + run - 2;  // "**a *b***": the last two close
      }
      // A run of two is passed over when one marker is wanted, so in "*a **b** c*" the inner pair
      // is skipped and the last "*" closes.
      j += run;
    }
    return std::nullopt;
  }

  std::vector<AccountLegalInlineRun>& out_;
};

}  // namespace legal_markdown_impl
using namespace legal_markdown_impl;

std::vector<AccountLegalInlineRun> accountLegalInlineRuns(std::string_view text) {
  std::vector<AccountLegalInlineRun> runs;
  InlineParser(runs).parse(text, {});
  return runs;
}

}  // namespace velmora::mac
