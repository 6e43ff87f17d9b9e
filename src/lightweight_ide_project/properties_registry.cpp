/*
 * Turns the text of a Java properties file and of an XML settings file into observations, and
 * builds edited XML text from them. Readers load the bytes and pass them to an inspector, which
 * refuses ambiguous input such as duplicate keys or continued lines and records byte offsets. The
 * render functions splice at those offsets, so an observation fits only the exact text it was made
 * from; after one edit the result must be inspected again before the next. No state is kept
 * between calls, and the caller gets new text back rather than a changed file.
 */
#include "lightweight_ide_project/properties_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "confined_fs/read.hpp"
#include "lightweight_ide/profile_xml.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide_project {
namespace {

using xml_metadata::SourceRange;

// Entries with other keys are skipped by inspect_registry, so neither their values nor their
// duplicates are checked.
constexpr std::array<std::string_view, 3> kTrackedKeys = {kIndexEnableKey, kIndexGitKey, kKeepUpToDateKey};

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

bool is_tracked(std::string_view key) {
  return std::find(kTrackedKeys.begin(), kTrackedKeys.end(), key) != kTrackedKeys.end();
}

// The length of the character at `at` (1 for a byte that starts no valid sequence).
std::size_t char_length(std::string_view s, std::size_t at) {
  char32_t c = 0;
  auto length = text::decode_one(s.substr(at), &c);
  // The result is at least 1, so the scanning loops that advance by it cannot stall on a malformed
  // byte.
  return length == 0 ? 1 : length;
}

bool white_space_at(std::string_view s, std::size_t at) {
  char32_t c = 0;
  return text::decode_one(s.substr(at), &c) != 0 && text::is_unicode_white_space(c);
}

// The bounds are tested before the boundaries, and callers run this before substr, which throws
// when the start lies past the end. A cut inside a multi-byte character would leave broken UTF-8
// on both sides of a splice.
bool valid_range(std::string_view text, SourceRange range) {
  return range.start <= range.end && range.end <= text.size() && text::is_char_boundary(text, range.start) &&
         text::is_char_boundary(text, range.end);
}

// The offset just after the opening tag's ">" (outside quoted values), relative to the element.
Result<std::size_t> opening_tag_end(std::string_view element) {
  char quote = 0;
  for (std::size_t i = 0; i < element.size(); ++i) {
    char c = element[i];
    // Only the quote character that opened a value closes it, so an apostrophe or a ">" inside a
    // double-quoted value does not end the tag.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::unexpected(failure("Lightweight IDE XML opening tag is missing"));
}

// Used when there is no file or an empty one, so there is no existing layout to preserve.
std::string five_line_document(std::string_view entry) {
  return fmt::format("<application>\n  <component name=\"Registry\">\n    {}\n  </component>\n</application>\n", entry);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::filesystem::path studio_properties_path(const std::filesystem::path& project_root) {
  return project_root / ".idea/settings/idea.properties";
}

std::filesystem::path registry_settings_path(const ProjectOptimizationContext& context) {
  return context.profile_config_dir / "options/ide.general.xml";
}

Result<std::optional<std::string>> read_optional_utf8(const std::filesystem::path& root,
                                                      const std::filesystem::path& path, std::uint64_t max_bytes,
                                                      std::string_view label) {
  auto bytes = TRY(confined_fs::read_optional_with_policy(
      root, path, confined_fs::ConfinedReadPolicy{.max_bytes = max_bytes, .is_private = false}, label));
  // Checked here because the parsers and splices downstream work on character boundaries.
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(failure(fmt::format("{} `{}` is not valid UTF-8", label, paths::display(path))));
  }
  return bytes;
}

Result<PropertyObservation> read_properties(const std::filesystem::path& project_root) {
  const auto path = studio_properties_path(project_root);
  auto text = TRY(read_optional_utf8(project_root, path, kProjectSettingsFileLimit, "Lightweight IDE idea.properties"));
  return inspect_properties(text, paths::display(path));
}

// Decodes one key or value by copying plain characters whole and resolving backslash escapes; it
// does no trimming and knows nothing of separators, which inspect_properties has already split
// off.
Result<std::string> decode_property_token(std::string_view token, std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    if (token[i] != '\\') {
      auto length = char_length(token, i);
      out.append(token.substr(i, length));
      i += length;
      continue;
    }
    // A backslash as the last byte has nothing to escape. Past this check token[i + 1] exists,
    // which the switch and the default case rely on.
    if (i + 1 >= token.size()) {
      return std::unexpected(failure(fmt::format("`{}` has a dangling Java-properties escape", label)));
    }
    char next = token[i + 1];
    switch (next) {
      case 't':
        out += '\t';
        i += 2;
        continue;
      case 'n':
        out += '\n';
        i += 2;
        continue;
      case 'r':
        out += '\r';
        i += 2;
        continue;
      case 'f':
        out += '\f';
        i += 2;
        continue;
      case 'u': {
        // A Unicode escape takes six bytes, the backslash, the u and four hex digits, so all six
        // must lie within the token.
        if (i + 6 > token.size()) {
          return std::unexpected(failure(fmt::format("`{}` has an invalid Java-properties Unicode escape", label)));
        }
        char32_t code = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          int digit = hex_value(token[k]);
          if (digit < 0) {
            return std::unexpected(failure(fmt::format("`{}` has an invalid Java-properties Unicode escape", label)));
          }
          // Each digit shifts the earlier ones by four bits: 0041 gives 0, 0, 4 and then 4 * 16 +
          // 1 = 65, the letter A.
          code = code * 16 + static_cast<char32_t>(digit);
        }
        // Surrogates are not scalar values and have no UTF-8 form. Each escape is decoded alone,
        // so even a correct high and low pair is refused.
        if (code >= 0xd800 && code <= 0xdfff) {
          return std::unexpected(failure(fmt::format("`{}` has an invalid Java-properties Unicode scalar", label)));
        }
        text::append_utf8(out, code);
        i += 6;
        continue;
      }
      // Before any other character the backslash is simply dropped, so an escaped colon becomes a
      // plain one. The character is copied at full length, so a multi-byte one stays intact.
      default: {
        auto length = char_length(token, i + 1);
        out.append(token.substr(i + 1, length));
        i += 1 + length;
      }
    }
  }
  return out;
}

