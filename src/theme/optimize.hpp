#pragma once
// `optimize-theme`: one CSS theme template, held as a Markdown document with fenced code blocks,
// rendered for every theme of a project (a directory holding a `customer.scss`) as
// "{name}.optimized.css" beside it, each rule scoped to the theme's root selector and minified.
//
// Pieces: `discovery` finds the theme directories, `theme_template` loads and renders the
// template (C++ keeps `template` for itself), `css` prefixes the rules of a fragment and `minify`
// is the character-level minifier. Nothing is cached; each call reads what it needs.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::theme {

struct ThemeLocation {
  std::filesystem::path directory;
  std::string name;  // usable as a CSS identifier
  std::vector<std::filesystem::path> theme_files;

  std::string theme_selector() const { return "#" + name; }
};

struct ThemeTemplateBlock {
  std::string css;  // trimmed, never empty
};

struct ThemeRenderOptions {
  std::optional<std::string> selector;  // none: the location's selector
  bool minify = true;
};

struct ThemeBundle {
  std::string name;
  std::vector<std::string> css_blocks;
};

struct ThemeTemplate {
  std::filesystem::path source_path;
  std::vector<ThemeTemplateBlock> blocks;

  static Result<ThemeTemplate> load_default();
  static Result<ThemeTemplate> load_from_source(const std::filesystem::path& path);
  ThemeBundle render_for_theme(const ThemeLocation& location, const ThemeRenderOptions& options) const;
};

// ZEDORIZID_THEME_TEMPLATE_PATH, else "Uncompressed CSS - JS.md" when it exists in the current
// directory, else "theme-template.md" there.
std::filesystem::path default_template_path();

// Writes "{name}.optimized.css" into every theme directory under the root (8 levels deep).
Status optimize(const std::filesystem::path& project_root);

namespace discovery {
// Sorted by directory, component by component; unreadable directories are skipped.
std::vector<ThemeLocation> discover_theme_roots(const std::filesystem::path& root, std::size_t max_depth);
// The directory's last component as a CSS identifier ("theme" when there is none).
std::string theme_name(const std::filesystem::path& directory);
}  // namespace discovery

namespace theme_template {
// Fails with "template markdown does not contain fenced code blocks" when no line is a fence.
Result<std::vector<ThemeTemplateBlock>> extract_css_blocks_from_markdown(std::string_view markdown);
}  // namespace theme_template

namespace css {
std::string prefix_css_fragment(std::string_view css, std::string_view root_selector);
std::string render_template_block(const ThemeTemplateBlock& block, const ThemeLocation& location,
                                  const ThemeRenderOptions& options);
}  // namespace css

namespace minify {
std::string minify_css(std::string_view css, bool collapse_whitespace, bool strip_comments);
void trim_trailing_whitespace(std::string& text);
}  // namespace minify

}  // namespace velmora::theme
