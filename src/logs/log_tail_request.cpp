/*
 * Builds log watch requests with their default patterns and turns pattern texts into
 * case-insensitive RE2 programs. compile_patterns sends each text through unicode_log_pattern and
 * wraps the compiled result in a LogPattern, whose search then runs it against a line. The rewrite
 * is one left-to-right pass that carries three pieces of state: whether it is inside a bracket
 * class, the group depth, and what the preceding text is fixed to. side_after supplies the
 * matching look ahead, and the two sides together decide how a \b is spelled.
 */
#include "logs/log_tail_request.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cctype>

#include "messaging/unicode_classes.hpp"

namespace velmora::logs {

LogTailRequest LogTailRequest::create(std::filesystem::path project_root, std::string application_name) {
  LogTailRequest request;
  request.project_root = std::move(project_root);
  request.application_name = std::move(application_name);
  request.ready_patterns = {std::string(kDefaultReadyPattern)};
  for (std::string_view pattern : kDefaultErrorPatterns) request.error_patterns.emplace_back(pattern);
  return request;
}

// Returns a reference to the same object, not a new request, so a chain that starts on a temporary
// must be moved into a value before the full expression ends.
LogTailRequest&& LogTailRequest::with_log_overrides(std::vector<std::filesystem::path> paths,
                                                    std::vector<std::string> globs) && {
  log_paths = std::move(paths);
  log_globs = std::move(globs);
  return std::move(*this);
}

LogTailRequest& LogTailRequest::with_log_overrides(std::vector<std::filesystem::path> paths,
                                                   std::vector<std::string> globs) & {
  log_paths = std::move(paths);
  log_globs = std::move(globs);
  return *this;
}

// Defined here so that the header needs no RE2 include. An RE2 can be neither copied nor moved,
// which is why it is built in place and shared through a pointer.
struct LogPattern::Program {
  explicit Program(const std::string& text, const RE2::Options& options) : re(text, options) {}
  RE2 re;
};

bool LogPattern::search(std::string_view line) const {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), program_->re);
}

namespace {

// Both constants are class members without brackets: they are pasted as they are inside an open
// class and wrapped in [...] or [^...] elsewhere.
constexpr std::string_view kWordClass = messaging::kWordCharacterClass;
constexpr std::string_view kSpaceClass = messaging::kWhiteSpaceClass;

bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_meta(char c) { return std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos; }
// A '{' counts even where the engine would read it as a literal; the cost is just that a nearby \b
// keeps its ASCII form.
bool is_quantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// What one side of a \b is fixed to by the pattern itself.
enum class Side { edge, word, non_word, unknown };

// The element that starts at `i`: a literal ASCII character not followed by a quantifier.
Side side_after(std::string_view p, std::size_t i, int depth) {
  if (i >= p.size()) return Side::edge;
  char c = p[i];
  std::size_t next = i + 1;
  // A top-level '|' ends the alternative, so nothing more is demanded of the line, as at the end
  // of the pattern. Inside a group, what follows the group would still matter.
  if (c == '|') return depth == 0 ? Side::edge : Side::unknown;
  if (c == '\\') {
    if (i + 1 >= p.size()) return Side::unknown;
    c = p[i + 1];
    if (is_ascii_word(c)) return Side::unknown;  // a class or a special escape
    next = i + 2;
  } else if (is_meta(c) || static_cast<unsigned char>(c) >= 0x80) {
    return Side::unknown;
  }
  // A quantified character may be absent or repeated: in `\bE?R` the boundary can stand before E
  // or before R, so neither is certain.
  if (next < p.size() && is_quantifier(p[next])) return Side::unknown;
  return is_ascii_word(c) ? Side::word : Side::non_word;
}

}  // namespace

