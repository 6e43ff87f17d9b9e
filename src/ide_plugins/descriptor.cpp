/*
 * Converts plug-in descriptor XML into a catalog candidate. The main descriptor and then each part
 * are checked for UTF-8, parsed and visited into one shared ParseState, from which the candidate
 * is built once the id has been validated. Single-valued fields keep the first value found, while
 * dependencies and provided modules accumulate over the documents. Listing the include entries is
 * a separate step that only computes names and opens nothing.
 */
#include "ide_plugins/descriptor.hpp"

#include <set>

#include <fmt/format.h>

#include "ide_plugins/plugin_id.hpp"
#include "text/text.hpp"

namespace velmora::ide_plugins {
namespace {

constexpr std::size_t kMaxDescriptionChars = 1600;

// A missing attribute and an unrecognised value such as "on" both count as false.
bool truth_attribute(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto folded = text::ascii_lower(text::trim(*value));
  return folded == "true" || folded == "yes" || folded == "1";
}

// The encoding is checked before the parser sees the bytes; the caller supplies the message so
// that descriptors and includes report differently.
Result<xml_metadata::Document> parse_document(std::string_view bytes, std::string_view utf8_message) {
  if (!text::is_valid_utf8(bytes)) return VelmoraError::message(std::string(utf8_message));
  auto document = xml_metadata::parse(bytes);
  if (!document) return document.error().to_velmora_error();
  return std::move(*document);
}

void insert_trimmed(std::set<std::string>& into, std::optional<std::string_view> value) {
  if (!value) return;
  const auto trimmed = text::trim(*value);
  if (!trimmed.empty()) into.emplace(trimmed);
}

// Lives across the main descriptor and its parts, so the order of visit calls decides which
// document supplies a field.
struct ParseState {
  std::optional<std::string> id, name, version, vendor, description;
  bool implementation_detail = false;
  std::set<std::string> required;
  std::set<std::string> provided;

