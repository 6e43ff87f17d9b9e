/*
 * Finds the workspace XML that belongs to a project, reads the active and visible attributes of
 * its Project tool window, and renders text with both set to false or put back as captured.
 * Resolution picks a workspace id and inspects the matching file, which yields one record per
 * layout with byte ranges into the text. Captured originals are later matched to fresh records by
 * layout tag. Each edit moves the offsets behind it, so the attribute steps parse the current text
 * again before they splice. The render functions return text and write no file.
 */
#include "lightweight_ide/workspace_windows.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "paths/paths.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using detail::refusal;
using detail::shown;
using xml_metadata::Node;

// Added to an entry's start offset, this gives the position just after the tag name, where a new
// first attribute can be placed.
constexpr std::size_t kWindowInfoNameLength = 12;  // "<window_info"

// An unverified outcome is a successful result that carries a reason and no workspaces, so a
// caller has to look at the kind as well as at the error.
WorkspaceResolution unverified(std::string reason) {
  WorkspaceResolution out;
  out.kind = WorkspaceResolution::Kind::unverified;
  out.reason = std::move(reason);
  return out;
}

// Relies on the default-constructed resolution being the one that means no override; changing the
// default kind would change what resolution reports here.
WorkspaceResolution no_override() { return WorkspaceResolution{}; }

// Ownership is decided by comparing raw bytes with this string, so the same value in single quotes
// or with blanks around the equals sign does not count as managed.
std::string managed_attribute(std::string_view name) { return fmt::format("{}=\"false\"", name); }

// In UTF-8 a continuation byte has the top bits 10, so masking with 0xC0 gives 0x80 for it. In the
// two bytes C3 A9, offset 1 is refused because A9 masks to 80. The end of the text counts as a
// boundary.
bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failed call of
// whatever cause reads as absent.
bool exists_now(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

VelmoraError drift() { return refusal("Lightweight IDE found drift in the exact Project tool-window workspace state"); }

// The pointer refers into the vector passed in and is valid only while that vector lives
// unchanged. Null means that no record has the tag.
const ObservedWorkspace* layout_of(const std::vector<ObservedWorkspace>& observed, std::string_view tag) {
  for (const auto& workspace : observed) {
    if (workspace.layout_tag == tag) return &workspace;
  }
  return nullptr;
}

// Every name other than "active" selects visible, so a caller that takes the name from outside has
// to check it first.
const std::optional<ObservedAttribute>& attribute_of(const ObservedWorkspace& workspace, std::string_view name) {
  return name == "active" ? workspace.active : workspace.visible;
}

// The project-local ProjectId, or the reason the workspace stays unverified.
struct LocalId {
  // At most one of the two is set. Both stay empty when the project has no workspace file or the
  // file has no ProjectId component.
  std::optional<std::string> id;
  std::optional<std::string> unverified_reason;
};

// A file that cannot be read or parsed is an error, while one that parses but gives no usable id
// comes back as a reason, which resolution turns into an unverified outcome.
Result<LocalId> project_local_id(const LightweightIdeContext& context) {
  const auto path = context.project_root / ".idea" / "workspace.xml";
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, path, kWorkspaceFileLimit, false,
                                                      "project-local workspace.xml"));
  LocalId out;
  if (!text) return out;
  auto document = xml_metadata::parse(*text);
  if (!document) {
    return std::unexpected(refusal(fmt::format("failed to parse Lightweight IDE project-local workspace `{}`: {}",
                                               shown(path), document.error().text())));
  }
  auto root = document->root_element();
  if (!root.has_local_name("project")) {
    out.unverified_reason = fmt::format("Project-local workspace `{}` has no <project> root", shown(path));
    return out;
  }
  std::vector<Node> ids;
  // Only direct children of the root are considered, so a ProjectId component nested deeper is not
  // counted, not even as a duplicate.
  for (auto child : root.children()) {
    if (child.is_element() && child.has_local_name("component") && child.attribute("name") == "ProjectId") {
      ids.push_back(child);
    }
  }
  if (ids.size() > 1) {
    out.unverified_reason =
        fmt::format("Project-local workspace `{}` contains duplicate ProjectId components", shown(path));
  } else if (ids.size() == 1) {
    auto id = ids.front().attribute("id");
    if (!id) {
      out.unverified_reason = fmt::format("Project-local workspace `{}` has a ProjectId without id", shown(path));
    } else if (!valid_workspace_id(*id)) {
      out.unverified_reason = fmt::format("Project-local workspace `{}` has an unsafe ProjectId", shown(path));
    } else {
      out.id = std::string(*id);
    }
  }
  return out;
}

}  // namespace

