/*
 * Reads build.gradle as tokens plus marker positions, and recognises, renders, appends or replaces
 * the managed exclusion block. The Lexer's GradleInspection feeds two readers: one cuts the text
 * between the markers and accepts it only if rendering its directories gives the same text back,
 * the other collects directories from top-level blocks of the same shape, marked or not. Marker
 * offsets index the lexed text, so they must be used with that same text, before any edit. The
 * writers that take a directory list go through one renderer, which refuses a list the reader
 * would not accept.
 */
#include "fast_server_mode_project/gradle_block.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace {

// These texts are compared whole with comments found in build.gradle, so changing one makes blocks
// already written with it unrecognisable.
constexpr std::string_view kBeginV4 = "// VELMORA FAST SERVER MODE BEGIN: IDEA RATING EXCLUSIONS v4";
constexpr std::string_view kEndV4 = "// VELMORA FAST SERVER MODE END: IDEA RATING EXCLUSIONS v4";
constexpr std::string_view kBeginV3 = "// VELMORA FAST SERVER MODE BEGIN: IDEA RATING EXCLUSIONS v3";
constexpr std::string_view kEndV3 = "// VELMORA FAST SERVER MODE END: IDEA RATING EXCLUSIONS v3";
// Not in ascending order, so this list would fail the v4 ordering rule; the v3 block is therefore
// compared as one fixed text instead of being parsed.
constexpr std::array<std::string_view, 5> kLegacyDirectories = {
    "config/content/ZE7RateBooks", "config/content/CP7RateBooks", "config/content/GL7RateBooks",
    "config/content/EBRateBooks", "config/content/WC7RateBooks"};
constexpr std::string_view kExcludePrefix = "      excludeDirs += file('";
constexpr std::string_view kExcludeSuffix = "')";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_identifier_byte(char c) { return is_alpha(c) || is_digit(c) || c == '$' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The layout is also what managed_build_gradle_block_directories expects line by line, so both
// must change together. Directories are inserted without escaping and must have been validated
// before.
std::string render_block(std::string_view begin, std::string_view end, const auto& directories) {
  std::string out;
  out.append(begin).append("\nafterEvaluate {\n  idea {\n    module {\n");
  for (const auto& directory : directories) out.append(kExcludePrefix).append(directory).append(kExcludeSuffix) += '\n';
  out.append("    }\n  }\n}\n").append(end) += '\n';
  return out;
}

// CR LF -> LF, trailing line feeds removed.
std::string normalised(std::string_view text) {
  // A carriage return that is not followed by a line feed is kept, so it still counts as a
  // difference when blocks are compared.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Expects text with bare line feeds; an existing CR LF would come out as CR CR LF.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The test is `>=`, so equal neighbours fail too and a passing list has no duplicates.
bool strictly_ascending(const std::vector<std::string>& list) {
  return std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) { return a >= b; }) ==
         list.end();
}

