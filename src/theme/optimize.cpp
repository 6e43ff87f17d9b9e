/*
 * Turns the CSS blocks of a Markdown template into one stylesheet for each theme directory found
 * under a project root. optimize drives the run: it checks the root, discovers the directories,
 * loads the template, then renders, joins and writes the blocks beside each theme's own files.
 * Rendering puts the theme's selector in front of the rules and then minifies the text. Both steps
 * scan characters instead of building a syntax tree and share skip_string_or_comment, so quoted
 * text and comments are stepped over as units. The first error ends the run, and files written
 * before it stay in place.
 */
#include "theme/optimize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "error/io_error.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::theme {
namespace {

namespace fs = std::filesystem;

// 16 MiB, or 16,777,216 bytes.
constexpr std::size_t kMaxTemplateBytes = 16u << 20;
// Rules nested deeper than this are copied unprefixed rather than recursed into.
constexpr int kMaxNesting = 256;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The index after a string or comment that opens at `i`, or `i` when none opens there.
std::size_t skip_string_or_comment(std::string_view s, std::size_t i) {
  if (s[i] == '"' || s[i] == '\'') {
    const char quote = s[i];
    // A backslash skips the character after it, so an escaped quote doesn't end the string. An
    // unterminated string or comment reaches to the end of the text, which keeps the callers'
    // loops moving forward.
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == quote) {
        return j + 1;
      }
    }
    return s.size();
  }
  if (s.substr(i, 2) == "/*") {
    const std::size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

std::optional<std::size_t> find_open_brace(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    const std::size_t skipped = skip_string_or_comment(s, i);
    if (skipped != i) {
      i = skipped;
    } else if (s[i] == '{') {
      return i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// `from` must be just past an opening brace, which is why the depth starts at 1. In "a{b{}c}" with
// from 2, the depth goes 1, 2, 1, 0 and the result is 6.
std::optional<std::size_t> find_matching_brace(std::string_view s, std::size_t from) {
  std::size_t depth = 1;
  for (std::size_t i = from; i < s.size();) {
    const std::size_t skipped = skip_string_or_comment(s, i);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}' && --depth == 0) {
      return i;
    }
    ++i;
  }
  return std::nullopt;
}

// The bodies of these rules hold keyframe steps or descriptors, not selectors, so a prefix there
// would break them. Names are compared in lower case because CSS ignores the case of at-rule
// names.
bool unprefixed_at_rule(std::string_view head) {
  const std::string lower = text::ascii_lower(head);
  for (const std::string_view prefix :
       {"@keyframes", "@-webkit-keyframes", "@font-face", "@page", "@counter-style", "@property"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Handles one rule per round and recurses into its body. With root ".t", "a, .t b{x:1}" becomes
// ".t a, .t b{x:1}": the first part gets the prefix, the second already begins with it, and the
// body holds no brace and is copied.
void prefix_into(std::string& out, std::string_view css, std::string_view root, int nesting) {
  std::size_t pos = 0;
  while (pos < css.size()) {
    const auto open = find_open_brace(css, pos);
    const auto close = open ? find_matching_brace(css, *open + 1) : std::nullopt;
    // No complete rule is left. This ends the recursion for plain declarations and also passes
    // text with an unclosed brace through unchanged.
    if (!close) {
      out.append(css.substr(pos));
      return;
    }
    const std::string_view head = text::trim(css.substr(pos, *open - pos));
    const std::string_view inner = css.substr(*open + 1, *close - *open - 1);
    const bool recurse = nesting < kMaxNesting;
    if (head.starts_with('@')) {
      out.append(head);
      out += '{';
      if (unprefixed_at_rule(head) || !recurse) {
        out.append(inner);
      } else {
        // Grouping rules such as @media keep their own head, and the selectors inside them get the
        // prefix.
        prefix_into(out, inner, root, nesting + 1);
      }
      out += '}';
    } else {
      std::size_t start = 0;
      bool first = true;
      // The `<=` makes an empty head run once, giving one empty part without a prefix. After the
      // last part, start is one past the head's length and the loop ends.
      while (start <= head.size()) {
        std::size_t comma = head.find(',', start);
        if (comma == std::string_view::npos) comma = head.size();
        const std::string_view part = text::trim(head.substr(start, comma - start));
        if (!first) out += ", ";
        first = false;
        if (!part.empty() && !part.starts_with(root)) {
          out.append(root);
          out += ' ';
        }
        out.append(part);
        start = comma + 1;
      }
      out += '{';
      if (recurse) {
        prefix_into(out, inner, root, nesting + 1);
      } else {
        out.append(inner);
      }
      out += '}';
    }
    pos = *close + 1;
  }
}

// Characters after which, and before which, a dropped space could join two tokens.
bool ends_word(unsigned char c) {
  // Bytes from 0x80 up belong to UTF-8 sequences and are treated as word characters, so names
  // outside ASCII stay apart.
  return ascii_alnum(static_cast<char>(c)) || c == '_' || c == '%' || c == ')' || c == ']' || c == '*' || c == '"' ||
         c == '\'' || c >= 0x80;
}
bool starts_word(unsigned char c) {
  // Quotes are missing here because minify_css deals with a space before a string itself.
  return ascii_alnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '#' || c == '[' || c == '*' || c == '(' ||
         c == '!' || c == '\\' || c == '@' || c == '&' || c == '%' || c >= 0x80;
}

bool pending_becomes_space(std::string_view out, char next) {
  if (out.empty()) return false;
  const char last = out.back();
  // Arithmetic in calc() needs space around + and -, so "1px + 2px" keeps both spaces: this line
  // keeps the one after the sign and the next test the one before it. In "margin: -1px" the sign
  // follows a colon, and the space goes.
  if (last == '+' || last == ',' || last == '-') return true;
  if ((next == '+' || next == '-') && std::string_view("(+,-:;[{").find(last) == std::string_view::npos) return true;
  if (ascii_alnum(last) && ascii_alnum(next)) return true;
  // Beyond the fixed pairs: keep the space wherever dropping it could join two tokens
  // ("#t .a", "0 .5em", "and (", ") and").
  return ends_word(static_cast<unsigned char>(last)) && starts_word(static_cast<unsigned char>(next));
}

Result<std::string> read_text(const fs::path& path) {
  std::string bytes = TRY(platform::read_file_bytes(path, kMaxTemplateBytes));
  if (bytes.size() > kMaxTemplateBytes) {
    return IoError::custom(IoKind::invalid_data, fmt::format("theme template is larger than {} bytes", kMaxTemplateBytes));
  }
  if (!text::is_valid_utf8(bytes)) return platform::invalid_utf8_error();
  return bytes;
}

// Creates or truncates the output, never through a symbolic link planted in the project.
Status write_output(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The old content
  // is gone once the open succeeds, so a later write error leaves a partial file.
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return IoError::last();
  // write may accept fewer bytes than asked, so the loop goes on with the rest; an interrupted
  // call is simply repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because some file systems report a failed write only at close. release gives up
  // ownership first, so the descriptor isn't closed twice.
  if (::close(file.release()) != 0) return IoError::last();
  return ok();
}

// Matches without regard to case. A further suffix is allowed, as in "Customer.scss.bak", except
// for source maps ending in ".map".
bool is_theme_file_name(const std::string& name) {
  if (!text::is_valid_utf8(name)) return false;
  const std::string lower = text::ascii_lower(name);
  return lower == "customer.scss" || lower == "customer.scsss" ||
         (lower.starts_with("customer.scss.") && !lower.ends_with(".map"));
}

}  // namespace

namespace discovery {

std::string theme_name(const fs::path& directory) {
  const std::string last = directory.filename().native();
  // A path ending in a slash has an empty last component, so it gets the fallback name too.
  if (last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last)) return "theme";
  std::string name;
  for (std::size_t at = 0; at < last.size();) {
    char32_t c = 0;
    // Advances by whole code points, so a multi-byte character becomes one dash. "2024 blå" turns
    // into "2024-bl-", and the digit rule below makes it "theme-2024-bl-".
    at += text::decode_one(std::string_view(last).substr(at), &c);
    const bool keep = (c < 0x80 && ascii_alnum(static_cast<char>(c))) || c == '-' || c == '_';
    name += keep ? static_cast<char>(c) : '-';
  }
  // An unescaped CSS identifier can't start with a digit or with a dash and a digit. The name has
  // at least one character here because empty input returned early.
  const bool digit_first = ascii_alnum(name[0]) && name[0] >= '0' && name[0] <= '9';
  const bool dash_digit = name.size() > 1 && name[0] == '-' && name[1] >= '0' && name[1] <= '9';
  if (digit_first || dash_digit) name = "theme-" + name;
  return name;
}

// Walks depth first with its own stack. The root has depth 0, and directories at max_depth are
// still read while those below are dropped.
std::vector<ThemeLocation> discover_theme_roots(const fs::path& root, std::size_t max_depth) {
  std::vector<ThemeLocation> found;
  std::vector<std::pair<fs::path, std::size_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    // The entry is moved out before pop_back destroys it.
    auto [directory, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > max_depth) continue;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) continue;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      // Looks at the entry itself, not at a link's target, so linked directories aren't entered
      // and can't cause a cycle.
      const fs::file_status status = it->symlink_status(error);
      if (error) {
        error.clear();
        continue;
      }
      if (status.type() == fs::file_type::directory) {
        stack.emplace_back(it->path(), depth + 1);
      } else if (is_theme_file_name(it->path().filename().native())) {
        files.push_back(it->path());
      }
    }
    if (!files.empty()) found.push_back(ThemeLocation{directory, theme_name(directory), std::move(files)});
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable. It also
  // brings equal directories together, which std::unique needs.
  std::stable_sort(found.begin(), found.end(),
                   [](const ThemeLocation& a, const ThemeLocation& b) { return a.directory < b.directory; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const ThemeLocation& a, const ThemeLocation& b) { return a.directory == b.directory; }),
              found.end());
  return found;
}

}  // namespace discovery