// Walks the text line by line and records the single line that sets the tracked key. Absent text
// gives an observation without text or line, while a file lacking the key gives text without a
// line, so callers can tell the two apart.
Result<PropertyObservation> inspect_properties(const std::optional<std::string>& text, std::string_view label) {
  PropertyObservation observation;
  if (!text) return observation;
  observation.text = *text;
  const std::string_view all(*text);
  for (std::size_t start = 0; start < all.size();) {
    auto lf = all.find('\n', start);
    // The line break belongs to the line, so removing the range start to end leaves no blank line
    // behind; a last line without a break ends at the end of the text.
    const std::size_t end = lf == std::string_view::npos ? all.size() : lf + 1;
    const auto line = all.substr(start, end - start);
    auto content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    const auto trimmed = text::trim_start(content);
    const std::size_t line_start = start;
    // Advanced before the first continue below, since every skipped line depends on it to move on.
    start = end;
    // Comments and blank lines are passed over before the continuation test, because a trailing
    // backslash does not continue a comment in this format.
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '!') continue;
    std::size_t backslashes = 0;
    while (backslashes < content.size() && content[content.size() - 1 - backslashes] == '\\') ++backslashes;
    // Backslashes pair up from the left, so an odd run at the end leaves one that joins the next
    // line to this one, while two are just an escaped backslash. A continued line is refused
    // whatever its key, because the following line would be misread as an entry of its own.
    if (backslashes % 2 == 1) {
      return std::unexpected(
          failure(fmt::format("Lightweight IDE cannot safely edit continued Java properties in `{}`", label)));
    }
    std::size_t key_end = 0;
    while (key_end < trimmed.size()) {
      char c = trimmed[key_end];
      // An escaped separator is part of the key, so the backslash and the character after it are
      // stepped over together.
      if (c == '\\') {
        key_end += key_end + 1 < trimmed.size() ? 1 + char_length(trimmed, key_end + 1) : 1;
        continue;
      }
      if (c == ':' || c == '=' || white_space_at(trimmed, key_end)) break;
      key_end += char_length(trimmed, key_end);
    }
    std::string_view value;
    if (key_end < trimmed.size()) {
      value = text::trim_start(trimmed.substr(key_end));
      // At most one separator is consumed, with white space allowed on both sides: " = 8192"
      // becomes "= 8192" and then "8192", whereas "==x" leaves the value "=x".
      if (!value.empty() && (value.front() == '=' || value.front() == ':')) value = text::trim_start(value.substr(1));
    }
    // The key is compared after decoding, so an escaped spelling of it is found too. A malformed
    // escape in any key fails the whole file, but values are decoded only for the tracked key.
    auto key = TRY(decode_property_token(trimmed.substr(0, key_end), label));
    if (key != kCycleBufferKey) continue;
    // With two entries for the key, an edit of one would leave the other in place, so the file is
    // refused.
    if (observation.line) {
      return std::unexpected(failure(fmt::format("`{}` contains multiple `{}` entries", label, kCycleBufferKey)));
    }
    auto decoded = TRY(decode_property_token(value, label));
    // The value is trimmed for comparison, while the raw line keeps its exact bytes so that it can
    // be put back unchanged.
    observation.line = PropertyLine{std::string(line), std::string(text::trim(decoded)), line_start, end};
  }
  return observation;
}