// A single pass over the text with `i_` as the read position. `open_` holds the unclosed brackets
// of all three kinds so that mismatches are caught, while `depth_` counts braces only. Comments,
// triple-quoted, slashy and dollar-slashy strings are passed over without a token, so code quoted
// inside them cannot look like configuration. The helpers return an error text, or nullopt on
// success.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::variant<GradleInspection, std::string> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c)) {
        ++i_;
      } else if (c == '$' && peek(1) == '/') {
        // This case stands before the identifier case because `$` can also start an identifier.
        const auto close = s_.find("/$", i_ + 2);
        if (close == std::string_view::npos) return std::string("unterminated dollar-slashy string");
        i_ = close + 2;
      } else if (is_alpha(c) || c == '_' || c == '$') {
        const std::size_t start = i_;
        while (i_ < s_.size() && is_identifier_byte(s_[i_])) ++i_;
        push(GradleToken::Kind::identifier, std::string(s_.substr(start, i_ - start)));
      } else if (c == '\'' || c == '"') {
        if (auto error = quoted(c)) return *error;
      } else if (c == '/' && peek(1) == '*') {
        const auto close = s_.find("*/", i_ + 2);
        if (close == std::string_view::npos) return std::string("unterminated block comment");
        i_ = close + 2;
      } else if (c == '/' && peek(1) == '/') {
        line_comment();
      } else if (c == '/') {
        if (auto error = slash()) return *error;
      } else if (c == '(' || c == '[' || c == '{') {
        // Pushed before the depth rises, and the closing brace after it falls, so both braces
        // carry the depth outside them: `a { b }` gives the depths 0, 0, 1, 0.
        push(GradleToken::Kind::punct, std::string(1, c));
        open_.push_back(c);
        if (c == '{') ++depth_;
        ++i_;
      } else if (c == ')' || c == ']' || c == '}') {
        const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (open_.empty() || open_.back() != opener) {
          return std::string("unbalanced or mismatched `") + c + "` delimiter";
        }
        open_.pop_back();
        if (c == '}') --depth_;
        push(GradleToken::Kind::punct, std::string(1, c));
        ++i_;
      } else if (c == '+' || c == ',' || c == '.' || c == '=') {
        // Each byte is a token of its own, so `+=` arrives as `+` and then `=`, which is how
        // exclusion_candidate tests for it.
        push(GradleToken::Kind::punct, std::string(1, c));
        ++i_;
      } else {
        // Digits, semicolons and other operators leave no token, so a `;` after `file('…')` does
        // not stop a block from matching.
        ++i_;
      }
    }
    if (!open_.empty() || depth_ != 0) return std::string("unbalanced opening delimiter");
    return std::move(out_);
  }

 private:
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // Keeps the two lists the same length; configured_rating_directories reads both with one index.
  void push(GradleToken::Kind kind, std::string text) {
    out_.tokens.push_back({kind, std::move(text)});
    out_.token_depths.push_back(depth_);
  }

  std::optional<std::string> quoted(char quote) {
    // Needs three quotes in a row, so an empty `''` falls through to the loop below and becomes an
    // empty quoted token.
    if (peek(1) == quote && peek(2) == quote) {
      const std::string triple(3, quote);
      const auto close = s_.find(triple, i_ + 3);
      if (close == std::string_view::npos) return "unterminated triple-quoted string";
      i_ = close + 3;
      return std::nullopt;
    }
    std::string value;
    for (std::size_t j = i_ + 1;; ++j) {
      if (j >= s_.size()) return "unterminated quoted string";
      if (s_[j] == '\\') {
        if (j + 1 >= s_.size()) return "unterminated string escape";
        // The backslash is dropped and the next byte kept as it is: `\'` yields a quote without
        // ending the string, and `\n` yields the letter n, not a line feed.
        value += s_[++j];
      } else if (s_[j] == quote) {
        if (!text::is_valid_utf8(value)) return "quoted string is not valid UTF-8";
        i_ = j + 1;
        push(GradleToken::Kind::quoted, std::move(value));
        return std::nullopt;
      } else {
        value += s_[j];
      }
    }
  }

  void line_comment() {
    const std::size_t start = i_;
    const auto newline = s_.find('\n', i_);
    const std::size_t stop = newline == std::string_view::npos ? s_.size() : newline;
    std::string_view comment = s_.substr(start, stop - start);
    while (comment.ends_with('\r')) comment.remove_suffix(1);
    comment = text::trim(comment);
    // A begin offset points at the `//` and an end offset just past the line feed, or at the end
    // of the text if there is none. The range between them thus holds the whole block with its
    // final line end, but not any indentation before the begin marker.
    const std::size_t past_line = newline == std::string_view::npos ? s_.size() : newline + 1;
    if (comment == kBeginV4 || comment == kBeginV3) {
      out_.begin_marker_offsets.push_back(start);
      out_.begin_marker_depths.push_back(depth_);
      out_.begin_marker_is_v4.push_back(comment == kBeginV4);
    } else if (comment == kEndV4 || comment == kEndV3) {
      out_.end_marker_offsets.push_back(past_line);
      out_.end_marker_depths.push_back(depth_);
      out_.end_marker_is_v4.push_back(comment == kEndV4);
    }
    i_ = stop;
  }

  // Decides between division and a slashy string by the last non-blank byte before the slash.
  // After a name, number, quote or closing `)` or `]` it is division, as in `a / b`, and only the
  // slash is consumed; after `=` or `(` it opens a string. The four keywords look like names but
  // are followed by an expression, so `return /x/` is a string.
  std::optional<std::string> slash() {
    std::size_t back = i_;
    while (back > 0 && is_blank(s_[back - 1])) --back;
    bool division = false;
    if (back > 0) {
      const char before = s_[back - 1];
      division = is_alpha(before) || is_digit(before) || before == '"' || before == '\'' || before == '$' ||
                 before == '_' || before == ')' || before == ']';
      if (division && !out_.tokens.empty() && out_.tokens.back().kind == GradleToken::Kind::identifier) {
        const auto& last = out_.tokens.back().text;
        if (last == "case" || last == "throw" || last == "assert" || last == "return") division = false;
      }
    }
    if (division) {
      ++i_;
      return std::nullopt;
    }
    // An escaped byte is skipped along with its backslash, so `/a\/b/` ends at the last slash.
    for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
      if (s_[j] == '\\') {
        ++j;
      } else if (s_[j] == '/') {
        i_ = j + 1;
        return std::nullopt;
      }
    }
    return "unterminated slashy string or division expression";
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::vector<char> open_;
  GradleInspection out_;
};

