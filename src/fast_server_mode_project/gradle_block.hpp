#pragma once
// build.gradle as the recipe sees it without running Gradle: a small lexer (tokens, brace depth
// and the recipe's marker comments), the managed block that keeps the IDEA module from indexing
// rating-resource directories (recognised exactly or not at all), its rendering, appending and
// replacement, and the rating-directory names and paths the block may hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kBuildGradlePath = "modules/configuration/build.gradle";
inline constexpr std::size_t kMaxRatingDirectories = 256;

struct GradleToken {
  enum class Kind { identifier, quoted, punct };
  Kind kind = Kind::punct;
  std::string text;
  bool operator==(const GradleToken&) const = default;
};

struct GradleInspection {
  std::vector<GradleToken> tokens;
  std::vector<std::size_t> token_depths;
  std::vector<std::size_t> begin_marker_offsets;
  std::vector<std::size_t> end_marker_offsets;
  std::vector<std::size_t> begin_marker_depths;
  std::vector<std::size_t> end_marker_depths;
  std::vector<bool> begin_marker_is_v4;
  std::vector<bool> end_marker_is_v4;
};

struct ManagedGradleBlock {
  std::vector<std::string> directories;
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_v4 = true;
  bool operator==(const ManagedGradleBlock&) const = default;
};

// The text must be UTF-8; an error is a plain text (the component turns it into a warning).
[[nodiscard]] std::variant<GradleInspection, std::string> lex_gradle_for_fast_server_mode(std::string_view text);
std::optional<ManagedGradleBlock> exact_managed_build_gradle_block_info(std::string_view text,
                                                                        const GradleInspection& inspection);
std::optional<std::vector<std::string>> managed_build_gradle_block_directories(std::string_view range, bool is_v4);
std::vector<std::string> configured_rating_directories(const GradleInspection& inspection,
                                                       const std::optional<std::vector<std::string>>& exact);
[[nodiscard]] Result<std::string> render_managed_build_gradle_block(const std::vector<std::string>& directories);
// The fixed legacy block, which is recognised and stripped but never written anew.
const std::string& legacy_build_gradle_block();
// After one blank line, in the file's line-end convention.
std::string append_rendered_build_gradle_block(std::string_view file, std::string_view block);
[[nodiscard]] Result<std::string> append_managed_build_gradle_block(std::string_view file,
                                                                    const std::vector<std::string>& directories);
[[nodiscard]] Result<std::string> replace_managed_build_gradle_block(std::string_view file, std::size_t start,
                                                                     std::size_t end,
                                                                     const std::vector<std::string>& directories);

// Whether any of the four marker texts occurs anywhere in the bytes, even inside a string.
bool contains_managed_marker_text(std::string_view bytes);

// "RateBooks", "ZE7RateBooks", "rate_books", "ratebooks2"... but not "myratebook" or "ratebooksx".
bool rating_directory_basename(std::string_view name);
// Below "config/content/" or "config/import/", plain names, no quote, "$" or backslash, at most
// 1024 bytes, ending in a rating name.
bool valid_rating_directory_relative_path(std::string_view path);

}  // namespace velmora::fast_server_mode_project
