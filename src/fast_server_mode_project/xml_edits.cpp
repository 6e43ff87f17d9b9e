#include "fast_server_mode_project/xml_edits.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

std::optional<std::string_view> plain_attribute(const xml_metadata::Node& node, std::string_view name) {
  for (const auto& attribute : node.attributes()) {
    if (!attribute.has_prefix() && attribute.local_name() == name) return attribute.value;
  }
  return std::nullopt;
}

Result<std::string> apply_xml_edits(std::string_view source, std::vector<XmlEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const XmlEdit& a, const XmlEdit& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].start < edits[i - 1].end) {
      return VelmoraError::message("Fast Server Mode XML selectors overlap; the file was preserved.");
    }
  }
  for (const auto& edit : edits) {
    if (edit.end < edit.start || edit.end > source.size()) {
      return VelmoraError::message("Fast Server Mode XML selector escaped the source file.");
    }
  }
  std::string text(source);
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    text.replace(it->start, it->end - it->start, it->replacement);
  }
  if (auto parsed = parse_recipe_xml(text); !parsed) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode XML update would produce malformed XML: {}", parsed.error().text()));
  }
  return text;
}

ManagedParams managed_unscoped_params(const xml_metadata::Document& document) {
  ManagedParams found;
  // A config.xml holds thousands of params: one pass over each one's attributes finds both its
  // unprefixed `name` and `env` (a tag holds no attribute twice), before any name is compared.
  for (const auto node : document.root_element().descendants()) {
    if (!node.has_local_name("param")) continue;
    const std::string_view* name = nullptr;
    bool scoped = false;
    for (const auto& attribute : node.attributes()) {
      const std::string_view written = attribute.name;
      if (written == "name") {
        if (name == nullptr) name = &attribute.value;
      } else if (written == "env") {
        scoped = true;
        break;
      }
    }
    if (name == nullptr || scoped) continue;
    for (std::size_t i = 0; i < kManagedConfigParameters.size(); ++i) {
      if (*name == kManagedConfigParameters[i].name) found[i].push_back(node);
    }
  }
  return found;
}

std::expected<xml_metadata::Document, xml_metadata::Error> parse_recipe_xml(std::string_view text) {
  return xml_metadata::parse_without_node_limit(text, xml_metadata::kMaxInputBytes);
}

std::expected<xml_metadata::Document, xml_metadata::Error> parse_owned_recipe_xml(std::string text) {
  return xml_metadata::parse_owned_without_node_limit(std::move(text), xml_metadata::kMaxInputBytes);
}

Result<ManagedValues> config_xml_managed_values(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message(
        fmt::format("`{}` is not valid UTF-8 for managed-property inspection", kConfigXmlPath));
  }
  auto document = parse_recipe_xml(bytes);
  if (!document) {
    return VelmoraError::message(fmt::format("`{}` is malformed XML for managed-property inspection: {}",
                                             kConfigXmlPath, document.error().text()));
  }
  return config_xml_managed_values(*document);
}

Result<ManagedValues> config_xml_managed_values(const xml_metadata::Document& document) {
  ManagedValues values;
  const ManagedParams all = managed_unscoped_params(document);
  for (std::size_t i = 0; i < kManagedConfigParameters.size(); ++i) {
    const auto& parameter = kManagedConfigParameters[i];
    const auto& params = all[i];
    const std::string name(parameter.name);
    if (params.size() == 1) {
      const auto value = plain_attribute(params.front(), "value");
      if (!value) {
        return VelmoraError::message(
            fmt::format("`{}` unscoped `{}` param has no value attribute", kConfigXmlPath, parameter.name));
      }
      values[name] = std::string(*value);
    } else if (params.empty() && parameter.may_be_absent) {
      values[name] = std::nullopt;
    } else {
      return VelmoraError::message(fmt::format("`{}` expected one unscoped `{}` param, found {}", kConfigXmlPath,
                                               parameter.name, params.size()));
    }
  }
  return values;
}

ManagedValues managed_config_xml_values(const ManagedValues& values) {
  ManagedValues managed = values;
  for (const auto& parameter : kManagedConfigParameters) {
    const std::string name(parameter.name);
    const auto found = values.find(name);
    if (!parameter.may_be_absent || (found != values.end() && found->second)) {
      managed[name] = std::string(parameter.managed_value);
    }
  }
  return managed;
}

void append_semantic_part(std::string& out, std::string_view bytes) {
  const auto size = static_cast<std::uint64_t>(bytes.size());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  out.append(bytes);
}

void append_semantic_xml_element(const xml_metadata::Node& element, std::string& out) {
  out.push_back('E');
  append_semantic_part(out, element.namespace_uri());
  append_semantic_part(out, element.local_name());
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> attributes;
  for (const auto& attribute : element.attributes()) {
    attributes.emplace_back(element.attribute_namespace_uri(attribute), attribute.local_name(), attribute.value);
  }
  std::sort(attributes.begin(), attributes.end());
  for (const auto& [uri, name, value] : attributes) {
    out.push_back('A');
    append_semantic_part(out, uri);
    append_semantic_part(out, name);
    append_semantic_part(out, value);
  }
  for (const auto child : element.children()) {
    switch (child.kind()) {
      case xml_metadata::NodeKind::element:
        append_semantic_xml_element(child, out);
        break;
      case xml_metadata::NodeKind::text: {
        std::string joined;
        for (const auto piece : text::split_white_space(child.text().value_or(""))) {
          if (!joined.empty()) joined += ' ';
          joined += piece;
        }
        if (!joined.empty()) {
          out.push_back('T');
          append_semantic_part(out, joined);
        }
        break;
      }
      case xml_metadata::NodeKind::processing_instruction:
        out.push_back('P');
        append_semantic_part(out, child.tag_name());
        append_semantic_part(out, child.text().value_or(""));
        break;
      default:
        break;
    }
  }
  out.push_back('e');
}

}  // namespace velmora::fast_server_mode_project
