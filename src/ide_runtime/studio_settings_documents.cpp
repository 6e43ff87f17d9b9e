// Renders of other.xml (PropertyService) and log-categories.xml (Logs.Categories).

#include "ide_runtime/studio_settings_documents.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ide_runtime/studio_debug_categories.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {

namespace {

using OrderedJson = nlohmann::ordered_json;

// The wording of one document kind in the frame's messages.
struct SettingsDocumentKind {
  // Serves both as the name attribute searched for and as the name written on the rendered
  // component.
  std::string_view component;
  std::string_view file_words;  // "Studio settings file" / "Studio log categories file"
  std::string_view multiple;    // "PropertyService components" / "Logs.Categories components"
};

constexpr SettingsDocumentKind kOtherXml{"PropertyService", "Studio settings file", "PropertyService components"};
constexpr SettingsDocumentKind kLogCategoriesXml{"Logs.Categories", "Studio log categories file",
                                                 "Logs.Categories components"};

// What the frame found in the base text.
struct SettingsComponentSite {
  // The text that range's offsets refer to: the existing document, or the empty template when that
  // was blank. Splicing must use this text, not the caller's.
  std::string base;
  // Position of the whole component element, with the end exclusive. Empty when the document has
  // no such component and one must be added.
  std::optional<xml_metadata::SourceRange> range;
  // Can be empty even when the component exists but holds no text, so range, not payload, tells
  // whether there is a component to replace.
  std::optional<std::string> payload;
};

// Parses the base text, requires an application root and searches all descendants for the
// component named by the kind. No match is a normal result with an empty range; a second match is
// an error, since it would be unclear which one holds the settings.
Result<SettingsComponentSite> locate_settings_component(std::string_view existing, const SettingsDocumentKind& kind,
                                                        const std::filesystem::path& path) {
  SettingsComponentSite site;
  site.base = text::trim(existing).empty() ? std::string(kEmptyStudioSettingsDocument) : std::string(existing);
  auto document = xml_metadata::parse(site.base);
  if (!document) {
    return VelmoraError::message(
        fmt::format("failed to parse {} `{}`: {}", kind.file_words, paths::display(path), document.error().text()));
  }
  if (document->root_element().local_name() != "application") {
    return VelmoraError::message(
        fmt::format("{} `{}` must have an <application> root", kind.file_words, paths::display(path)));
  }
  bool found = false;
  for (auto node : document->root().descendants()) {
    if (!node.is_element() || node.local_name() != "component" || node.attribute("name") != kind.component) continue;
    if (found) {
      return VelmoraError::message(
          fmt::format("{} `{}` contains multiple {}", kind.file_words, paths::display(path), kind.multiple));
    }
    found = true;
    site.range = node.range();
    // The site outlives the parsed document, so it holds the payload as a string of its own.
    if (auto payload = node.text()) site.payload = std::string(*payload);
  }
  return site;
}

// Puts the rendered component into the base text and checks the result parses.
Result<std::string> place_settings_component(const SettingsComponentSite& site, const SettingsDocumentKind& kind,
                                             std::string_view payload, const std::filesystem::path& path) {
  // The payload goes in unescaped, so it must not contain "]]>", which would end the CDATA section
  // early. Both renderers test for that before they call this.
  const std::string line =
      fmt::format("  <component name=\"{}\"><![CDATA[{}]]></component>\n", kind.component, payload);
  std::string result;
  if (site.range) {
    result = site.base.substr(0, site.range->start);
    // The text around the old element keeps its own indentation and line break, so the rendered
    // line is trimmed to avoid adding them twice.
    result += text::trim(line);
    result += site.base.substr(site.range->end);
  } else {
    // A self-closing root passes the parse and the root check but has no closing tag to insert
    // before, so it ends in the error below.
    const auto closing = site.base.rfind("</application>");
    if (closing == std::string::npos) {
      return VelmoraError::message(
          fmt::format("{} `{}` does not contain a closing </application> tag", kind.file_words, paths::display(path)));
    }
    result = site.base.substr(0, closing);
    // Puts the component on a line of its own when the closing tag does not start its line. The
    // test for 0 guards the index closing - 1.
    if (closing == 0 || site.base[closing - 1] != '\n') result += '\n';
    result += line;
    result += site.base.substr(closing);
  }
  if (auto reparsed = xml_metadata::parse(result); !reparsed) {
    return VelmoraError::message(fmt::format("rendered {} `{}` is invalid XML: {}", kind.file_words,
                                             paths::display(path), reparsed.error().text()));
  }
  return result;
}

// Removes a key the way the payloads keep their order: the last key takes the removed key's place.
void remove_settings_json_key(OrderedJson& object, std::string_view key) {
  if (!object.contains(key)) return;
  const std::size_t size = object.size();
  std::size_t index = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++index) {
    if (it.key() == key) break;
  }
  // When the key is itself the last one, nothing has to move and a plain erase keeps the order.
  if (index + 1 == size) {
    object.erase(std::string(key));
    return;
  }
  // The object is rebuilt in insertion order with the last member put at the removed position:
  // removing b from a, b, c, d gives a, d, c.
  OrderedJson rebuilt = OrderedJson::object();
  auto last = std::prev(object.end());
  std::size_t position = 0;
  for (auto it = object.begin(); it != last; ++it, ++position) {
    if (position == index) {
      rebuilt[last.key()] = *last;
    } else {
      rebuilt[it.key()] = *it;
    }
  }
  object = std::move(rebuilt);
}