bool token_is(const GradleInspection& in, std::size_t at, GradleToken::Kind kind, std::string_view text) {
  // An index past the end is simply no match, which lets exclusion_candidate look ahead without
  // checking bounds each time.
  return at < in.tokens.size() && in.tokens[at].kind == kind && in.tokens[at].text == text;
}

bool punct(const GradleInspection& in, std::size_t at, std::string_view text) {
  return token_is(in, at, GradleToken::Kind::punct, text);
}

bool ident(const GradleInspection& in, std::size_t at, std::string_view text) {
  return token_is(in, at, GradleToken::Kind::identifier, text);
}

// The directories of one `afterEvaluate { idea { module { excludeDirs += file('…') … } } }` at
// `at`, with the index past its closing braces.
std::optional<std::pair<std::vector<std::string>, std::size_t>> exclusion_candidate(const GradleInspection& in,
                                                                                    std::size_t at) {
  // Six opening tokens, seven for each directory line and three closing braces: a block with one
  // directory spans 16 tokens, and the returned index is `at + 16`. Anything else in between, or a
  // single path that fails validation, rejects the whole candidate.
  if (!(ident(in, at, "afterEvaluate") && punct(in, at + 1, "{") && ident(in, at + 2, "idea") &&
        punct(in, at + 3, "{") && ident(in, at + 4, "module") && punct(in, at + 5, "{"))) {
    return std::nullopt;
  }
  std::vector<std::string> directories;
  std::size_t i = at + 6;
  while (ident(in, i, "excludeDirs")) {
    if (!(punct(in, i + 1, "+") && punct(in, i + 2, "=") && ident(in, i + 3, "file") && punct(in, i + 4, "(") &&
          i + 5 < in.tokens.size() && in.tokens[i + 5].kind == GradleToken::Kind::quoted && punct(in, i + 6, ")"))) {
      return std::nullopt;
    }
    if (!valid_rating_directory_relative_path(in.tokens[i + 5].text)) return std::nullopt;
    directories.push_back(in.tokens[i + 5].text);
    i += 7;
  }
  if (directories.empty() || !(punct(in, i, "}") && punct(in, i + 1, "}") && punct(in, i + 2, "}"))) {
    return std::nullopt;
  }
  return std::pair{std::move(directories), i + 3};
}

// Tests whether `word` starts at folded[k] and stands on word boundaries in the original name. In
// `ZE7RateBooks` the match begins at index 3, where a capital R before a small letter follows `7`,
// so the left side holds; in `myratebook` the small r after `y` fails. On the right, the end, a
// separator, or a capital after a small letter is accepted. Digits are accepted if the end, a
// separator or a capital follows them: `ratebooks2` passes, `ratebooks2x` does not.
bool rating_word_at(std::string_view name, const std::vector<std::pair<char, std::size_t>>& folded, std::size_t k,
                    std::string_view word) {
  if (k + word.size() > folded.size()) return false;
  for (std::size_t j = 0; j < word.size(); ++j) {
    if (folded[k + j].first != word[j]) return false;
  }
  const auto is_separator = [](char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; };
  const std::size_t first = folded[k].second;
  const std::size_t last = folded[k + word.size() - 1].second;
  const bool left = first == 0 || is_separator(name[first - 1]) ||
                    (name[first] == 'R' && first + 1 < name.size() && is_lower(name[first + 1]) &&
                     (is_alpha(name[first - 1]) || is_digit(name[first - 1])));
  if (!left) return false;
  const std::size_t next = last + 1;
  if (next >= name.size() || is_separator(name[next])) return true;
  if (is_upper(name[next]) && is_lower(name[last])) return true;
  if (!is_digit(name[next])) return false;
  std::size_t j = next;
  while (j < name.size() && is_digit(name[j])) ++j;
  return j == name.size() || is_separator(name[j]) || is_upper(name[j]);
}

}  // namespace

std::variant<GradleInspection, std::string> lex_gradle_for_fast_server_mode(std::string_view text) {
  return Lexer(text).run();
}

