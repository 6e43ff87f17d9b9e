// The profile's recent-project metadata: the workspace id and IDE build Studio recorded for one
// exact project.

#include <fmt/format.h>

#include <set>
#include <vector>

#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/refusal.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using detail::refusal;
using detail::shown;

// The soft outcome: a result with a reason instead of an error. The lookup below uses it when the
// metadata is missing or does not single out one entry; contradictory or malformed content becomes
// a refusal instead.
RecentProjectResolution unavailable(std::string reason) {
  RecentProjectResolution out;
  out.reason = std::move(reason);
  return out;
}

// An element without a name attribute does not match, since an empty optional differs from every
// string.
bool has_name(const xml_metadata::Node& node, std::string_view local, std::string_view name) {
  return node.is_element() && node.has_local_name(local) && node.attribute("name") == name;
}

std::vector<xml_metadata::Node> direct_children(const xml_metadata::Node& node, std::string_view local) {
  std::vector<xml_metadata::Node> out;
  for (auto child : node.children()) {
    if (child.is_element() && child.has_local_name(local)) out.push_back(child);
  }
  return out;
}

bool is_ascii_digits(std::string_view part) {
  // Makes an empty segment fail, which is how validate_launch_verified_ide_build rejects a doubled
  // or trailing dot.
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Accepts exactly one plain name of at most 255 bytes. "a/b" has two normal components and ".."
// has one that is not normal, so both fail.
bool valid_workspace_id(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  auto parts = paths::components(text);
  // A trailing "." segment reads as nothing more.
  if (parts.size() == 2 && parts[1].kind == paths::ComponentKind::current) parts.pop_back();
  return parts.size() == 1 && parts[0].kind == paths::ComponentKind::normal;
}

// Returns the build without its "IC-" prefix: "IC-241.100.5" gives "241.100.5". The malformed
// refusal leaves the text out; the other one quotes it, and is reached only after control
// characters have been ruled out.
Result<std::string> validate_launch_verified_ide_build(std::string_view text) {
  auto refused = [&] {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE launch build evidence `{}` is not an exact IntelliJ build number", text)));
  };
  const auto malformed = [] { return std::unexpected(refusal("Lightweight IDE launch build evidence is malformed")); };
  if (text.empty() || text.size() > 96 || text::trim(text) != text) return malformed();
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return malformed();
  }
  std::string_view build = text;
  if (build.starts_with("IC-")) build.remove_prefix(3);
  std::size_t parts = 0;
  std::size_t begin = 0;
  // Each pass checks one segment between dots. After a trailing dot `begin` equals the size, where
  // substr still yields an empty view, and that segment is refused.
  while (true) {
    auto dot = build.find('.', begin);
    if (!is_ascii_digits(build.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin))) {
      return refused();
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  // "241.100" has two segments and is refused; there is no upper limit on segments besides the
  // length check above.
  if (parts < 3) return refused();
  return std::string(build);
}

// An empty result means the key names no usable absolute path, and the caller skips that entry; an
// error comes only from normalizing. With home "/home/u", "$USER_HOME$/app" expands to
// "/home/u/app". A key starting with another macro is not absolute and gives the empty result.
Result<std::optional<fs::path>> expand_recent_project_key(std::string_view key,
                                                          const std::optional<std::string>& home) {
  constexpr std::string_view kHome = "$USER_HOME$";
  std::string expanded;
  if (key == kHome) {
    if (!home) return std::optional<fs::path>();
    expanded = *home;
  } else if (key.starts_with("$USER_HOME$/")) {
    if (!home) return std::optional<fs::path>();
    // The extra one skips the slash after the macro, which is added back explicitly.
    expanded = *home + "/" + std::string(key.substr(kHome.size() + 1));
  } else {
    if (key.empty() || !paths::is_absolute(key)) return std::optional<fs::path>();
    expanded = std::string(key);
  }
  return std::optional<fs::path>(TRY(normalize_path(fs::path(expanded))));
}

// Values are gathered in a set, so an option repeated with the same value counts once and only
// differing values conflict. No such option gives an empty optional, while one lacking its value
// attribute is an error.
Result<std::optional<std::string>> unique_direct_option_value(const xml_metadata::Node& element,
                                                              std::string_view option_name) {
  std::set<std::string> values;
  for (auto child : element.children()) {
    if (!has_name(child, "option", option_name)) continue;
    auto value = child.attribute("value");
    if (!value) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE recent-project option `{}` has no value", option_name)));
    }
    values.emplace(*value);
  }
  if (values.empty()) return std::optional<std::string>();
  if (values.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE recent-project entry contains conflicting `{}` values", option_name)));
  }
  return std::optional<std::string>(*values.begin());
}