Result<RegistryObservation> read_registry(const ProjectOptimizationContext& context) {
  const auto path = registry_settings_path(context);
  auto text = TRY(read_optional_utf8(context.project_root, path, kProjectSettingsFileLimit,
                                     "Lightweight IDE VCS registry settings"));
  return inspect_registry(text, paths::display(path));
}

// Locates the root, the Registry component and the tracked entries, along with the shape flags
// that tell how much of an element is there. Missing text yields a blank observation; a file of
// the wrong structure is an error, never an empty result.
Result<RegistryObservation> inspect_registry(const std::optional<std::string>& text, std::string_view label) {
  RegistryObservation observation;
  if (!text) return observation;
  observation.text = *text;
  // An empty file is not well-formed XML, so it gets its own flag instead of a parse error, and
  // render_registry_value can fill it with a fresh document.
  if (text->empty()) {
    observation.file_empty = true;
    return observation;
  }
  auto document = xml_metadata::parse(*text);
  if (!document) {
    return std::unexpected(failure(
        fmt::format("Lightweight IDE registry file `{}` is malformed XML: {}", label, document.error().text())));
  }
  const auto root = document->root_element();
  if (!root.has_local_name("application")) {
    return std::unexpected(
        failure(fmt::format("Lightweight IDE registry file `{}` must have an `application` root", label)));
  }
  std::optional<xml_metadata::Node> component;
  for (auto child : root.children()) {
    // A component without a name attribute compares unequal to "Registry" and is skipped as well.
    if (!child.has_local_name("component") || child.attribute("name") != "Registry") continue;
    if (component) {
      return std::unexpected(
          failure(fmt::format("Lightweight IDE registry file `{}` contains multiple Registry components", label)));
    }
    component = child;
  }
  observation.root = root.range();
  observation.root_empty = lightweight_ide::node_is_semantically_empty(root);
  // Bare means that nothing would be lost with the element: no content and no attributes. For the
  // component, the name attribute that identifies it is the one allowed.
  observation.root_bare = observation.root_empty && root.attributes().empty();
  observation.root_self_closing = element_is_self_closing(*text, root.range());
  if (!component) return observation;
  observation.component = component->range();
  observation.component_empty = lightweight_ide::node_is_semantically_empty(*component);
  observation.component_self_closing = element_is_self_closing(*text, component->range());
  const auto attributes = component->attributes();
  observation.component_bare = observation.component_empty && attributes.size() == 1 &&
                               attributes.front().name == "name" && attributes.front().value == "Registry";
  for (auto entry : component->children()) {
    if (!entry.has_local_name("entry")) continue;
    auto key = entry.attribute("key");
    if (!key || !is_tracked(*key)) continue;
    if (observation.entries.contains(std::string(*key))) {
      return std::unexpected(
          failure(fmt::format("Lightweight IDE registry file `{}` contains duplicate `{}` entries", label, *key)));
    }
    auto value = entry.attribute("value");
    // A missing value attribute is unequal to both strings, so it is refused here, and the
    // dereference of value below is sound.
    if (value != "true" && value != "false") {
      return std::unexpected(
          failure(fmt::format("Lightweight IDE registry entry `{}` in `{}` is not boolean", *key, label)));
    }
    const auto range = entry.range();
    // The exact source text is kept beside the parsed flag, since the matching functions compare
    // bytes and not meaning.
    observation.entries[std::string(*key)] =
        RegistryEntry{text->substr(range.start, range.size()), range.start, range.end, *value == "true"};
  }
  return observation;
}