namespace theme_template {

// Each line starting with three backticks, after optional indent, opens or closes a block in turn;
// a language tag is ignored. Blank blocks are dropped, so a template can have fences and still
// give an empty list, while one without fences is an error.
Result<std::vector<ThemeTemplateBlock>> extract_css_blocks_from_markdown(std::string_view markdown) {
  std::vector<ThemeTemplateBlock> blocks;
  bool any_fence = false;
  std::optional<std::string> open;
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? markdown.size() : end + 1;
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(start, end - start);
    // The carriage return is removed only as part of a CRLF ending, not from a last line without a
    // newline.
    if (line.ends_with('\r') && end < markdown.size()) line.remove_suffix(1);
    start = next;
    if (text::trim_start(line).starts_with("```")) {
      any_fence = true;
      if (open) {
        const std::string_view css = text::trim(*open);
        if (!css.empty()) blocks.push_back(ThemeTemplateBlock{std::string(css)});
        open.reset();
      } else {
        open.emplace();
      }
    } else if (open) {
      open->append(line);
      *open += '\n';
    }
  }
  if (!any_fence) return VelmoraError::message("template markdown does not contain fenced code blocks");
  return blocks;
}

}  // namespace theme_template

namespace css {

std::string prefix_css_fragment(std::string_view css, std::string_view root_selector) {
  std::string out;
  out.reserve(css.size() + 4 * root_selector.size());
  prefix_into(out, css, root_selector, 0);
  return out;
}

std::string render_template_block(const ThemeTemplateBlock& block, const ThemeLocation& location,
                                  const ThemeRenderOptions& options) {
  const std::string selector = options.selector.value_or(location.theme_selector());
  std::string rendered = prefix_css_fragment(block.css, selector);
  if (options.minify) rendered = minify::minify_css(rendered, true, true);
  return rendered;
}

}  // namespace css