// Narrows the document step by step: the manager component, its additionalInfo map, the one entry
// whose key is this project, then that entry's meta node. Each step demands a single candidate, so
// nothing is chosen by position.
Result<RecentProjectResolution> resolve_recent_project_metadata(const LightweightIdeContext& context) {
  const auto& path = context.recent_projects_path;
  // From here on the name is this string, hiding the imported function of the same name.
  const auto shown = paths::display(path);
  auto text =
      TRY(read_optional_bounded_confined_file(context.project_root, path, 2'097'152, false, "recentProjects.xml"));
  if (!text) {
    return unavailable(fmt::format("Studio has no `{}` for exact project/workspace resolution", shown));
  }
  auto document = xml_metadata::parse(*text);
  if (!document) {
    return std::unexpected(refusal(fmt::format("failed to parse Lightweight IDE recent-project metadata `{}`: {}",
                                               shown, document.error().text())));
  }
  auto root = document->root_element();
  if (!root.has_local_name("application")) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE recent-project metadata `{}` must have an <application> root", shown)));
  }
  constexpr std::string_view kManager = "RecentProjectsManager";
  std::vector<xml_metadata::Node> managers;
  // Searches the whole tree, not just the root's children, so that a misplaced or second component
  // is found and refused instead of being taken for an absent one.
  for (auto node : document->root().descendants()) {
    if (has_name(node, "component", kManager)) managers.push_back(node);
  }
  if (managers.size() > 1) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE recent-project metadata `{}` contains multiple `{}` components", shown, kManager)));
  }
  if (managers.empty())
    return unavailable(fmt::format("Studio recent-project metadata has no `{}` component", kManager));
  auto manager = managers.front();
  if (manager.parent() != root) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE recent-project metadata `{}` nests `{}` unexpectedly", shown, kManager)));
  }
  std::vector<xml_metadata::Node> infos;
  for (auto child : manager.children()) {
    if (has_name(child, "option", "additionalInfo")) infos.push_back(child);
  }
  if (infos.size() != 1)
    return unavailable("Studio recent-project metadata has no unique direct additionalInfo option");
  auto maps = direct_children(infos.front(), "map");
  if (maps.size() != 1) return unavailable("Studio recent-project metadata has no unique direct additionalInfo map");

  const auto home = local_home_dir();
  std::vector<xml_metadata::Node> matches;
  for (auto entry : direct_children(maps.front(), "entry")) {
    auto key = entry.attribute("key");
    if (!key) continue;
    // A key that fails to normalize ends the whole lookup with an error, unlike a key that expands
    // to nothing, which is skipped.
    auto expanded = TRY(expand_recent_project_key(*key, home));
    if (!expanded) continue;
    auto canonical = TRY(canonicalize_existing_prefix(*expanded));
    // The comparison uses the canonicalized key, not its raw text. With home "/home/u", the keys
    // "$USER_HOME$/app" and "/home/u/app" can therefore both match, and the lookup then reports
    // several entries.
    if (same_path(canonical, context.project_root)) matches.push_back(entry);
  }
  const auto root_shown = paths::display(context.project_root);
  if (matches.empty()) {
    return unavailable(fmt::format("Studio recent-project metadata has no exact canonical entry for `{}`", root_shown));
  }
  if (matches.size() > 1) {
    return unavailable(
        fmt::format("Studio has multiple recent-project entries for exact project `{}`; its workspace was not guessed",
                    root_shown));
  }
  auto values = direct_children(matches.front(), "value");
  if (values.size() != 1) {
    return unavailable(
        fmt::format("The exact recent-project entry for `{}` has no unique direct value node", root_shown));
  }
  auto metas = direct_children(values.front(), "RecentProjectMetaInfo");
  if (metas.size() != 1) {
    return unavailable(fmt::format(
        "The exact recent-project entry for `{}` has no unique direct RecentProjectMetaInfo node", root_shown));
  }
  auto meta = metas.front();
  // The id may stand in an attribute, in a nested option or in both. The set lets equal copies
  // pass as one, while "a" in one place and "b" in the other gives two and is refused.
  std::set<std::string> ids;
  if (auto attribute = meta.attribute("projectWorkspaceId")) ids.emplace(*attribute);
  if (auto option = TRY(unique_direct_option_value(meta, "projectWorkspaceId"))) ids.insert(*option);
  if (ids.size() > 1) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE exact recent-project entry for `{}` contains conflicting projectWorkspaceId values",
        root_shown)));
  }
  RecentProjectResolution out;
  // Says that one entry was found for the project, not that it carried an id or a build; both may
  // still be unset.
  out.exact = true;
  if (!ids.empty()) {
    // Checked before the id leaves this function, so a returned id is a single path component.
    if (!valid_workspace_id(*ids.begin())) {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE exact recent-project entry for `{}` contains an unsafe projectWorkspaceId", root_shown)));
    }
    out.project_workspace_id = *ids.begin();
  }
  if (auto build = TRY(unique_direct_option_value(meta, "build"))) {
    // A build that fails validation is dropped and the result stays exact, whereas an invalid
    // workspace id is refused. Conflicting build options still end in an error, through the TRY
    // above.
    if (auto accepted = validate_launch_verified_ide_build(*build)) out.build = std::move(*accepted);
  }
  return out;
}

}  // namespace velmora::lightweight_ide