// Ignores the order of object keys: OrderedJson compares members in sequence, while nlohmann::json
// sorts them by key, so both sides are parsed again into that type. The order of array elements
// still counts.
bool same_settings_json(const OrderedJson& a, const OrderedJson& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Adds an empty object when the key is absent, so a call can change the payload. The result points
// into payload, whose members ordered_json keeps in a vector: adding or removing a member of
// payload can invalidate it, so fetch it again afterwards.
Result<OrderedJson*> ensure_studio_property_service_key_to_string(OrderedJson& payload,
                                                                  const std::filesystem::path& path) {
  if (!payload.contains("keyToString")) payload["keyToString"] = OrderedJson::object();
  auto& value = payload["keyToString"];
  if (!value.is_object()) {
    return VelmoraError::message(
        fmt::format("Studio PropertyService keyToString in `{}` must be an object", paths::display(path)));
  }
  return &value;
}

// An absent key gives an empty optional, while a value of another type is an error, so that it is
// not mistaken for absent and overwritten.
Result<std::optional<std::string>> studio_property_service_string_value(const OrderedJson& key_to_string,
                                                                        std::string_view key,
                                                                        const std::filesystem::path& path) {
  const auto found = key_to_string.find(key);
  if (found == key_to_string.end()) return std::nullopt;
  if (!found->is_string()) {
    return VelmoraError::message(
        fmt::format("Studio PropertyService `{}` in `{}` must be a string", key, paths::display(path)));
  }
  return found->get<std::string>();
}

// Writes the names held at exactly this level, one per line in the map's order: with a and c at
// DEBUG and b at TRACE, the DEBUG key gets a and c. With no names the key is removed instead of
// being stored as an empty string.
void update_studio_legacy_debug_log_property(OrderedJson& key_to_string, std::string_view key,
                                             const StudioDebugCategories& categories, std::string_view level) {
  std::string names;
  for (const auto& [category, category_level] : categories) {
    if (category_level != level) continue;
    if (!names.empty()) names += '\n';
    names += category;
  }
  if (names.empty()) {
    remove_settings_json_key(key_to_string, key);
  } else {
    key_to_string[std::string(key)] = names;
  }
}

// Turns the JSON library's parse exceptions into error results, so that the renderers can use TRY.
Result<OrderedJson> parse_settings_json(std::string_view text, std::string_view what,
                                        const std::filesystem::path& path) {
  try {
    return OrderedJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return VelmoraError::message(
        fmt::format("failed to parse {} JSON in `{}`: {}", what, paths::display(path), e.what()));
  }
}

// Each level is the default when its key is read and the filter when it is written. A suffix
// overrides it: "x:trace" under log.debug.categories is read as TRACE and written back as "x"
// under log.trace.categories.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLegacyDebugKeys = {
    {{"log.debug.categories", "DEBUG"}, {"log.trace.categories", "TRACE"}, {"log.all.categories", "ALL"}}};

