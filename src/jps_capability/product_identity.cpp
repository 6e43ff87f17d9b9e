#include "jps_capability/product_identity.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "product_metadata_projection/projection.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace projection = product_metadata_projection;

bool identity_text_ok(std::string_view value, std::size_t max_bytes) {
  return !value.empty() && value.size() <= max_bytes && !text::has_control_or_invalid(value);
}

Result<std::string> text_field(const projection::Field<std::string>& field, std::string_view key) {
  const auto* present = std::get_if<projection::Present<std::string>>(&field);
  const std::string_view value = present ? text::trim(present->value) : std::string_view();
  if (!present || !identity_text_ok(value, 256)) {
    return VelmoraError::message(fmt::format("IDE product info is missing or has invalid `{}`", key));
  }
  return std::string(value);
}

Result<std::vector<std::string>> list_field(const projection::Field<projection::TextList>& field,
                                            std::string_view key) {
  if (std::holds_alternative<projection::Absent>(field)) {
    return VelmoraError::message(fmt::format("IDE product info is missing `{}`", key));
  }
  if (std::holds_alternative<projection::ExceedsBound>(field)) {
    return VelmoraError::message(fmt::format("IDE product info `{}` exceeds its safety bound", key));
  }
  const auto* present = std::get_if<projection::Present<projection::TextList>>(&field);
  if (!present) return VelmoraError::message(fmt::format("IDE product info `{}` contains an invalid value", key));
  std::vector<std::string> entries;
  std::set<std::string_view> seen;
  for (const std::string& raw : present->value) {
    const std::string_view entry = text::trim(raw);
    if (!identity_text_ok(entry, 512)) {
      return VelmoraError::message(fmt::format("IDE product info `{}` contains an invalid value", key));
    }
    if (!seen.insert(entry).second) {
      return VelmoraError::message(fmt::format("IDE product info `{}` contains a duplicate value", key));
    }
    entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace

Result<IdeProductIdentity> parse_product_identity(std::string_view bytes, const std::filesystem::path& path) {
  const projection::ProductLimits limits{16'384, 512, PRODUCT_INFO_MAX_BYTES, 256};
  auto product = projection::parse(bytes, projection::seed::ProductWithLists{limits});
  if (!product) {
    return VelmoraError::message(fmt::format("invalid `{}`: {}", paths::display(path), product.error().text()));
  }
  IdeProductIdentity identity;
  identity.product_code = TRY(text_field(product->product_code, "productCode"));
  if (identity.product_code != "IC") {
    return VelmoraError::message(fmt::format(
        "standalone JPS requires IntelliJ IDEA Community product code `{}`, found `{}`", "IC", identity.product_code));
  }
  identity.version = TRY(text_field(product->version, "version"));
  identity.build_number = TRY(text_field(product->build_number, "buildNumber"));
  identity.bundled_plugins = TRY(list_field(product->plugins, "bundledPlugins"));
  const std::vector<std::string> modules = TRY(list_field(product->modules, "modules"));
  identity.bundled_plugin_ids = {identity.bundled_plugins.begin(), identity.bundled_plugins.end()};
  identity.modules = {modules.begin(), modules.end()};
  identity.product_build = identity.product_code + "-" + identity.build_number;
  return identity;
}

Result<IdeProductIdentity> read_product_identity(const std::filesystem::path& ide_home) {
  const std::filesystem::path path = ide_home / "Resources/product-info.json";
  const auto contents = TRY(read_stable_fingerprint_file(path, "IDE product metadata", PRODUCT_INFO_MAX_BYTES, false));
  return parse_product_identity(contents.bytes, path);
}

}  // namespace velmora::headless_jps::dynamic_capability
