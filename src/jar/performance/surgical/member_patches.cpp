#include "jar/performance/surgical/member_patches.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <set>

#include "digest/sha256.hpp"
#include "jar/class_reader.hpp"
#include "json/fields.hpp"

namespace velmora::jar::performance::surgical {

std::string_view embedded_member_patch_catalog();

namespace {

struct CatalogRecord {
  std::uint32_t schema = 0;
  std::vector<Recipe> recipes;
};

// clang-format off
constexpr auto kHunkFields = json::strict(json::record<Hunk>("struct Hunk",
    json::required("offset", &Hunk::offset),
    json::required("before", &Hunk::before),
    json::required("after", &Hunk::after),
    json::required("label", &Hunk::label)));
constexpr auto kRecipeFields = json::strict(json::record<Recipe>("struct Recipe",
    json::required("name", &Recipe::name),
    json::required("before", &Recipe::before),
    json::required("after", &Recipe::after),
    json::required("canonical_after", &Recipe::canonical_after),
    json::required("legacy_restore", &Recipe::legacy_restore),
    json::required("hunks", &Recipe::hunks, json::list_of(kHunkFields))));
constexpr auto kCatalogFields = json::strict(json::record<CatalogRecord>("struct Catalog",
    json::required("schema", &CatalogRecord::schema),
    json::required("recipes", &CatalogRecord::recipes, json::list_of(kRecipeFields))));
// clang-format on

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string validate(const CatalogRecord& record) {
  // An empty list is the shipped catalog: no reviewed recipes, so nothing to apply or restore.
  if (record.schema != 1) return "Invalid member patch catalog";
  std::set<std::tuple<std::string, std::string, std::string, bool>> identities;
  std::map<std::string, std::string> canonical_of;
  for (const auto& recipe : record.recipes) {
    if (!identities.emplace(recipe.name, recipe.before, recipe.canonical_after, recipe.legacy_restore).second ||
        recipe.hunks.empty() || !is_digest(recipe.before) || !is_digest(recipe.after) ||
        !is_digest(recipe.canonical_after)) {
      return "Invalid member patch identity";
    }
    const auto [at, inserted] = canonical_of.emplace(recipe.after, recipe.canonical_after);
    if (!inserted && at->second != recipe.canonical_after) return "Ambiguous member patch result";
    std::uint64_t end = 0;
    for (const auto& hunk : recipe.hunks) {
      const auto before = decode_hex(hunk.before);
      if (!before) return before.error().text();
      const auto after = decode_hex(hunk.after);
      if (!after) return after.error().text();
      if (hunk.offset < end || hunk.label.empty()) return "Overlapping member patch hunks";
      if (hunk.offset > UINT64_MAX - before->size()) return "Member patch overflow";
      end = hunk.offset + before->size();
    }
  }
  return {};
}

}  // namespace

Result<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return VelmoraError::message("Odd number of digits");
  std::string out;
  out.reserve(hex.size() / 2);
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k) {
      if (value(hex[k]) < 0) return VelmoraError::message(fmt::format("Invalid character '{}' at position {}", hex[k], k));
    }
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  }
  return out;
}

MemberPatchCatalog MemberPatchCatalog::load(std::string_view json_text) {
  MemberPatchCatalog catalog;
  auto record = kCatalogFields.read_document(json_text);
  if (!record) {
    catalog.failure_ = record.error().text();
    return catalog;
  }
  catalog.failure_ = validate(*record);
  if (!catalog.failed()) catalog.recipes_ = std::move(record->recipes);
  return catalog;
}

Result<std::string> splice(const Recipe& recipe, std::string_view input, bool reverse) {
  const std::string& expected_input = reverse ? recipe.after : recipe.before;
  const std::string& expected_output = reverse ? recipe.before : recipe.after;
  if (digest::sha256_hex(input) != expected_input) return VelmoraError::message("Member patch input changed");
  std::string output;
  output.reserve(input.size());
  std::uint64_t cursor = 0;
  std::int64_t change = 0;
  for (const auto& hunk : recipe.hunks) {
    const auto before = decode_hex(hunk.before);
    const auto after = decode_hex(hunk.after);
    if (!before || !after) return VelmoraError::message("Invalid member patch");
    std::uint64_t position = hunk.offset;
    if (reverse) {
      if (change < 0 && hunk.offset < static_cast<std::uint64_t>(-change)) {
        return VelmoraError::message("Invalid reverse offset");
      }
      position = change < 0 ? hunk.offset - static_cast<std::uint64_t>(-change)
                            : hunk.offset + static_cast<std::uint64_t>(change);
    }
    const std::string& old_bytes = reverse ? *after : *before;
    const std::string& new_bytes = reverse ? *before : *after;
    if (position > UINT64_MAX - old_bytes.size()) return VelmoraError::message("Member patch overflow");
    if (position < cursor || position + old_bytes.size() > input.size() ||
        input.substr(position, old_bytes.size()) != old_bytes) {
      return VelmoraError::message(fmt::format("Member patch anchor changed: {}", hunk.label));
    }
    output.append(input.substr(cursor, position - cursor));
    output.append(new_bytes);
    cursor = position + old_bytes.size();
    change += static_cast<std::int64_t>(after->size()) - static_cast<std::int64_t>(before->size());
  }
  output.append(input.substr(cursor));
  if (digest::sha256_hex(output) != expected_output) {
    return VelmoraError::message("Member patch result failed verification");
  }
  if (recipe.name.ends_with(".class")) TRY(ParsedClass::parse(output));
  return output;
}

