/*
 * Splits a path into typed components and answers the other questions from that list, so the
 * separator and dot rules live in components() alone. Queries such as parent() and resolve_dots()
 * edit the list and hand it to render(). Components are views into the caller's string, which must
 * outlive them; render() returns an owned string.
 */
#include "paths/paths.hpp"

#include <algorithm>

namespace velmora::paths {

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::root, path.substr(0, 1)});
    i = 1;
  }
  // True for a relative path only: "./a" keeps its dot, while "/./a" and "a/./b" lose theirs.
  bool first = out.empty();
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part.empty()) {
      // Repeated or trailing separator.
    } else if (part == ".") {
      // Only a relative path's leading "." survives.
      if (first) out.push_back({ComponentKind::current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::parent, part});
    } else {
      out.push_back({ComponentKind::normal, part});
    }
    first = false;
    // For the last part end is path.size(), so this steps past the end and stops the loop.
    i = end + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) noexcept { return !path.empty() && path[0] == '/'; }

bool is_normalized_absolute(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts[0].kind != ComponentKind::root) return false;
  return std::all_of(parts.begin() + 1, parts.end(),
                     [](const Component& c) { return c.kind == ComponentKind::normal; });
}

std::string render(const std::vector<Component>& parts) {
  std::string out;
  for (const auto& c : parts) {
    if (c.kind == ComponentKind::root) {
      out += '/';
      continue;
    }
    // The root already ends in a separator, so root plus "a" gives "/a" and not "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.bytes;
  }
  return out;
}

std::string resolve_dots(std::string_view path) {
  std::vector<Component> kept;
  for (const auto& c : components(path)) {
    switch (c.kind) {
      case ComponentKind::root:
      case ComponentKind::normal:
        kept.push_back(c);
        break;
      case ComponentKind::current:
        break;
      case ComponentKind::parent:
        // With "/a/../../b" the first ".." removes "a", the second finds the root and changes
        // nothing, and the result is "/b".
        if (!kept.empty() && kept.back().kind == ComponentKind::normal) kept.pop_back();
        break;
    }
  }
  return render(kept);
}

std::optional<std::string> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind == ComponentKind::root) return std::nullopt;
  parts.pop_back();
  return render(parts);
}

std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().kind != ComponentKind::normal) return std::nullopt;
  return parts.back().bytes;
}

std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base) {
  auto parts = components(path);
  const auto prefix = components(base);
  // Keeps parts[i] in range below; equal paths pass and leave an empty list.
  if (prefix.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i].kind != prefix[i].kind || parts[i].bytes != prefix[i].bytes) return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return parts;
}

}  // namespace velmora::paths