// With W for the word class, `\bERROR\b` becomes `(?:^|[^W])ERROR(?:[^W]|$)`: the first \b has the
// pattern's edge before it and E after it, the second has R before it and the edge after it.
std::string unicode_log_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  int depth = 0;
  Side previous = Side::edge;  // what the text just before the current position is fixed to
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (in_class) {
      // Escapes are consumed as pairs, so an escaped `\]` does not close the class.
      if (c == '\\' && i + 1 < p.size()) {
        const char e = p[i + 1];
        if (e == 'w')
          out += kWordClass;
        else if (e == 'd')
          out += "\\p{Nd}";
        else if (e == 's')
          out += kSpaceClass;
        else if (e == 'D')
          out += "\\P{Nd}";
        else
          out.append(p.substr(i, 2));
        ++i;
        continue;
      }
      // A POSIX name such as [:alpha:] is copied whole, otherwise its own ']' would be taken for
      // the end of the class.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      out += c;
      if (c == ']') {
        in_class = false;
        previous = Side::unknown;
      }
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // A lone backslash at the very end fails this test, is copied further down unchanged, and
    // makes the engine reject the pattern.
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      ++i;
      switch (e) {
        case 'w':
          out += fmt::format("[{}]", kWordClass);
          previous = Side::unknown;
          continue;
        case 'W':
          out += fmt::format("[^{}]", kWordClass);
          previous = Side::unknown;
          continue;
        case 's':
          out += fmt::format("[{}]", kSpaceClass);
          previous = Side::unknown;
          continue;
        case 'S':
          out += fmt::format("[^{}]", kSpaceClass);
          previous = Side::unknown;
          continue;
        case 'd':
          out += "\\p{Nd}";
          previous = Side::unknown;
          continue;
        case 'D':
          out += "\\P{Nd}";
          previous = Side::unknown;
          continue;
        case 'b': {
          // At this point `i` is on the 'b', so i + 1 is the first character after the boundary.
          const Side next = side_after(p, i + 1, depth);
          // Consuming the neighbour is harmless: only whether a line matches is ever used.
          if (previous == Side::edge && next == Side::word) {
            out += fmt::format("(?:^|[^{}])", kWordClass);
          } else if (previous == Side::word && next == Side::edge) {
            out += fmt::format("(?:[^{}]|$)", kWordClass);
          } else {
            out += "\\b";  // both sides fixed ASCII literals (exact), or undecidable here
          }
          // `previous` keeps its value because a \b stands for no character of its own.
          continue;
        }
        default:
          out += '\\';
          out += e;
          if (is_ascii_word(e)) {
            previous = Side::unknown;
          } else {
            const bool quantified = i + 1 < p.size() && is_quantifier(p[i + 1]);
            previous = quantified ? Side::unknown : Side::non_word;
          }
          continue;
      }
    }
    if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      // A flag group such as (?i) fixes no character: what precedes it still decides.
      std::size_t j = i + 2;
      while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-')) ++j;
      // Copied without touching the depth, since (?i) closes itself. A form such as (?i: fails
      // this test and is counted as an ordinary opening parenthesis.
      if (j < p.size() && p[j] == ')') {
        out.append(p.substr(i, j + 1 - i));
        i = j;
        continue;
      }
    }
    out += c;
    if (c == '(') {
      ++depth;
      previous = Side::unknown;
    } else if (c == ')') {
      // An unmatched ')' must not take the depth below zero; the engine rejects such a pattern
      // later.
      if (depth > 0) --depth;
      previous = Side::unknown;
    } else if (c == '|') {
      // Each top-level alternative starts afresh: in `x|\bERROR` the \b is treated as if it opened
      // the pattern.
      previous = depth == 0 ? Side::edge : Side::unknown;
    } else if (is_meta(c) || static_cast<unsigned char>(c) >= 0x80) {
      previous = Side::unknown;
    } else {
      const bool quantified = i + 1 < p.size() && is_quantifier(p[i + 1]);
      previous = quantified ? Side::unknown : (is_ascii_word(c) ? Side::word : Side::non_word);
    }
  }
  return out;
}

Result<std::vector<LogPattern>> compile_patterns(const std::vector<std::string>& texts) {
  RE2::Options options;
  options.set_case_sensitive(false);
  // The failure text travels in the returned RegexError, so the engine need not log it as well.
  options.set_log_errors(false);
  std::vector<LogPattern> compiled;
  compiled.reserve(texts.size());
  for (const std::string& text : texts) {
    auto program = std::make_shared<const LogPattern::Program>(unicode_log_pattern(text), options);
    // The message quotes the text as the caller wrote it, not the longer rewritten form that was
    // compiled.
    if (!program->re.ok()) return RegexError{fmt::format("{} (pattern `{}`)", program->re.error(), text)};
    compiled.emplace_back(std::move(program));
  }
  return compiled;
}

}  // namespace velmora::logs
