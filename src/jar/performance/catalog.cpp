#include "jar/performance/catalog.hpp"

#include <set>

#include "digest/sha256.hpp"
#include "jar/class_reader.hpp"
#include "jar/performance/surgical/member_patches.hpp"
#include "json/fields.hpp"
#include "json/parse.hpp"

namespace velmora::jar::performance {

std::string_view embedded_native_performance_catalog();

namespace {

json::OrderedJson write_before(const std::vector<std::optional<std::string>>& before) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& digest : before) out.push_back(digest ? json::OrderedJson(*digest) : json::OrderedJson(nullptr));
  return out;
}

Result<std::vector<std::optional<std::string>>> read_before(const json::Value& value) {
  return json::read_list(value, [](const json::Value& item) -> Result<std::optional<std::string>> {
    if (item.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(json::read_string(item)));
  });
}

// clang-format off
constexpr auto kEntryFields = json::record<Entry>("struct Entry",
    json::required("jar", &Entry::jar),
    json::required("name", &Entry::name),
    json::required("before", &Entry::before, json::codec(write_before, read_before)),
    json::required("after", &Entry::after),
    json::required("payload", &Entry::payload),
    json::omit_empty("acceptedAfter", &Entry::accepted_after));
constexpr auto kRequirementFields = json::record<Requirement>("struct Requirement",
    json::required("jar", &Requirement::jar),
    json::required("name", &Requirement::name),
    json::required("sha256", &Requirement::sha256));
constexpr auto kVariantFields = json::record<Variant>("struct Variant",
    json::required("id", &Variant::id),
    json::required("entries", &Variant::entries, json::list_of(kEntryFields)),
    json::required("requires", &Variant::requires_, json::list_of(kRequirementFields)));
constexpr auto kUnitFields = json::record<Unit>("struct Unit",
    json::required("id", &Unit::id),
    json::required("title", &Unit::title),
    json::required("effect", &Unit::effect),
    json::required("variants", &Unit::variants, json::list_of(kVariantFields)));
constexpr auto kOwnedEntryFields = json::strict(json::record<OwnedEntry>("struct OwnedEntry",
    json::nullable("before", &OwnedEntry::before),
    json::required("after", &OwnedEntry::after)));
constexpr auto kReceiptFields = json::strict(json::record<Receipt>("struct Receipt",
    json::required("schema", &Receipt::schema),
    json::required("jar", &Receipt::jar),
    json::required("original_sha256", &Receipt::original_sha256),
    json::required("entries", &Receipt::entries, json::map_of(kOwnedEntryFields))));
// clang-format on

Result<std::vector<Unit>> read_document(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  if (value.is_object() && value.find("variants")) return std::vector<Unit>{TRY(kUnitFields.read(value))};
  const json::Value* units = value.is_object() ? value.find("units") : nullptr;
  if (!units) return VelmoraError(JsonError{"missing field `units`"});
  return json::read_list(*units, [](const json::Value& unit) { return kUnitFields.read(unit); });
}

VelmoraError invalid(std::string_view text) { return VelmoraError::message(std::string(text)); }

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

namespace payloads {
std::optional<std::string_view> payload(std::string_view) { return std::nullopt; }
}  // namespace payloads

Result<std::vector<Unit>> load_native_catalog(const std::vector<std::string_view>& documents,
                                              const PayloadLookup& lookup) {
  if (surgical::catalog().failed()) return invalid(surgical::catalog().failure());
  std::vector<Unit> units;
  for (const auto document : documents) {
    auto read = TRY(read_document(document));
    for (auto& unit : read) units.push_back(std::move(unit));
  }
  std::set<std::string> ids;
  for (const auto& unit : units) {
    if (!ids.insert(unit.id).second || unit.title.empty() || unit.variants.empty()) {
      return invalid("Invalid native optimization catalog");
    }
    for (const auto& variant : unit.variants) {
      if (variant.entries.empty()) return invalid("Empty native optimization variant");
      std::set<std::pair<std::string, std::string>> seen;
      for (const auto& entry : variant.entries) {
        if (!valid_name(entry.name) || !seen.emplace(entry.jar, entry.name).second || entry.before.empty()) {
          return invalid("Invalid native optimization entry");
        }
        const auto bytes = lookup(entry.payload);
        if (!bytes) return VelmoraError::message("Missing native payload " + entry.payload);
        if (digest::sha256_hex(*bytes) != entry.after) return invalid("Native optimization payload hash mismatch");
        if (entry.name.ends_with(".class")) TRY(ParsedClass::parse(*bytes));
      }
    }
  }
  return units;
}

Result<std::vector<Unit>> load_native_catalog() {
  return load_native_catalog({embedded_native_performance_catalog()}, payloads::payload);
}

std::string render_receipt(const Receipt& receipt) { return kReceiptFields.write(receipt).dump(2); }

Result<Receipt> read_receipt(std::string_view text) { return kReceiptFields.read_document(text); }

}  // namespace velmora::jar::performance