Result<WorkspaceResolution> resolve_project_workspaces(const LightweightIdeContext& context,
                                                       const RecentProjectResolution& recent) {
  auto local = TRY(project_local_id(context));
  // Checked before the recent-projects entry is looked at, so a doubtful local id stops resolution
  // even when that entry names a workspace by itself.
  if (local.unverified_reason) return unverified(*local.unverified_reason);
  std::string chosen;
  // With an exact recent entry its id wins, but a local id that is present must agree with it. The
  // local id alone is used when the entry has none, and with neither there is nothing to override.
  if (recent.exact) {
    if (recent.project_workspace_id) {
      if (local.id && *local.id != *recent.project_workspace_id) {
        return unverified(
            fmt::format("Studio recent-project workspace id `{}` conflicts with exact project-local ProjectId `{}`",
                        *recent.project_workspace_id, *local.id));
      }
      chosen = *recent.project_workspace_id;
    } else if (local.id) {
      chosen = *local.id;
    } else {
      return no_override();
    }
  } else if (recent.reason.find("multiple recent-project entries") != std::string::npos) {
    return unverified(recent.reason);
  } else if (local.id) {
    chosen = *local.id;
  } else if (exists_now(context.recent_projects_path) || exists_now(context.project_root / ".idea" / "workspace.xml")) {
    return unverified(recent.reason);
  } else {
    return no_override();
  }
  // The id becomes a file name below. A local id has passed this check already, but one from the
  // recent-projects entry is checked in this function only here.
  if (!valid_workspace_id(chosen))
    return std::unexpected(refusal("Lightweight IDE resolved an unsafe projectWorkspaceId"));
  const auto relative = fmt::format("workspace/{}.xml", chosen);
  const auto path = context.profile_config_dir / relative;
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, path, kWorkspaceFileLimit, false,
                                                      "project workspace XML"));
  // A missing file and a file without a Project entry in its layouts end the same way, so a
  // resolved outcome always holds at least one record.
  if (!text) return no_override();
  auto workspaces = TRY(inspect_project_workspace_xml(*text, relative, shown(path)));
  if (workspaces.empty()) return no_override();
  WorkspaceResolution out;
  out.kind = WorkspaceResolution::Kind::resolved;
  out.workspaces = std::move(workspaces);
  return out;
}

// An absent attribute is a success holding an empty optional; only a bad range is an error. The
// record keeps both the source bytes, such as active="true", and the parsed value, here true.
Result<std::optional<ObservedAttribute>> observed_attribute(std::string_view text, const Node& element,
                                                            std::string_view attribute_name) {
  for (const auto& attribute : element.attributes()) {
    if (attribute.local_name() != attribute_name) continue;
    const auto& range = attribute.range;
    // Checked before substr, which throws when the start lies past the end. These offsets are
    // later used for splicing, so one inside a multi-byte character would corrupt the text.
    if (range.start > range.end || range.end > text.size() || !on_boundary(text, range.start) ||
        !on_boundary(text, range.end)) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE workspace attribute `{}` has an inconsistent XML range", attribute_name)));
    }
    return std::optional<ObservedAttribute>(ObservedAttribute{
        range.start, range.end, std::string(text.substr(range.start, range.size())), std::string(attribute.value)});
  }
  return std::optional<ObservedAttribute>();
}