// This spelling is also the mark by which registry_entry_matches_managed recognises an entry, so a
// change of even one space would make entries already written look foreign.
std::string managed_registry_entry(std::string_view key) {
  return fmt::format("<entry key=\"{}\" value=\"false\" />", key);
}

std::optional<RegistryEntry> registry_entry(const RegistryObservation& observation, std::string_view key) {
  auto it = observation.entries.find(std::string(key));
  if (it == observation.entries.end()) return std::nullopt;
  return it->second;
}

// Picks the smallest edit that puts the managed entry in place: replace an existing entry, else
// add to the component, else add a component to the root, else write a whole document. An
// observation whose fields contradict each other gives an error rather than a guess.
Result<std::string> render_registry_value(const RegistryObservation& observation, std::string_view key) {
  const auto managed = managed_registry_entry(key);
  const auto inconsistent = [] {
    return std::unexpected(failure("Lightweight IDE registry observation is internally inconsistent"));
  };
  if (!observation.text) {
    if (observation.root || observation.component || !observation.entries.empty()) return inconsistent();
    return five_line_document(managed);
  }
  const auto& text = *observation.text;
  if (auto entry = registry_entry(observation, key)) {
    return lightweight_ide::replace_range(text, entry->start, entry->end, managed);
  }
  if (observation.component) return insert_xml_child(text, *observation.component, "component", managed);
  if (observation.root) {
    return insert_xml_child(text, *observation.root, "application",
                            fmt::format("<component name=\"Registry\">{}</component>", managed));
  }
  if (observation.file_empty && text.empty()) return five_line_document(managed);
  return inconsistent();
}

Result<std::string> render_restored_registry_entry(const RegistryObservation& observation, std::string_view key,
                                                   const std::optional<std::string>& captured) {
  if (!observation.text) return std::unexpected(failure("Lightweight IDE registry file disappeared"));
  auto entry = registry_entry(observation, key);
  if (!entry) return std::unexpected(failure(fmt::format("Lightweight IDE registry entry `{}` disappeared", key)));
  // Without a captured original the entry is replaced by nothing; the white space around it stays,
  // as does an emptied component.
  return lightweight_ide::replace_range(*observation.text, entry->start, entry->end, captured.value_or(""));
}

Result<std::string> insert_xml_child(std::string_view text, SourceRange element, std::string_view name,
                                     std::string_view child) {
  if (!valid_range(text, element)) return std::unexpected(failure("Lightweight IDE XML range is invalid"));
  const auto closing = fmt::format("</{}>", name);
  if (element_is_self_closing(text, element)) {
    // The final "/>" is swapped for ">", the child and a closing tag, so <application/> becomes
    // <application>, the child, </application>.
    return lightweight_ide::replace_range(text, element.end - 2, element.end, fmt::format(">{}{}", child, closing));
  }
  // The last match is the element's own closing tag even if a nested element has the same name,
  // and the child lands directly before it, after its siblings.
  auto at = text.substr(element.start, element.size()).rfind(closing);
  if (at == std::string_view::npos) return std::unexpected(failure("Lightweight IDE XML closing tag is missing"));
  return lightweight_ide::insert_at(text, element.start + at, child);
}

Result<bool> element_has_empty_lexical_body(std::string_view text, SourceRange element, std::string_view name) {
  if (!valid_range(text, element)) return std::unexpected(failure("Lightweight IDE XML range is invalid"));
  const auto body = text.substr(element.start, element.size());
  auto open_end = TRY(opening_tag_end(body));
  // The comparison is on bytes, so white space or a comment between the tags counts as content. A
  // self-closing element also yields false, as nothing follows its opening tag.
  return body.substr(open_end) == fmt::format("</{}>", name);
}