// The removals must come before the merge: a requested category that is also obsolete or a retired
// default would otherwise be deleted again. Requests can raise a remaining category's level but
// not lower it.
void apply_category_policy(StudioDebugCategories& categories, std::span<const std::string> requested) {
  remove_obsolete_studio_cancel_debug_categories(categories);
  logging_policy::retire_default_debug_categories(categories);
  for (const auto& text : requested) merge_studio_debug_category_text(categories, text, "DEBUG");
}

}  // namespace

// Reads the stored categories into a map, applies the policy and renders only when the map
// changed. The checks on the stored JSON come first, so malformed settings produce an error and
// are not replaced.
Result<std::string> render_studio_debug_log_categories_xml(std::string_view existing,
                                                           std::span<const std::string> requested,
                                                           const std::filesystem::path& path) {
  const auto site = TRY(locate_settings_component(existing, kLogCategoriesXml, path));
  const bool has_payload = site.payload && !text::trim(*site.payload).empty();
  StudioDebugCategories categories;
  if (has_payload) {
    const auto json = TRY(parse_settings_json(*site.payload, "Studio Logs.Categories", path));
    if (!json.is_object()) {
      return VelmoraError::message(
          fmt::format("Studio Logs.Categories JSON in `{}` must be an object", paths::display(path)));
    }
    if (const auto list = json.find("categories"); list != json.end()) {
      if (!list->is_array()) {
        return VelmoraError::message(
            fmt::format("Studio Logs.Categories `categories` in `{}` must be an array", paths::display(path)));
      }
      for (const auto& entry : *list) {
        if (!entry.is_object()) {
          return VelmoraError::message(
              fmt::format("Studio Logs.Categories entry in `{}` must be an object", paths::display(path)));
        }
        const auto category = entry.find("category");
        if (category == entry.end() || !category->is_string()) {
          return VelmoraError::message(
              fmt::format("Studio Logs.Categories entry in `{}` must contain string category", paths::display(path)));
        }
        // An entry without a level counts as DEBUG.
        std::string level = "DEBUG";
        if (const auto given = entry.find("level"); given != entry.end()) {
          const auto normalized =
              given->is_string() ? normalize_debug_log_level(given->get<std::string>()) : std::nullopt;
          // An unknown level stops the whole render. Falling back to DEBUG would lose the stored
          // value when the list is rewritten.
          if (!normalized) {
            return VelmoraError::message(fmt::format(
                "unsupported Studio Logs.Categories level in `{}`; preserving the settings without migration",
                paths::display(path)));
          }
          level = *normalized;
        }
        // Stored names use the same entry syntax as requested ones, so a leading "#" is dropped
        // and a suffix such as ":trace" wins over the level field. Blank names are skipped, and
        // duplicates merge to the more verbose level.
        if (auto parsed = parse_studio_debug_log_category(category->get<std::string>(), level)) {
          merge_studio_debug_category(categories, parsed->category, parsed->level);
        }
      }
    }
  }
  // Taken after reading, so duplicates or a "#" in the stored entries do not count as a change by
  // themselves.
  const StudioDebugCategories before = categories;
  apply_category_policy(categories, requested);
  // Returns the caller's text and not site.base, so blank input stays blank when there is nothing
  // to do.
  if (categories == before) return std::string(existing);

  OrderedJson payload = OrderedJson::object();
  if (has_payload) {
    // Starts from the stored object so that its keys other than "categories" survive the rewrite.
    payload = TRY(parse_settings_json(*site.payload, "Studio Logs.Categories", path));
    if (!payload.is_object()) return VelmoraError::message("Studio log category payload must be an object");
  }
  if (categories.empty()) {
    remove_settings_json_key(payload, "categories");
  } else {
    OrderedJson entries = OrderedJson::array();
    // The entries are built anew from the map, so they come out in byte order of the name,
    // whatever order they had before.
    for (const auto& [category, level] : categories) {
      OrderedJson entry = OrderedJson::object();
      entry["category"] = category;
      entry["level"] = level;
      entries.push_back(std::move(entry));
    }
    payload["categories"] = std::move(entries);
  }
  const std::string json = payload.dump();
  // JSON leaves ">" unescaped, so a string in the payload can contain the CDATA end marker. Such a
  // payload is refused before anything is placed.
  if (json.find("]]>") != std::string::npos) {
    return VelmoraError::message("Studio Logs.Categories JSON cannot be represented safely as CDATA");
  }
  return place_settings_component(site, kLogCategoriesXml, json, path);
}

