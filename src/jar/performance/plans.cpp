#include "jar/performance/plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "confined_fs/read.hpp"
#include "jar/performance/surgical/member_patches.hpp"
#include "text/text.hpp"

namespace velmora::jar::performance {

namespace {

constexpr std::string_view kStateLabel = "native optimization state";
constexpr std::uint64_t kReceiptLimit = 2097152;
constexpr std::uint64_t kBackupLimit = 1073741824;

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& jar) {
  return text::lossy_utf8(jar.lexically_relative(root).string());
}

Result<std::optional<std::string>> read_state(const std::filesystem::path& root, const std::filesystem::path& path,
                                              std::uint64_t limit) {
  return confined_fs::read_optional_with_policy(root, path, {limit, true}, kStateLabel);
}

// Some catalogue entry of `key` and `name` ends at canonical `after`, and some accepts `before`.
bool known_to_catalogue(const std::vector<Unit>& units, std::string_view key, std::string_view name,
                        const OwnedEntry& owned) {
  const std::string after = surgical::canonical(owned.after);
  const std::optional<std::string> before =
      owned.before ? std::optional<std::string>(surgical::canonical(*owned.before)) : std::nullopt;
  bool after_known = false;
  bool before_known = false;
  for (const auto& unit : units) {
    for (const auto& variant : unit.variants) {
      for (const auto& entry : variant.entries) {
        if (entry.jar != key || entry.name != name) continue;
        after_known = after_known || entry.after == after;
        const bool in_before = std::find(entry.before.begin(), entry.before.end(), before) != entry.before.end();
        before_known = before_known || in_before ||
                       (before && (*before == entry.after ||
                                   std::find(entry.accepted_after.begin(), entry.accepted_after.end(), *before) !=
                                       entry.accepted_after.end()));
      }
    }
  }
  return after_known && before_known;
}

std::optional<std::string> digest_of(const std::map<std::string, std::string>& entries, const std::string& name) {
  const auto found = entries.find(name);
  if (found == entries.end()) return std::nullopt;
  return hash(found->second);
}

// The current entry is the engine's: at "after" or "before", or absent with a null "before".
bool explained(const std::map<std::string, std::string>& current, const std::string& name, const OwnedEntry& owned) {
  const auto digest = digest_of(current, name);
  if (!digest) return !owned.before;
  return *digest == owned.after || (owned.before && *digest == *owned.before);
}

}  // namespace

std::filesystem::path sidecar(const std::filesystem::path& jar, std::string_view kind) {
  return jar.string() + ".velmora-native-performance." + std::string(kind);
}

Result<std::optional<StoredReceipt>> read_receipt(const std::filesystem::path& root, std::string_view key,
                                                  const Jar& jar, const std::vector<Unit>& units) {
  auto raw = TRY(read_state(root, sidecar(jar.path, "json"), kReceiptLimit));
  if (!raw) return std::optional<StoredReceipt>();
  Receipt receipt = TRY(read_receipt(*raw));
  if (receipt.schema != 1 || receipt.jar != relative_text(root, jar.path) || receipt.entries.empty()) {
    return VelmoraError::message("Native optimization ownership record does not match this JAR");
  }
  auto backup = TRY(read_state(root, sidecar(jar.path, "original"), kBackupLimit));
  if (!backup) return VelmoraError::message("Native optimization original backup is missing");
  if (hash(*backup) != receipt.original_sha256) return VelmoraError::message("Native optimization backup changed");
  std::set<std::string> names;
  for (const auto& [name, owned] : receipt.entries) names.insert(name);
  const auto original = TRY(archive_selected_entries(*backup, names));
  for (const auto& [name, owned] : receipt.entries) {
    if (digest_of(original, name) != owned.before) {
      return VelmoraError::message("Native optimization original entry mismatch");
    }
    if (!known_to_catalogue(units, key, name, owned)) {
      return VelmoraError::message("Unrecognized managed native optimization entry");
    }
  }
  return std::optional<StoredReceipt>(StoredReceipt{std::move(receipt), std::move(*backup), std::move(*raw)});
}

