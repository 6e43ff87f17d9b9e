#pragma once
// How the recipe changes XML files without re-serialising them: changes are byte-range
// replacements located in the parsed tree, and the result must still parse. Also the config.xml
// parameters the recipe manages, their reading and projection, and the canonical encoding of an
// element that the semantic file digests hash.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kConfigXmlPath = "modules/configuration/config/config.xml";

struct ManagedConfigParameter {
  std::string_view name;
  std::string_view managed_value;
  bool may_be_absent = false;
};
// In the order of every check and every edit list built from it.
inline constexpr std::array<ManagedConfigParameter, 8> kManagedConfigParameters = {{
    {"ClusteringEnabled", "false", false},
    {"SessionTimeoutSecs", "1800", false},
    {"RateBookPreloadEnabled", "false", false},
    {"FreeTextSearchEnabled", "false", false},
    {"PreloadRestServletConfig", "false", false},
    {"PreloadBizRulesBeansCacheEnabled", "false", false},
    {"PreloadSystemTableToCacheForFasterSynchronization", "false", false},
    {"EnablePreLoader", "false", true},
}};

// Name -> value; absent only for a parameter that may be absent and does not occur.
using ManagedValues = std::map<std::string, std::optional<std::string>>;

struct XmlEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

// The edits applied from the last to the first; overlapping or escaping edits, or a result that
// does not parse, are refused and nothing is returned.
[[nodiscard]] Result<std::string> apply_xml_edits(std::string_view source, std::vector<XmlEdit> edits);
// The value of the element's first unprefixed attribute of that local name.
std::optional<std::string_view> plain_attribute(const xml_metadata::Node& node, std::string_view name);
// For each managed parameter (by its index in kManagedConfigParameters), the `param` elements (any
// namespace) anywhere in the root element whose `name` is its name and that have no `env`
// attribute, in document order: one walk of the document for all of them.
using ManagedParams = std::array<std::vector<xml_metadata::Node>, kManagedConfigParameters.size()>;
ManagedParams managed_unscoped_params(const xml_metadata::Document& document);
// The recipe's XML reader: document type declarations refused, no node limit (a config.xml is
// bounded by its size alone).
[[nodiscard]] std::expected<xml_metadata::Document, xml_metadata::Error> parse_recipe_xml(std::string_view text);
// The same, the document keeping `text` as its source instead of a copy.
[[nodiscard]] std::expected<xml_metadata::Document, xml_metadata::Error> parse_owned_recipe_xml(std::string text);

[[nodiscard]] Result<ManagedValues> config_xml_managed_values(std::string_view bytes);
// The same over a parsed config.xml.
[[nodiscard]] Result<ManagedValues> config_xml_managed_values(const xml_metadata::Document& document);
// The values a config.xml with `values` has after the recipe: every parameter at its managed
// value, except that one which may be absent stays absent.
ManagedValues managed_config_xml_values(const ManagedValues& values);
// Appends the canonical encoding of the element and its subtree (attribute order, prefixes,
// quoting, layout and comments do not count).
void append_semantic_xml_element(const xml_metadata::Node& element, std::string& out);
// A part: the length as 8 big-endian bytes, then the bytes.
void append_semantic_part(std::string& out, std::string_view bytes);

}  // namespace velmora::fast_server_mode_project