// Edits the parsed payload in place and compares it with a copy to decide whether to render. An
// empty power_save_mode leaves that property alone.
Result<std::string> render_studio_legacy_debug_log_settings_other_xml(std::string_view existing,
                                                                      std::optional<bool> power_save_mode,
                                                                      std::span<const std::string> requested,
                                                                      const std::filesystem::path& path) {
  const auto site = TRY(locate_settings_component(existing, kOtherXml, path));
  OrderedJson payload = OrderedJson::object();
  if (site.payload && !text::trim(*site.payload).empty()) {
    payload = TRY(parse_settings_json(*site.payload, "Studio PropertyService", path));
    if (!payload.is_object()) {
      return VelmoraError::message(
          fmt::format("Studio PropertyService JSON in `{}` must be an object", paths::display(path)));
    }
  }
  const OrderedJson before = payload;

  if (power_save_mode) {
    auto* key_to_string = TRY(ensure_studio_property_service_key_to_string(payload, path));
    // On is stored as the string "true" and off as the absence of the key.
    if (*power_save_mode) {
      (*key_to_string)["power.save.mode"] = "true";
    } else {
      remove_settings_json_key(*key_to_string, "power.save.mode");
    }
  }
  // The legacy keys are also pruned when nothing is requested, provided keyToString exists.
  // Otherwise the block is skipped, since entering it would add an empty keyToString and count as
  // a change.
  if (!requested.empty() || payload.contains("keyToString")) {
    auto* key_to_string = TRY(ensure_studio_property_service_key_to_string(payload, path));
    StudioDebugCategories categories;
    // All three keys are read into one map before any is written back. A name listed under both
    // the debug and trace keys merges to TRACE (2 > 1) and then remains only under the trace key.
    for (const auto& [key, level] : kLegacyDebugKeys) {
      const auto value = TRY(studio_property_service_string_value(*key_to_string, key, path));
      merge_studio_debug_category_text(categories, value ? std::optional<std::string_view>(*value) : std::nullopt,
                                       level);
    }
    apply_category_policy(categories, requested);
    for (const auto& [key, level] : kLegacyDebugKeys) {
      update_studio_legacy_debug_log_property(*key_to_string, key, categories, level);
    }
  }
  // Compared by value, so keys that merely moved do not cause a rewrite, and the existing text
  // keeps its formatting.
  if (same_settings_json(payload, before)) return std::string(existing);

  TRY(ensure_studio_property_service_key_to_string(payload, path));
  // Added after the comparison, so a missing keyToStringList does not cause a rewrite by itself.
  if (!payload.contains("keyToStringList")) payload["keyToStringList"] = OrderedJson::object();
  if (!payload["keyToStringList"].is_object()) {
    return VelmoraError::message(
        fmt::format("Studio PropertyService keyToStringList in `{}` must be an object", paths::display(path)));
  }
  std::string json;
  try {
    json = payload.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  if (json.find("]]>") != std::string::npos) {
    return VelmoraError::message(
        fmt::format("Studio PropertyService JSON in `{}` cannot be represented safely as CDATA", paths::display(path)));
  }
  return place_settings_component(site, kOtherXml, json, path);
}

}  // namespace velmora::ide_runtime