// Returns an empty list when there is no manager component or no layout has a Project entry.
// Structures that leave it unclear which entry is meant are errors, since later edits rely on one
// entry per layout tag.
Result<std::vector<ObservedWorkspace>> inspect_project_workspace_xml(std::string_view text,
                                                                     std::string_view workspace_relative_path,
                                                                     std::string_view display_path) {
  auto document = xml_metadata::parse(text);
  if (!document) {
    return std::unexpected(refusal(fmt::format("failed to parse Lightweight IDE project workspace `{}`: {}",
                                               display_path, document.error().text())));
  }
  auto root = document->root_element();
  if (!root.has_local_name("project")) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE project workspace `{}` must have a <project> root", display_path)));
  }
  constexpr std::string_view kManager = "ToolWindowManager";
  std::vector<Node> managers;
  // Searches the whole tree, not just the root's children, so that a misplaced or second manager
  // is found and refused instead of being overlooked.
  for (auto node : document->root().descendants()) {
    if (node.is_element() && node.has_local_name("component") && node.attribute("name") == kManager) {
      managers.push_back(node);
    }
  }
  if (managers.size() > 1) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE project workspace `{}` contains multiple `{}` components", display_path, kManager)));
  }
  std::vector<ObservedWorkspace> out;
  if (managers.empty()) return out;
  if (managers.front().parent() != root) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE project workspace `{}` nests `{}` unexpectedly", display_path, kManager)));
  }
  for (auto layout : managers.front().children()) {
    if (!layout.is_element() || !(layout.has_local_name("layoutV2") || layout.has_local_name("layout"))) continue;
    std::vector<Node> entries;
    for (auto child : layout.children()) {
      if (child.is_element() && child.has_local_name("window_info") && child.attribute("id") == "Project") {
        entries.push_back(child);
      }
    }
    if (entries.empty()) continue;
    const std::string tag(layout.local_name());
    // Two Project entries in one layout are ambiguous, and so are two layout elements of the same
    // name that both have one, because the tag is the key by which stored originals find their
    // entry. A layout and a layoutV2 may each have one.
    if (entries.size() > 1 || layout_of(out, tag)) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE project workspace `{}` contains ambiguous Project tool-window entries in `{}`",
                      display_path, tag)));
    }
    ObservedWorkspace workspace;
    workspace.active = TRY(observed_attribute(text, entries.front(), "active"));
    workspace.visible = TRY(observed_attribute(text, entries.front(), "visible"));
    // Each record carries the full text, so the render functions can start from the first record
    // whichever layouts are present.
    workspace.xml = std::string(text);
    workspace.workspace_relative_path = std::string(workspace_relative_path);
    workspace.layout_tag = tag;
    workspace.entry_start = entries.front().range().start;
    workspace.entry_end = entries.front().range().end;
    out.push_back(std::move(workspace));
  }
  return out;
}

// Accepts exactly two normal components, the first being "workspace", and rebuilds the path from
// them. So workspace/abc.xml is accepted, while a path with a further directory level is refused.
Result<fs::path> workspace_path_from_relative(const fs::path& profile_config_dir,
                                              std::string_view workspace_relative_path) {
  auto parts = paths::components(workspace_relative_path);
  if (workspace_relative_path.size() > 4096 || parts.size() != 2 || parts[0].kind != paths::ComponentKind::normal ||
      parts[0].bytes != "workspace" || parts[1].kind != paths::ComponentKind::normal) {
    return std::unexpected(refusal("Lightweight IDE stored workspace path is unsafe"));
  }
  return profile_config_dir / "workspace" / std::string(parts[1].bytes);
}