std::optional<std::vector<std::string>> managed_build_gradle_block_directories(std::string_view range, bool is_v4) {
  if (!text::is_valid_utf8(range)) return std::nullopt;
  const std::string text = normalised(range);
  // The v3 directory list is fixed, so any change inside a v3 block, even one path, makes it
  // unrecognised.
  if (!is_v4) {
    const std::string legacy = normalised(legacy_build_gradle_block());
    if (text != legacy) return std::nullopt;
    return std::vector<std::string>(kLegacyDirectories.begin(), kLegacyDirectories.end());
  }
  std::vector<std::string_view> lines;
  for (std::string_view rest = text;;) {
    const auto newline = rest.find('\n');
    lines.push_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest = rest.substr(newline + 1);
  }
  // Nine lines are the four opening ones, one directory and the four closing ones. The size test
  // comes first because the indexes counted from the end would wrap on a shorter list.
  if (lines.size() < 9 || lines[0] != kBeginV4 || lines[1] != "afterEvaluate {" || lines[2] != "  idea {" ||
      lines[3] != "    module {" || lines[lines.size() - 4] != "    }" || lines[lines.size() - 3] != "  }" ||
      lines[lines.size() - 2] != "}" || lines.back() != kEndV4) {
    return std::nullopt;
  }
  std::vector<std::string> directories;
  for (std::size_t i = 4; i + 4 < lines.size(); ++i) {
    const auto line = lines[i];
    if (!line.starts_with(kExcludePrefix) || !line.ends_with(kExcludeSuffix) ||
        line.size() <= kExcludePrefix.size() + kExcludeSuffix.size()) {
      return std::nullopt;
    }
    std::string directory(
        line.substr(kExcludePrefix.size(), line.size() - kExcludePrefix.size() - kExcludeSuffix.size()));
    if (!valid_rating_directory_relative_path(directory)) return std::nullopt;
    directories.push_back(std::move(directory));
  }
  // The same limits as in render_managed_build_gradle_block, so a v4 block accepted here can be
  // rendered again from its directories.
  if (directories.empty() || directories.size() > kMaxRatingDirectories || !strictly_ascending(directories)) {
    return std::nullopt;
  }
  // The final word on exactness: the rendered text must equal the input apart from CR LF line ends
  // and trailing line feeds.
  if (normalised(render_block(kBeginV4, kEndV4, directories)) != text) return std::nullopt;
  return directories;
}

std::optional<ManagedGradleBlock> exact_managed_build_gradle_block_info(std::string_view text,
                                                                        const GradleInspection& in) {
  // Two blocks, or a v3 block beside a v4 one, make the choice ambiguous, so neither is reported.
  // Markers inside braces or of mixed versions are refused below as well.
  if (in.begin_marker_offsets.size() != 1 || in.end_marker_offsets.size() != 1) return std::nullopt;
  if (in.begin_marker_depths[0] != 0 || in.end_marker_depths[0] != 0) return std::nullopt;
  if (in.begin_marker_is_v4[0] != in.end_marker_is_v4[0]) return std::nullopt;
  const std::size_t start = in.begin_marker_offsets[0];
  const std::size_t end = in.end_marker_offsets[0];
  if (start >= end || end > text.size()) return std::nullopt;
  const bool is_v4 = in.begin_marker_is_v4[0];
  auto directories = managed_build_gradle_block_directories(text.substr(start, end - start), is_v4);
  if (!directories) return std::nullopt;
  return ManagedGradleBlock{std::move(*directories), start, end, is_v4};
}

std::vector<std::string> configured_rating_directories(const GradleInspection& in,
                                                       const std::optional<std::vector<std::string>>& exact) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < in.tokens.size();) {
    // Only top-level blocks count; the same block nested in other braces is ignored. After a match
    // the index jumps past its closing braces.
    if (in.token_depths[i] == 0) {
      if (auto candidate = exclusion_candidate(in, i)) {
        found.insert(found.end(), candidate->first.begin(), candidate->first.end());
        i = candidate->second;
        continue;
      }
    }
    ++i;
  }
  // The managed block's own tokens usually matched above already, because its markers are comments
  // and leave no token. Sorting and then removing equal neighbours drops the repeats.
  if (exact) found.insert(found.end(), exact->begin(), exact->end());
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Result<std::string> render_managed_build_gradle_block(const std::vector<std::string>& directories) {
  // The list is refused, not repaired, so callers must sort it and remove duplicates first.
  const bool safe = !directories.empty() && directories.size() <= kMaxRatingDirectories &&
                    std::all_of(directories.begin(), directories.end(),
                                [](const auto& d) { return valid_rating_directory_relative_path(d); }) &&
                    strictly_ascending(directories);
  if (!safe) {
    return VelmoraError::message(
        "Fast Server Mode refused an unsafe, empty, duplicate, or unsorted rating-directory set.");
  }
  return render_block(kBeginV4, kEndV4, directories);
}

