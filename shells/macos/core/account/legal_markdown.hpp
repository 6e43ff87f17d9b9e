#pragma once
// The Terms of Use and Privacy Policy bodies as the document sheet shows them: a line-based block
// grammar (headings, paragraphs, flat bulleted lists; everything else is paragraph text) and an
// inline pass (strong, emphasis, code, strikethrough, links) into styled runs of plain text, so
// the sheet inserts a body as text and no HTML or image in it ever reaches a markup reader; an
// image, raw HTML or a link whose target is not https or mailto stays the text it was written as.
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

struct AccountLegalMarkdownBlock {
  enum class Kind { heading, paragraph, unorderedList };
  Kind kind = Kind::paragraph;
  int level = 0;                   // headings: 1 to 6
  std::string text;                // headings and paragraphs
  std::vector<std::string> items;  // lists
  bool operator==(const AccountLegalMarkdownBlock&) const = default;

  static AccountLegalMarkdownBlock heading(int level, std::string text);
  static AccountLegalMarkdownBlock paragraph(std::string text);
  static AccountLegalMarkdownBlock unorderedList(std::vector<std::string> items);
};

namespace AccountLegalMarkdownParser {
std::vector<AccountLegalMarkdownBlock> parse(std::string_view markdown);
}  // namespace AccountLegalMarkdownParser

struct AccountLegalInlineRun {
  std::string text;
  bool strong = false;
  bool emphasis = false;
  bool code = false;
  bool strikethrough = false;
  std::optional<std::string> link = {};
  bool operator==(const AccountLegalInlineRun&) const = default;
};

// Adjacent runs of one style are merged.
std::vector<AccountLegalInlineRun> accountLegalInlineRuns(std::string_view text);

}  // namespace velmora::mac