Result<std::vector<ObservedWorkspace>> read_stored_project_workspaces(
    const LightweightIdeContext& context, const std::vector<StoredWorkspaceOriginal>& windows) {
  if (windows.empty()) return std::unexpected(refusal("Lightweight IDE stored workspace ownership is empty"));
  // Entries for several layouts of one file collapse to a single name in the set. More than one
  // name left means the entries cannot be restored through one text.
  std::set<std::string> files;
  for (const auto& window : windows) files.insert(window.workspace_relative_path);
  if (files.size() != 1)
    return std::unexpected(refusal("Lightweight IDE stored workspace ownership spans multiple files"));
  const auto& relative = *files.begin();
  auto path = TRY(workspace_path_from_relative(context.profile_config_dir, relative));
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, path, kWorkspaceFileLimit, false,
                                                      "owned project workspace XML"));
  // Here a missing file is an error, unlike in resolution: stored originals say the file was being
  // managed, so its absence must not pass for having nothing to restore.
  if (!text)
    return std::unexpected(refusal(fmt::format("Lightweight IDE owned workspace `{}` disappeared", shown(path))));
  return inspect_project_workspace_xml(*text, relative, shown(path));
}

// True when each stored attribute is now absent, byte-equal to its original, or in the managed
// form. Another value means something else changed it, and the render functions then refuse to
// overwrite it. An empty stored list passes even if nothing was observed.
bool workspace_windows_are_restorable(const std::vector<ObservedWorkspace>& observed,
                                      const std::vector<StoredWorkspaceOriginal>& windows) {
  if (windows.empty()) return true;
  if (observed.empty()) return false;
  for (const auto& window : windows) {
    const auto* workspace = layout_of(observed, window.layout_tag);
    if (!workspace) return false;
    for (const auto& [name, original] : {std::pair{std::string_view("active"), &window.active},
                                         std::pair{std::string_view("visible"), &window.visible}}) {
      const auto& current = attribute_of(*workspace, name);
      // When the original was absent, its empty optional compares unequal to every string, so a
      // present attribute then passes only in the managed form.
      if (current && current->raw_xml != original->original_xml && current->raw_xml != managed_attribute(name)) {
        return false;
      }
    }
  }
  return true;
}

// Absence counts as managed, so an entry that lacks the attribute is not by itself a reason to
// rewrite the file.
bool stored_attribute_is_managed(const std::optional<ObservedAttribute>& observed, std::string_view attribute_name) {
  return !observed || observed->raw_xml == managed_attribute(attribute_name);
}

// Parses the text it is given, so its offsets are right even after an earlier edit. The path and
// display name passed to the inspection are placeholders and open no file.
Result<std::string> upsert_workspace_attribute(std::string_view text, std::string_view layout_tag,
                                               std::string_view attribute_name) {
  auto observed = TRY(inspect_project_workspace_xml(text, "workspace/<managed>.xml", "<managed project workspace>"));
  const auto* workspace = layout_of(observed, layout_tag);
  if (!workspace) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE managed workspace lost its `{}` Project entry", layout_tag)));
  }
  if (attribute_name != "active" && attribute_name != "visible") {
    return std::unexpected(refusal("Lightweight IDE requested an unsupported workspace attribute"));
  }
  const auto& current = attribute_of(*workspace, attribute_name);
  if (current) return replace_range(text, current->start, current->end, managed_attribute(attribute_name));
  // The new attribute goes right after the tag name: an entry starting at 20 gets it at offset 32.
  // Calls for active and then visible, both missing, leave visible in front of active.
  return insert_at(text, workspace->entry_start + kWindowInfoNameLength, " " + managed_attribute(attribute_name));
}