namespace minify {

void trim_trailing_whitespace(std::string& text) {
  while (!text.empty()) {
    const auto c = text::code_point_before(text, text.size());
    if (!c || !text::is_unicode_white_space(*c)) break;
    // Unicode white space can take several bytes, so the width grows until the cut falls on a
    // character boundary; an ideographic space takes three.
    std::size_t width = 1;
    while (width < text.size() && !text::is_char_boundary(text, text.size() - width)) ++width;
    text.resize(text.size() - width);
  }
}

// White space is held back in `pending` and written only once the next token shows that it
// matters. "#t  .a { margin: -1px ; }" becomes "#t .a{margin:-1px;}".
std::string minify_css(std::string_view css, bool collapse_whitespace, bool strip_comments) {
  std::string out;
  out.reserve(css.size());
  bool pending = false;
  for (std::size_t i = 0; i < css.size();) {
    const char c = css[i];
    if (c == '"' || c == '\'') {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      const std::size_t end = skip_string_or_comment(css, i);
      out.append(css.substr(i, end - i));
      i = end;
      continue;
    }
    if (css.substr(i, 2) == "/*") {
      const std::size_t end = skip_string_or_comment(css, i);
      if (!strip_comments) {
        if (pending && !out.empty()) out += ' ';
        pending = false;
        out.append(css.substr(i, end - i));
      }
      i = end;
      continue;
    }
    char32_t code_point = 0;
    // At least one byte is taken, so the loop advances whatever the decoder returns.
    const std::size_t width = std::max<std::size_t>(1, text::decode_one(css.substr(i), &code_point));
    if (text::is_unicode_white_space(code_point)) {
      if (collapse_whitespace) {
        pending = true;
      } else {
        out.append(css.substr(i, width));
      }
      i += width;
      continue;
    }
    if (c == ',' || c == ':' || c == ';' || c == '{' || c == '}') {
      trim_trailing_whitespace(out);
    } else if (pending && pending_becomes_space(out, c)) {
      out += ' ';
    }
    pending = false;
    out.append(css.substr(i, width));
    i += width;
  }
  trim_trailing_whitespace(out);
  return out;
}

}  // namespace minify

