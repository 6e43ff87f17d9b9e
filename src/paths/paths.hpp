#pragma once
// Lexical path components, read the way the engine's path rules need them: repeated
// separators collapse, a trailing separator is ignored, an interior "." is dropped (a
// leading "." of a relative path is kept), ".." stays a component of its own, and the
// file-system root has no parent. Nothing here touches the file system; paths are bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::paths {

enum class ComponentKind { root, current, parent, normal };

struct Component {
  ComponentKind kind = ComponentKind::normal;
  std::string_view bytes;  // the component's bytes ("/" for the root); points into the input
  bool operator==(const Component&) const = default;
};

// The components of a path, in order. "" has none; "/" is {root}.
std::vector<Component> components(std::string_view path);

// True when the path starts at the file-system root.
bool is_absolute(std::string_view path) noexcept;

// An absolute path made of the root and ordinary names only ("/a//b/./c/" qualifies;
// "/a/../b" and relative paths do not).
bool is_normalized_absolute(std::string_view path);

// The path without its last component, rendered with single separators: "/a/b/" -> "/a",
// "/a" -> "/", "a" -> "". Nothing for the root itself and for "".
std::optional<std::string> parent(std::string_view path);

// The last component when it is an ordinary name ("/a/b/" -> "b"); nothing for the root,
// "", "." or "..".
std::optional<std::string_view> file_name(std::string_view path);

// The components of `path` after those of `base`, when the components of `base` are a
// prefix of those of `path` ("/rootx/f" does not lie under "/root"); nothing otherwise.
std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base);

// Components rendered back into a path with single separators.
std::string render(const std::vector<Component>& parts);

// The path with "." dropped and each ".." taking away the name before it (never above the root;
// a relative path's leading ".." goes too), rendered with single separators. Lexical only: a
// link on the way is not followed.
std::string resolve_dots(std::string_view path);

}  // namespace velmora::paths