// An empty optional means there is nothing to write: either no windows are stored or all of them
// are already hidden. Drift is an error, so a foreign value is not replaced.
Result<std::optional<std::string>> render_enabled_workspaces(const std::vector<ObservedWorkspace>& observed,
                                                             const std::vector<StoredWorkspaceOriginal>& windows) {
  if (!workspace_windows_are_restorable(observed, windows)) return std::unexpected(drift());
  if (windows.empty()) return std::optional<std::string>();
  bool hidden = true;
  for (const auto& window : windows) {
    const auto* workspace = layout_of(observed, window.layout_tag);
    // The pointer needs no null check, because the restorable check above has already found a
    // record for each stored layout tag.
    hidden = hidden && stored_attribute_is_managed(workspace->active, "active") &&
             stored_attribute_is_managed(workspace->visible, "visible");
  }
  if (hidden) return std::optional<std::string>();
  std::string text = observed.front().xml;
  // The text is handed from one call to the next, since each insertion or replacement can shift
  // the offsets held in the observed records.
  for (const auto& window : windows) {
    text = TRY(upsert_workspace_attribute(text, window.layout_tag, "active"));
    text = TRY(upsert_workspace_attribute(text, window.layout_tag, "visible"));
  }
  return std::optional<std::string>(
      TRY(validate_rendered_candidate(std::move(text), kWorkspaceFileLimit, "project workspace candidate")));
}

// Takes one preceding space along, which mirrors the space that upsert adds before a new
// attribute, so adding and then removing gives back the same bytes. A tab or newline in front is
// left in place.
std::string remove_workspace_attribute(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && text[start - 1] == ' ') --start;
  return replace_range(text, start, end, "");
}

Result<std::string> insert_workspace_attribute(std::string_view text, std::size_t entry_start, std::size_t entry_end,
                                               std::string_view attribute_name, std::string_view original_xml) {
  auto document = xml_metadata::parse(text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE project workspace while restoring `{}`: {}",
                            attribute_name, document.error().text())));
  }
  for (auto node : document->root().descendants()) {
    // The entry is identified by its exact source range, so both offsets must come from an
    // inspection of this same text.
    if (!node.is_element() || !node.has_local_name("window_info") ||
        node.range() != xml_metadata::SourceRange{entry_start, entry_end}) {
      continue;
    }
    const auto attributes = node.attributes();
    for (const auto& attribute : attributes) {
      // Keeps attributes in byte order of their names by inserting before the first one that sorts
      // later. With id and weight present, active goes before id and visible goes between the two.
      // If none sorts later, the attribute is added after the last.
      if (std::string_view(attribute.name) > attribute_name) {
        return insert_at(text, attribute.range.start, fmt::format("{} ", original_xml));
      }
    }
    const auto at = attributes.empty() ? entry_start + kWindowInfoNameLength : attributes.back().range.end;
    return insert_at(text, at, fmt::format(" {}", original_xml));
  }
  return std::unexpected(refusal(fmt::format(
      "Lightweight IDE could not locate the owned Project tool-window while restoring `{}`", attribute_name)));
}

Result<std::string> restore_workspace_attribute(std::string_view text, std::string_view layout_tag,
                                                std::string_view attribute_name,
                                                const StoredAttributeOriginal& original) {
  auto observed =
      TRY(inspect_project_workspace_xml(text, "workspace/<restoring>.xml", "<restoring project workspace>"));
  const auto* workspace = layout_of(observed, layout_tag);
  if (!workspace) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE owned workspace lost its `{}` Project entry", layout_tag)));
  }
  // From here the current state decides: absent leads to nothing or an insertion, original bytes
  // to no change, the managed form to removal or replacement, and the rest to a drift error.
  const auto& current = attribute_of(*workspace, attribute_name == "active" ? "active" : "visible");
  if (!current) {
    if (!original.original_xml) return std::string(text);
    return insert_workspace_attribute(text, workspace->entry_start, workspace->entry_end, attribute_name,
                                      *original.original_xml);
  }
  // Tested before the managed form, so an attribute whose original was already active="false" is
  // left alone, and restoring an already restored text changes nothing.
  if (current->raw_xml == original.original_xml) return std::string(text);
  if (current->raw_xml != managed_attribute(attribute_name)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE found drift in Project tool-window attribute `{}`", attribute_name)));
  }
  if (!original.original_xml) return remove_workspace_attribute(text, current->start, current->end);
  return replace_range(text, current->start, current->end, *original.original_xml);
}