// The environment variable wins without a check that the file exists, so a wrong path shows up as
// a read error and not as a silent fallback.
fs::path default_template_path() {
  if (const char* configured = std::getenv("ZEDORIZID_THEME_TEMPLATE_PATH")) return fs::path(configured);
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (error) return fs::path("theme-template.md");
  const fs::path uncompressed = cwd / "Uncompressed CSS - JS.md";
  // The link itself is tested, so a dangling link is chosen too and then fails on reading.
  if (fs::exists(fs::symlink_status(uncompressed, error))) return uncompressed;
  return cwd / "theme-template.md";
}

Result<ThemeTemplate> ThemeTemplate::load_default() { return load_from_source(default_template_path()); }

Result<ThemeTemplate> ThemeTemplate::load_from_source(const fs::path& path) {
  const std::string markdown = TRY(read_text(path));
  return ThemeTemplate{path, TRY(theme_template::extract_css_blocks_from_markdown(markdown))};
}

ThemeBundle ThemeTemplate::render_for_theme(const ThemeLocation& location, const ThemeRenderOptions& options) const {
  ThemeBundle bundle{location.name, {}};
  for (const auto& block : blocks) bundle.css_blocks.push_back(css::render_template_block(block, location, options));
  return bundle;
}

Status optimize(const fs::path& project_root) {
  // The discovery skips what it can't read, so a mistyped root would look like a project without
  // themes and "succeed".
  struct stat st{};
  // stat follows links, so a link to a directory is accepted as the root.
  const bool found = ::stat(project_root.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    const std::string reason = !found ? IoError::last().message : "not a directory";
    return VelmoraError::message(fmt::format("theme project root `{}` can't be used: {}; check the --project-root path",
                                             project_root.string(), reason));
  }
  const std::vector<ThemeLocation> locations = discovery::discover_theme_roots(project_root, 8);
  // Returns before the template is loaded, so a project without themes succeeds even when no
  // template exists.
  if (locations.empty()) return ok();
  const ThemeTemplate loaded = TRY(ThemeTemplate::load_default());
  for (const auto& location : locations) {
    const ThemeBundle bundle = loaded.render_for_theme(location, ThemeRenderOptions{location.theme_selector(), true});
    std::string content;
    for (std::size_t i = 0; i < bundle.css_blocks.size(); ++i) {
      if (i != 0) content += "\n\n";
      content += bundle.css_blocks[i];
    }
    // The name holds just ASCII letters, digits, dashes and underscores, so the file stays in the
    // theme's directory, and a later discovery doesn't take it for a theme source.
    TRY(write_output(location.directory / fmt::format("{}.optimized.css", bundle.name), content));
  }
  return ok();
}

}  // namespace velmora::theme