Result<std::vector<Mutation>> plan_enable(const std::filesystem::path& root, const std::vector<Unit>& units,
                                          const std::map<std::string, Jar>& located, const WorkingState& projected) {
  std::vector<Mutation> mutations;
  for (const auto& [key, jar] : located) {
    const auto& desired = projected.at(key);
    if (desired == jar.entries) continue;
    auto stored = TRY(read_receipt(root, key, jar, units));
    Receipt receipt;
    std::optional<std::string> raw;
    std::string baseline_bytes;
    if (stored) {
      receipt = std::move(stored->receipt);
      raw = std::move(stored->raw);
      baseline_bytes = std::move(stored->backup);
    } else {
      receipt.jar = relative_text(root, jar.path);
      receipt.original_sha256 = hash(jar.bytes);
      baseline_bytes = jar.bytes;
    }
    const auto baseline = TRY(archive_selected_entries(baseline_bytes, std::nullopt));
    for (const auto& [name, owned] : receipt.entries) {
      if (!explained(jar.entries, name, owned)) {
        return VelmoraError::message(fmt::format("Managed entry {} changed; preserve this JAR", name));
      }
    }
    for (const auto& [name, bytes] : desired) {
      const auto current = jar.entries.find(name);
      if (current != jar.entries.end() && current->second == bytes) continue;
      const auto managed = receipt.entries.find(name);
      if (managed == receipt.entries.end()) {
        const auto base = baseline.find(name);
        const bool same = (current == jar.entries.end() && base == baseline.end()) ||
                          (current != jar.entries.end() && base != baseline.end() && current->second == base->second);
        if (!same) {
          return VelmoraError::message(fmt::format(
              "Entry {} changed since the first native optimization; restore managed optimizations before applying "
              "this additional patch",
              name));
        }
        receipt.entries[name] = OwnedEntry{digest_of(baseline, name), hash(bytes)};
      } else {
        managed->second.after = hash(bytes);
      }
    }
    const auto backup_path = sidecar(jar.path, "original");
    const auto backup = TRY(read_state(root, backup_path, kBackupLimit));
    if (!backup) {
      mutations.push_back({backup_path, std::nullopt, baseline_bytes, true});
    } else if (*backup != baseline_bytes) {
      return VelmoraError::message("Existing native optimization backup conflicts with current baseline");
    }
    mutations.push_back({sidecar(jar.path, "json"), std::move(raw), render_receipt(receipt), true});
    mutations.push_back({jar.path, jar.bytes, TRY(rebuild(jar.bytes, desired)), false});
  }
  return mutations;
}

Result<std::vector<Mutation>> plan_disable(const std::filesystem::path& root, const std::vector<Unit>& units,
                                           const std::map<std::string, Jar>& located) {
  std::vector<Mutation> mutations;
  for (const auto& [key, jar] : located) {
    auto stored = TRY(read_receipt(root, key, jar, units));
    if (!stored) continue;
    const auto original = TRY(archive_selected_entries(stored->backup, std::nullopt));
    auto desired = jar.entries;
    for (const auto& [name, owned] : stored->receipt.entries) {
      if (!explained(jar.entries, name, owned)) {
        return VelmoraError::message(
            fmt::format("Managed entry {} changed; its optimization cannot be safely restored", name));
      }
      const auto base = original.find(name);
      if (base == original.end()) {
        desired.erase(name);
        continue;
      }
      const auto current = jar.entries.find(name);
      if (current == jar.entries.end()) return VelmoraError::message("Managed class disappeared");
      desired[name] = TRY(surgical::restore(name, current->second, base->second));
    }
    if (desired != jar.entries) mutations.push_back({jar.path, jar.bytes, TRY(rebuild(jar.bytes, desired)), false});
    mutations.push_back({sidecar(jar.path, "json"), std::move(stored->raw), std::nullopt, true});
    mutations.push_back({sidecar(jar.path, "original"), std::move(stored->backup), std::nullopt, true});
  }
  return mutations;
}

}  // namespace velmora::jar::performance