std::string MemberPatchCatalog::canonical(std::string_view digest) const {
  for (const auto& recipe : recipes_) {
    if (recipe.after == digest) return recipe.canonical_after;
  }
  return std::string(digest);
}

bool MemberPatchCatalog::can_apply(std::string_view name, std::string_view image, std::string_view target) const {
  if (failed()) return false;
  const std::string digest = digest::sha256_hex(image);
  for (const auto& recipe : recipes_) {
    if (!recipe.legacy_restore && recipe.name == name && recipe.before == digest && recipe.canonical_after == target) {
      return true;
    }
  }
  return false;
}

Result<std::string> MemberPatchCatalog::apply(std::string_view name, std::string_view image,
                                              std::string_view target) const {
  if (failed()) return VelmoraError::message(failure_);
  const std::string digest = digest::sha256_hex(image);
  for (const auto& recipe : recipes_) {
    if (!recipe.legacy_restore && recipe.name == name && recipe.before == digest && recipe.canonical_after == target) {
      return splice(recipe, image, false);
    }
  }
  return VelmoraError::message(fmt::format("No reviewed member patch for {}", name));
}

Result<std::string> MemberPatchCatalog::restore(std::string_view name, std::string_view current,
                                                std::string_view original) const {
  if (current == original) return std::string(current);
  if (failed()) return VelmoraError::message(failure_);
  const std::string target = digest::sha256_hex(original);
  using Path = std::vector<const Recipe*>;
  std::deque<std::pair<std::string, Path>> queue;
  queue.emplace_back(digest::sha256_hex(current), Path{});
  std::set<std::string> expanded;
  std::optional<std::pair<const Recipe*, Path>> candidate;
  const auto unwind = [&](const Path& path) -> Result<std::string> {
    std::string image(current);
    for (const Recipe* recipe : path) image = TRY(splice(*recipe, image, true));
    return image;
  };
  while (!queue.empty()) {
    auto [digest, path] = std::move(queue.front());
    queue.pop_front();
    if (!candidate) {
      for (const auto& recipe : recipes_) {
        if (recipe.legacy_restore && recipe.name == name && recipe.before == digest && recipe.canonical_after == target) {
          candidate.emplace(&recipe, path);
          break;
        }
      }
    }
    if (digest == target) {
      std::string restored = TRY(unwind(path));
      if (restored != original) return VelmoraError::message("Member restoration failed verification");
      return restored;
    }
    if (!expanded.insert(digest).second) continue;
    for (const auto& recipe : recipes_) {
      if (!recipe.legacy_restore && recipe.name == name && recipe.after == digest) {
        Path next = path;
        next.push_back(&recipe);
        queue.emplace_back(recipe.before, std::move(next));
      }
    }
  }
  if (!candidate) return VelmoraError::message(fmt::format("No reviewed member restoration for {}; JAR preserved", name));
  const std::string unwound = TRY(unwind(candidate->second));
  return splice(*candidate->first, unwound, false);
}

const MemberPatchCatalog& catalog() {
  static const MemberPatchCatalog loaded = MemberPatchCatalog::load(embedded_member_patch_catalog());
  return loaded;
}

std::string canonical(std::string_view digest) { return catalog().canonical(digest); }
bool can_apply(std::string_view name, std::string_view image, std::string_view target) {
  return catalog().can_apply(name, image, target);
}
Result<std::string> apply(std::string_view name, std::string_view image, std::string_view target) {
  return catalog().apply(name, image, target);
}
Result<std::string> restore(std::string_view name, std::string_view current, std::string_view original) {
  return catalog().restore(name, current, original);
}

}  // namespace velmora::jar::performance::surgical
