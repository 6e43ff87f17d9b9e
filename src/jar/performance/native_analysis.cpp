#include "jar/performance/native_analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "jar/performance/surgical/member_patches.hpp"

namespace velmora::jar::performance {

namespace {

using Row = fast_server_mode_project::FastServerModeProjectComponentReport;

const std::string* entry_bytes(const WorkingState& state, std::string_view key, std::string_view name) {
  const auto jar = state.find(std::string(key));
  if (jar == state.end()) return nullptr;
  const auto entry = jar->second.find(std::string(name));
  return entry == jar->second.end() ? nullptr : &entry->second;
}

bool at_after(const Entry& entry, const std::optional<std::string>& digest) {
  return digest && (*digest == entry.after ||
                    std::find(entry.accepted_after.begin(), entry.accepted_after.end(), *digest) !=
                        entry.accepted_after.end());
}

bool allows_absence(const Entry& entry) {
  return std::find(entry.before.begin(), entry.before.end(), std::nullopt) != entry.before.end();
}

bool matches(const Variant& variant, const WorkingState& state) {
  for (const auto& requirement : variant.requires_) {
    const auto digest = entry_hash(state, requirement.jar, requirement.name);
    if (!digest || std::find(requirement.sha256.begin(), requirement.sha256.end(), *digest) == requirement.sha256.end()) {
      return false;
    }
  }
  for (const auto& entry : variant.entries) {
    if (!state.contains(entry.jar)) return false;
    const auto digest = entry_hash(state, entry.jar, entry.name);
    if (at_after(entry, digest)) continue;
    if (digest) {
      const bool known = std::find(entry.before.begin(), entry.before.end(), digest) != entry.before.end();
      if (!known || !surgical::can_apply(entry.name, *entry_bytes(state, entry.jar, entry.name), entry.after)) {
        return false;
      }
      continue;
    }
    if (!allows_absence(entry) || !entry.name.ends_with(".class")) return false;
  }
  return true;
}

auto effect_of(const Variant& variant) {
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> triples;
  for (const auto& entry : variant.entries) triples.emplace_back(entry.jar, entry.name, entry.after);
  return triples;
}

std::string unsupported_reason(const Unit& unit, const std::vector<const Variant*>& candidates,
                               const std::map<std::string, std::string>& failures) {
  for (const auto& variant : unit.variants) {
    for (const auto& entry : variant.entries) {
      const auto failure = failures.find(entry.jar);
      if (failure != failures.end()) return failure->second;
    }
  }
  if (candidates.empty()) return "runtime methods or companion APIs do not match a reviewed point patch";
  return "ambiguous runtime signatures";
}

void mark_unsupported(Row& row, std::string_view reason) {
  row.status = "unsupported";
  row.active = false;
  row.warning = fmt::format("{} is not applied: {}.", row.title, reason);
}

// The post-images of the variant's entries that are not yet at `after`, or the first error.
Result<std::vector<std::pair<const Entry*, std::string>>> project_variant(const Variant& variant,
                                                                          const WorkingState& state,
                                                                          const PayloadLookup& lookup) {
  std::vector<std::pair<const Entry*, std::string>> images;
  for (const auto& entry : variant.entries) {
    if (at_after(entry, entry_hash(state, entry.jar, entry.name))) continue;
    if (const std::string* bytes = entry_bytes(state, entry.jar, entry.name)) {
      images.emplace_back(&entry, TRY(surgical::apply(entry.name, *bytes, entry.after)));
      continue;
    }
    const auto payload = entry.name.ends_with(".class") && allows_absence(entry) ? lookup(entry.payload) : std::nullopt;
    if (!payload) return VelmoraError::message("Missing native optimization input");
    images.emplace_back(&entry, std::string(*payload));
  }
  return images;
}

}  // namespace

std::optional<std::string> entry_hash(const WorkingState& state, std::string_view key, std::string_view name) {
  const std::string* bytes = entry_bytes(state, key, name);
  if (!bytes) return std::nullopt;
  return surgical::canonical(hash(*bytes));
}

Analysis analyze(const std::vector<Unit>& units, const std::map<std::string, Jar>& located,
                 const std::map<std::string, std::string>& failures, bool project, const PayloadLookup& lookup) {
  Analysis analysis;
  for (const auto& [key, jar] : located) analysis.projected.emplace(key, jar.entries);
  for (const auto& unit : units) {
    Row row;
    row.id = unit.id;
    row.title = unit.title;
    row.effect = unit.effect;
    row.scope = "runtime";
    std::vector<const Variant*> candidates;
    for (const auto& variant : unit.variants) {
      if (matches(variant, analysis.projected)) candidates.push_back(&variant);
    }
    const bool chosen = !candidates.empty() && std::all_of(candidates.begin(), candidates.end(), [&](const Variant* v) {
      return effect_of(*v) == effect_of(*candidates.front());
    });
    if (!chosen) {
      mark_unsupported(row, unsupported_reason(unit, candidates, failures));
      analysis.rows.push_back(std::move(row));
      continue;
    }
    const Variant& variant = *candidates.front();
    row.active = std::all_of(variant.entries.begin(), variant.entries.end(), [&](const Entry& entry) {
      return at_after(entry, entry_hash(analysis.projected, entry.jar, entry.name));
    });
    row.status = row.active ? "active" : "inactive";
    std::set<std::string> paths;
    for (const auto& entry : variant.entries) paths.insert(located.at(entry.jar).path.string());
    row.relative_paths.assign(paths.begin(), paths.end());
    if (project) {
      auto images = project_variant(variant, analysis.projected, lookup);
      if (!images) {
        mark_unsupported(row, images.error().text());
      } else {
        for (auto& [entry, bytes] : *images) analysis.projected[entry->jar][entry->name] = std::move(bytes);
      }
    }
    analysis.rows.push_back(std::move(row));
  }
  return analysis;
}

void merge_projected_rows(std::vector<Row>& current, const std::vector<Row>& projected) {
  for (std::size_t i = 0; i < std::min(current.size(), projected.size()); ++i) {
    if (current[i].status == "unsupported" && projected[i].status != "unsupported") {
      current[i].status = "inactive";
      current[i].warning.reset();
      current[i].relative_paths = projected[i].relative_paths;
    }
  }
}

}  // namespace velmora::jar::performance