Result<std::string> collapse_empty_element(std::string_view text, SourceRange element, std::string_view name) {
  if (!TRY(element_has_empty_lexical_body(text, element, name))) {
    return std::unexpected(failure("Lightweight IDE cannot safely restore a non-empty XML element"));
  }
  auto open_end = TRY(opening_tag_end(text.substr(element.start, element.size())));
  // Replacement starts at the ">" of the opening tag, hence the minus one: for <a></a> the tag
  // ends at 3, bytes 2 to 7 are replaced, and <a/> remains. Attributes are kept.
  return lightweight_ide::replace_range(text, element.start + open_end - 1, element.end, "/>");
}

bool element_is_self_closing(std::string_view text, SourceRange element) {
  return valid_range(text, element) && element.size() > 1 && text.substr(element.start, element.size()).ends_with("/>");
}

bool registry_entry_matches_managed(const std::optional<RegistryEntry>& entry, std::string_view key) {
  return entry && entry->xml == managed_registry_entry(key);
}

bool registry_entry_matches_original(const std::optional<RegistryEntry>& entry,
                                     const std::optional<std::string>& captured) {
  // Absent now and absent at capture is a match; absent on one side only is not.
  if (!entry || !captured) return !entry && !captured;
  return entry->xml == *captured;
}

// Wraps the fragment in the root and component that inspect_registry requires, so a stored entry
// passes the same key, duplicate and boolean rules as one read from a file.
Status validate_stored_registry_entry(std::string_view key, std::string_view captured) {
  auto wrapped = fmt::format("<application><component name=\"Registry\">{}</component></application>", captured);
  auto observation = TRY(inspect_registry(wrapped, "<stored registry entry>"));
  if (observation.entries.size() != 1 || !observation.entries.contains(std::string(key))) {
    return std::unexpected(failure("stored Lightweight IDE registry entry is invalid"));
  }
  return {};
}

std::optional<std::string_view> validated_context_vcs_index_key(const std::optional<std::string>& build) {
  if (!build) return std::nullopt;
  std::string_view rest = *build;
  if (rest.starts_with("IC-")) {
    rest.remove_prefix(3);
  } else if (rest.find('-') != std::string_view::npos) {
    // Any prefix other than IC- gives no key, as does an absent build.
    return std::nullopt;
  }
  std::size_t parts = 0;
  std::string_view first;
  // Running while start equals the size makes a trailing dot produce an empty part, which is
  // refused. "IC-241.1.2" has three numeric parts and selects by 241; "241.1" has two and gives no
  // key.
  for (std::size_t start = 0; start <= rest.size();) {
    auto dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    auto part = rest.substr(start, dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (parts++ == 0) first = part;
    start = dot + 1;
  }
  if (parts < 3) return std::nullopt;
  if (first == "223") return kIndexGitKey;
  if (first == "241") return kIndexEnableKey;
  return std::nullopt;
}

Status validate_optional_text_candidate(const std::optional<std::string>& text, std::uint64_t bound,
                                        std::string_view label) {
  // Text of exactly the bound passes, and absent text has nothing to measure.
  if (text && text->size() > bound) {
    return std::unexpected(failure(fmt::format("{} exceeds its {}-byte safety limit", label, bound)));
  }
  return {};
}

Status preflight_combined_registry_enable(const ProjectOptimizationContext& context,
                                          const std::optional<std::string>& candidate) {
  const auto label = paths::display(registry_settings_path(context));
  auto current = candidate;
  // The keep-up-to-date key is handled for every build, the index key only when the build maps to
  // one.
  std::vector<std::string_view> keys = {kKeepUpToDateKey};
  if (auto index = validated_context_vcs_index_key(context.studio_build)) keys.push_back(*index);
  for (auto key : keys) {
    // Inspected afresh for each key because the previous insertion shifted the offsets. With no
    // candidate the first key creates the document and the second is inserted into its component.
    auto observation = TRY(inspect_registry(current, label));
    auto entry = registry_entry(observation, key);
    // An entry that is already false is left in its own spelling, so it adds nothing to the size.
    if (entry && !entry->value) continue;
    current = TRY(render_registry_value(observation, key));
  }
  // Measured after all edits, against the same limit that read_registry applies, since each edit
  // alone could fit while the combined text does not.
  return validate_optional_text_candidate(current, kProjectSettingsFileLimit,
                                          "combined Lightweight IDE Registry/Memory/VCS candidate");
}

}  // namespace velmora::lightweight_ide_project