Result<std::string> render_restored_workspaces(const std::vector<ObservedWorkspace>& observed,
                                               const std::vector<StoredWorkspaceOriginal>& windows) {
  if (!workspace_windows_are_restorable(observed, windows)) return std::unexpected(drift());
  // The restorable check accepts an empty stored list, so emptiness is refused separately here;
  // the calls to front below need both lists to have an element.
  if (observed.empty() || windows.empty())
    return std::unexpected(refusal("Lightweight IDE has empty owned workspace state"));
  std::string text = observed.front().xml;
  for (const auto& window : windows) {
    text = TRY(restore_workspace_attribute(text, window.layout_tag, "active", window.active));
    text = TRY(restore_workspace_attribute(text, window.layout_tag, "visible", window.visible));
  }
  // The finished text is inspected afresh and compared with the stored originals, so a wrong
  // splice ends in an error instead of being returned as a restored file.
  auto restored =
      TRY(inspect_project_workspace_xml(text, windows.front().workspace_relative_path, "<restored project workspace>"));
  for (const auto& window : windows) {
    const auto* workspace = layout_of(restored, window.layout_tag);
    bool exact = workspace != nullptr;
    for (const auto& [name, original] : {std::pair{std::string_view("active"), &window.active},
                                         std::pair{std::string_view("visible"), &window.visible}}) {
      if (!exact) break;
      const auto& current = attribute_of(*workspace, name);
      // A present attribute must match the original byte for byte, and an absent one is right only
      // if none was captured. This is stricter than the restorable check, which also lets the
      // managed form through.
      exact = current ? current->raw_xml == original->original_xml : !original->original_xml;
    }
    if (!exact) {
      return std::unexpected(
          refusal("Lightweight IDE could not render the captured Project tool-window attributes exactly"));
    }
  }
  return validate_rendered_candidate(std::move(text), kWorkspaceFileLimit, "restored project workspace candidate");
}

// Keeps the raw bytes so that quoting and spacing can be restored exactly, and the parsed value so
// that the two can be checked against each other later. Offsets are left out, as they fit only the
// text they were read from.
StoredWorkspaceOriginal capture_workspace_original(const ObservedWorkspace& observed) {
  const auto capture = [](const std::optional<ObservedAttribute>& attribute) {
    StoredAttributeOriginal out;
    out.existed = attribute.has_value();
    if (attribute) {
      out.value = attribute->value;
      out.original_xml = attribute->raw_xml;
    }
    return out;
  };
  return {observed.workspace_relative_path, observed.layout_tag, capture(observed.active), capture(observed.visible)};
}

// Stored bytes are spliced into the workspace XML on restore, so they must prove to be exactly one
// attribute of the expected name and value. An attribute recorded as absent may carry neither
// value nor bytes.
Status validate_stored_attribute(std::string_view attribute_name, const StoredAttributeOriginal& original) {
  const auto invalid = [] { return std::unexpected(refusal("invalid stored workspace attribute")); };
  if (!original.existed) {
    if (original.value || original.original_xml) return invalid();
    return {};
  }
  if (!original.value || !original.original_xml || original.value->empty()) return invalid();
  constexpr std::string_view kOpen = "<window_info ";
  const auto fragment = fmt::format("{}{}/>", kOpen, *original.original_xml);
  auto document = xml_metadata::parse(fragment);
  if (!document) return invalid();
  auto root = document->root_element();
  const auto attributes = root.attributes();
  // The ranges rule out extra text around the attribute. The opening is 13 bytes long, so
  // active="true", also 13 bytes, must span 13 to 26. A leading blank would shift the start, and a
  // second attribute would break the count.
  if (root.tag_name() != "window_info" || root.range() != xml_metadata::SourceRange{0, fragment.size()} ||
      root.first_child() || attributes.size() != 1 || attributes[0].name != attribute_name ||
      attributes[0].value != *original.value ||
      attributes[0].range != xml_metadata::SourceRange{kOpen.size(), kOpen.size() + original.original_xml->size()}) {
    return invalid();
  }
  return {};
}

}  // namespace velmora::lightweight_ide