  void visit(const xml_metadata::Node& root) {
    const auto fill = [&](std::optional<std::string>& field, std::string_view element) {
      // An element that is present but blank yields nothing here, so a later document can still
      // supply the field.
      if (!field) field = direct_child_text(root, element);
    };
    fill(name, "name");
    fill(id, "id");
    fill(version, "version");
    fill(vendor, "vendor");
    fill(description, "description");
    // Sticky: one document setting the flag is enough, and a later one without it does not clear
    // it.
    if (truth_attribute(root.attribute("implementation-detail"))) implementation_detail = true;

    for (const auto child : root.children()) {
      if (!child.is_element()) continue;
      if (child.has_local_name("depends")) {
        // Optional dependencies are left out because the required set is what later blocks
        // disabling a plug-in.
        if (is_optional_dependency(child)) continue;
        if (auto value = element_text(child)) required.insert(std::move(*value));
      } else if (child.has_local_name("dependencies")) {
        for (const auto node : child.descendants()) {
          if (node == child || !node.is_element()) continue;
          const bool plugin = node.has_local_name("plugin");
          if (!plugin && !node.has_local_name("module")) continue;
          if (is_optional_dependency(node)) continue;
          // Plug-in entries carry their name in "id", module entries in "name". A missing or blank
          // attribute falls back to the element's text. Both kinds share one set, so a module name
          // stays unresolved until assemble_catalog maps it to its provider.
          const auto attribute = node.attribute(plugin ? "id" : "name");
          const auto trimmed = attribute ? text::trim(*attribute) : std::string_view{};
          if (!trimmed.empty()) {
            required.emplace(trimmed);
          } else if (auto value = element_text(node)) {
            required.insert(std::move(*value));
          }
        }
      } else if (child.has_local_name("module")) {
        insert_trimmed(provided, child.attribute("value"));
      } else if (child.has_local_name("content")) {
        // Modules nested at any depth inside the content element count, and they are named by
        // "name" rather than the "value" used by a direct module child.
        for (const auto node : child.descendants()) {
          if (node != child && node.is_element() && node.has_local_name("module")) {
            insert_trimmed(provided, node.attribute("name"));
          }
        }
      }
    }
  }
};

Status visit_document(ParseState& state, std::string_view bytes) {
  const auto document = TRY(parse_document(bytes, "plugin descriptor is not valid UTF-8"));
  const auto root = document.root_element();
  // This applies to included parts as well, so a part with another root fails the whole candidate.
  if (root.local_name() != "idea-plugin") {
    return VelmoraError::message("plugin descriptor root is not <idea-plugin>");
  }
  state.visit(root);
  return ok();
}

// A relative archive path: no ".." anywhere, no leading ".", interior "." and empty parts ignored.
bool is_safe_archive_path(std::string_view value) {
  // The explicit length 4 is needed because the literal starts with a NUL; without it the set of
  // forbidden characters would be empty.
  if (value.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos) return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    const auto part = value.substr(start, end - start);
    // Empty parts leave `first` set, so "a/./b" passes while "./a" and "/./a" are refused.
    if (!part.empty()) {
      if (part == "..") return false;
      if (part == "." && first) return false;
      first = false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

// Text pieces from nested elements are joined without a separator, and only the ends of the whole
// are trimmed.
std::optional<std::string> element_text(const xml_metadata::Node& element) {
  std::string collected;
  for (const auto node : element.descendants()) {
    if (node.is_text()) collected.append(node.text().value_or(""));
  }
  const auto trimmed = text::trim(collected);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> direct_child_text(const xml_metadata::Node& element, std::string_view local_name) {
  const auto child = element.first_child_element(local_name);
  if (!child) return std::nullopt;
  return element_text(*child);
}

bool is_optional_dependency(const xml_metadata::Node& element) {
  return truth_attribute(element.attribute("optional"));
}

// Tags are removed before entities are decoded, so an escaped angle bracket survives as text
// instead of being taken for markup. Whitespace is tidied next and the length cut comes last, so
// the limit counts the characters that are actually kept.
std::string sanitize_description(std::string_view html) {
  // Tags out; only line breaks, paragraph ends and list-item ends leave a line feed.
  std::string stripped;
  std::string tag;
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
      tag.clear();
    } else if (in_tag && c == '>') {
      in_tag = false;
      const auto folded = text::ascii_lower(text::trim(tag));
      // Prefix tests, so "br", "br/" and "br /" all give a line feed, whatever their case.
      if ((folded.size() >= 2 && (folded.starts_with("br") || folded.starts_with("/p"))) ||
          (folded.size() >= 3 && folded.starts_with("/li"))) {
        stripped.push_back('\n');
      }
    } else if (in_tag) {
      tag.push_back(c);
    } else {
      stripped.push_back(c);
    }
  }

  // One decoding pass per entity, in this order, so "&amp;lt;" ends as "&lt;".
  const auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
    // The scan resumes after each match in the source string, so replaced text is not matched
    // again within a pass: "&amp;amp;" becomes "&amp;".
    std::string out;
    std::size_t pos = 0;
    while (true) {
      const auto found = s.find(from, pos);
      if (found == std::string::npos) break;
      out.append(s, pos, found - pos);
      out.append(to);
      pos = found + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  };
  // Decoded to a plain space before the word split below, so runs of them collapse like other
  // spaces.
  replace_all(stripped, "&nbsp;", " ");
  replace_all(stripped, "&lt;", "<");
  replace_all(stripped, "&gt;", ">");
  replace_all(stripped, "&quot;", "\"");
  replace_all(stripped, "&#39;", "'");
  replace_all(stripped, "&amp;", "&");

  // Rebuilds the text line by line with single spaces between words. Blank lines vanish, and the
  // result neither starts nor ends with a line feed.
  std::string joined;
  std::size_t start = 0;
  while (start <= stripped.size()) {
    auto end = stripped.find('\n', start);
    if (end == std::string::npos) end = stripped.size();
    const auto words = text::split_white_space(std::string_view(stripped).substr(start, end - start));
    if (!words.empty()) {
      if (!joined.empty()) joined.push_back('\n');
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined.append(words[i]);
      }
    }
    start = end + 1;
  }

  // The first 1600 characters (scalar values; the text is valid UTF-8 here).
  std::size_t chars = 0;
  std::size_t offset = 0;
  // Counts characters but advances by bytes, so the cut never splits a multi-byte character; 1600
  // two-byte characters keep 3200 bytes.
  while (offset < joined.size() && chars < kMaxDescriptionChars) {
    char32_t c = 0;
    const auto length = text::decode_one(std::string_view(joined).substr(offset), &c);
    // A zero length still moves one byte on, which guarantees that the loop ends.
    offset += length == 0 ? 1 : length;
    ++chars;
  }
  joined.resize(offset);
  return joined;
}

Result<PluginCandidate> parse_plugin_descriptor_parts(std::string_view descriptor,
                                                      const std::vector<std::string>& parts, PluginSource source,
                                                      std::optional<IdePluginIcon> icon) {
  ParseState state;
  // The main descriptor goes first because the first value of a field wins.
  TRY(visit_document(state, descriptor));
  for (const auto& part : parts) TRY(visit_document(state, part));

  // Id and name stand in for each other, so a descriptor with only a name uses it as its id as
  // well. Both lines read the state, not each other's result, and the error below needs both to be
  // missing.
  auto id = state.id ? state.id : state.name;
  auto name = state.name ? state.name : state.id;
  if (!id || !name) return VelmoraError::message("plugin id and name are missing");
  TRY(validate_plugin_id(*id));
  // A plug-in naming itself would otherwise appear as its own requirement.
  state.required.erase(*id);

  PluginCandidate candidate;
  candidate.record.id = std::move(*id);
  candidate.record.name = std::move(*name);
  candidate.record.version = std::move(state.version);
  candidate.record.vendor = std::move(state.vendor);
  if (state.description) {
    auto description = sanitize_description(*state.description);
    // A description made of tags alone sanitizes to nothing and is left unset instead of stored
    // empty.
    if (!description.empty()) candidate.record.description = std::move(description);
  }
  candidate.record.source = source;
  // Provisional; assemble_catalog sets the real value from the disabled ids.
  candidate.record.enabled = true;
  // Copied from a set, so the ids are sorted and free of duplicates.
  candidate.record.required_plugin_ids.assign(state.required.begin(), state.required.end());
  candidate.record.icon = std::move(icon);
  candidate.provided_modules.assign(state.provided.begin(), state.provided.end());
  candidate.implementation_detail = state.implementation_detail;
  return candidate;
}

Result<std::vector<std::string>> descriptor_include_entries(std::string_view descriptor) {
  const auto document = TRY(parse_document(descriptor, "plugin descriptor include is not valid UTF-8"));
  std::vector<std::string> entries;
  // Includes are found at any depth, and the root element's name is not checked here.
  for (const auto node : document.root().descendants()) {
    if (!node.is_element() || !node.has_local_name("include")) continue;
    auto href = text::trim(node.attribute("href").value_or(""));
    if (href.empty()) continue;
    while (href.starts_with('/')) href.remove_prefix(1);
    // Runs after leading slashes are stripped, so "/../x" is judged as "../x" and refused.
    if (!is_safe_archive_path(href)) {
      return VelmoraError::message(fmt::format("plugin descriptor include `{}` is not a safe archive path", href));
    }
    // A bare name is taken relative to META-INF: "a.xml" and "/a.xml" both give "META-INF/a.xml",
    // while "x/a.xml" is used as it stands.
    entries.push_back(href.find('/') == std::string_view::npos ? fmt::format("META-INF/{}", href) : std::string(href));
  }
  return entries;
}

}  // namespace velmora::ide_plugins