const std::string& legacy_build_gradle_block() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string block = render_block(kBeginV3, kEndV3, kLegacyDirectories);
  return block;
}

std::string append_rendered_build_gradle_block(std::string_view file, std::string_view block) {
  std::string out(file);
  // One CR LF anywhere makes the whole addition use CR LF. The block itself must arrive with bare
  // line feeds. With LF, `a` gains two line feeds and `a` plus a line feed gains one; an empty
  // file gains none, so the block starts at its first byte.
  if (file.find("\r\n") != std::string_view::npos) {
    if (!file.ends_with("\r\n\r\n")) out += file.ends_with("\r\n") ? "\r\n" : "\r\n\r\n";
    return out + with_crlf(block);
  }
  if (!file.empty() && !file.ends_with("\n\n")) out += file.ends_with('\n') ? "\n" : "\n\n";
  return out.append(block);
}

Result<std::string> append_managed_build_gradle_block(std::string_view file,
                                                      const std::vector<std::string>& directories) {
  const auto block = TRY(render_managed_build_gradle_block(directories));
  return append_rendered_build_gradle_block(file, block);
}

Result<std::string> replace_managed_build_gradle_block(std::string_view file, std::size_t start, std::size_t end,
                                                       const std::vector<std::string>& directories) {
  if (end > file.size() || start > end) {
    return VelmoraError::message(
        "Fast Server Mode managed Gradle range escaped the analyzed file; bytes were preserved.");
  }
  std::string block = TRY(render_managed_build_gradle_block(directories));
  // The replaced range, not the whole file, sets the line ends. If an LF range has no final line
  // feed, as when its end marker closes the file, the new block loses its own too and the file
  // still ends without one.
  const std::string_view old = file.substr(start, end - start);
  if (old.find("\r\n") != std::string_view::npos) {
    block = with_crlf(block);
  } else if (old.empty() || !old.ends_with('\n')) {
    while (!block.empty() && block.back() == '\n') block.pop_back();
  }
  return std::string(file.substr(0, start)) + block + std::string(file.substr(end));
}

bool contains_managed_marker_text(std::string_view bytes) {
  for (std::string_view marker : {kBeginV4, kEndV4, kBeginV3, kEndV3}) {
    // Searches raw bytes, so it also finds marker text that the lexer does not record, such as a
    // comment with extra words after the marker.
    if (bytes.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool rating_directory_basename(std::string_view name) {
  // Pairs each lower-cased letter or digit with its index in `name`. Separators are left out, so
  // `rate_books` folds to `ratebooks`, and the indexes let rating_word_at check the boundaries in
  // the original spelling.
  std::vector<std::pair<char, std::size_t>> folded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_alpha(c) || is_digit(c)) {
      folded.emplace_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c, i);
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      continue;
    } else {
      folded.emplace_back('\0', i);  // a stop byte matches nothing
    }
  }
  // Both forms are needed: in `RateBooks` the shorter word is followed by a small `s`, which is no
  // boundary.
  for (std::string_view word : {std::string_view("ratebooks"), std::string_view("ratebook")}) {
    for (std::size_t k = 0; k < folded.size(); ++k) {
      if (rating_word_at(name, folded, k, word)) return true;
    }
  }
  return false;
}

bool valid_rating_directory_relative_path(std::string_view path) {
  if (path.size() > 1024 || path.size() <= 13) return false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // The path is written unescaped between single quotes on a line of its own. A quote would end
    // the literal early, a line feed would split the line, and the lexer drops backslashes, so the
    // path would not read back unchanged.
    if (u < 0x20 || u == 0x7F || c == '$' || c == '\'' || c == '\\') return false;
  }
  if (path.front() == '/') return false;
  if (!path.starts_with("config/content/") && !path.starts_with("config/import/")) return false;
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part == "..") return false;
    // Empty parts and later `.` parts are dropped, so `config/content/RateBooks/.` is judged by
    // `RateBooks`. Only the last part must be a rating name: `config/content/RateBooks/tables` is
    // refused.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    if (part == "." && parts.empty()) return false;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (parts.empty()) return false;
  return text::is_valid_utf8(parts.back()) && rating_directory_basename(parts.back());
}

}  // namespace velmora::fast_server_mode_project
