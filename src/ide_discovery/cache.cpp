/*
 * Saves discovery snapshots as a JSON cache file and turns that file back into a seed for a scan,
 * a disk-usage map or a list of entries. Loading runs through one size-bounded read, then JSON
 * decoding, then a check of schema and age against a time given by the caller. Restoring entries
 * without a scan probes their project roots on disk again and refreshes what was stored about them
 * before sorting and cutting the list. The calls share no state but the file, and drop duplicate
 * projects by path key.
 */
#include "ide_discovery/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ide_discovery/disk_usage.hpp"
#include "ide_discovery/path_rules.hpp"
#include "ide_discovery/project_logo.hpp"
#include "ide_runtime/cache_file.hpp"
#include "json/decode.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/path_query.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wall_clock.hpp"
#include "project/zedorizid_project.hpp"
#include "storage/disk_usage_json.hpp"
#include "text/text.hpp"

namespace velmora::ide_discovery {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return text::trim(text).empty(); }

// What reading the cache file gave, before any parsing.
struct CacheText {
  // Starts as missing, so a default CacheText means that there is no cache file.
  enum class State { missing, oversized, not_utf8, text } state = State::missing;
  std::string text;
  IoError error;  // not_utf8

  static CacheText of(State state) {
    CacheText out;
    out.state = state;
    return out;
  }
};

// The size bound is checked on the metadata, so an oversized file is never read; a file that
// grows past it while being read counts as oversized too.
Result<CacheText> read_cache_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that does not exist counts as missing. Other failures, such as a denied
    // permission, are returned as errors so that callers can report them.
    if (errno == ENOENT) return CacheText{};
    return IoError::last();
  }
  if (static_cast<std::uint64_t>(st.st_size) > kDiscoveryCacheSizeLimit)
    return CacheText::of(CacheText::State::oversized);

  // Non-blocking, so a named pipe put in place of the file cannot hold the discovery.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // The file can disappear between the stat and the open, which is the same as never having been
    // there.
    if (errno == ENOENT) return CacheText{};
    return IoError::last();
  }
  std::string bytes;
  // Only a hint from the earlier metadata; the loop below reads to the real end, whatever the size
  // was.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal before it got any data is simply repeated.
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    // Checked before appending, so `bytes` never grows past the limit. A file of exactly the limit
    // is still accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kDiscoveryCacheSizeLimit) {
      return CacheText::of(CacheText::State::oversized);
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(bytes)) {
    CacheText out = CacheText::of(CacheText::State::not_utf8);
    out.error = IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8");
    return out;
  }
  CacheText out = CacheText::of(CacheText::State::text);
  out.text = std::move(bytes);
  return out;
}

// A time of observation later than `now` gives age 0, so a clock that was set back does not
// discard the cache. With `now` at 1000 and an observation at 1500, the plain unsigned subtraction
// would wrap to a huge age. An age equal to the maximum is still usable.
bool usable(std::string_view schema_version, std::uint64_t observed_at, std::uint64_t now) {
  if (schema_version != kIdeDiscoverySchema) return false;
  const std::uint64_t age = now > observed_at ? now - observed_at : 0;
  return age <= kDiscoveryCacheMaxAgeMs;
}

// The reduced form of a usable cache; nothing for any problem.
std::optional<CachedIdeDiscoverySnapshot> read_usable_reduced(const fs::path& path, std::uint64_t now) {
  auto text = read_cache_text(path);
  if (!text || text->state != CacheText::State::text) return std::nullopt;
  auto cached = read_cached_ide_discovery_snapshot(text->text);
  // The age can only be judged after decoding, as the observation time is stored inside the
  // document.
  if (!cached || !usable(cached->schema_version, cached->observed_at_unix_ms, now)) return std::nullopt;
  return std::move(*cached);
}

// The reader's or the system's own message, without the error kind's prefix.
std::string reader_message(const VelmoraError& error) {
  if (const auto* json = error.as<VelmoraError::Json>()) return json->error.text();
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

// No field is required. An entry without a project root decodes to an empty one, which the users
// of these entries skip as blank, and a last-seen time of 0 stands for one that was not recorded.
Result<CachedIdeDiscoveryEntry> read_cached_entry(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct CachedIdeDiscoveryEntry"));
  CachedIdeDiscoveryEntry entry;
  entry.project_root = TRY(object.or_default("project_root", json::read_string, std::string()));
  entry.disk_usage = TRY(object.optional("disk_usage", storage::read_project_disk_usage));
  entry.last_seen_unix_ms = TRY(object.or_default("last_seen_unix_ms", json::read_u64, 0));
  return entry;
}

// Only the two fields that `usable` needs are required; the others fall back to defaults. This
// keeps the reduced form readable where the full snapshot fails to decode.
Result<CachedIdeDiscoverySnapshot> read_cached_snapshot_value(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct CachedIdeDiscoverySnapshot"));
  CachedIdeDiscoverySnapshot snapshot;
  snapshot.schema_version = TRY(object.required("schema_version", json::read_string));
  snapshot.observed_at_unix_ms = TRY(object.required("observed_at_unix_ms", json::read_u64));
  snapshot.disk_usage_observed_at_unix_ms = TRY(object.optional("disk_usage_observed_at_unix_ms", json::read_u64));
  snapshot.search_root = TRY(object.or_default("search_root", json::read_string, std::string()));
  const auto read_entries = [](const json::Value& list) { return json::read_list(list, read_cached_entry); };
  snapshot.entries = TRY(object.or_default("entries", read_entries, std::vector<CachedIdeDiscoveryEntry>{}));
  return snapshot;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return paths::components(a.native()) == paths::components(b.native());
}

// Uses lstat, so a link has the type of a link and matches neither a directory nor a regular file.
bool own_type_is(const fs::path& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The cached logo, when it still is a plain supported file directly in the logos folder,
// reached without a link: the canonical logo path.
std::optional<fs::path> revalidated_logo(const fs::path& root, const fs::path& logo) {
  // The extension and the absolute path are checked first, as they need no access to the disk.
  if (!logo.is_absolute() || !is_supported_logo_extension(logo)) return std::nullopt;
  const fs::path folder = project_logos_dir(root);
  if (!own_type_is(folder, S_IFDIR) || !own_type_is(logo, S_IFREG)) return std::nullopt;
  auto canonical_folder = platform::canonicalize(folder);
  auto canonical_logo = platform::canonicalize(logo);
  if (!canonical_folder || !canonical_logo) return std::nullopt;
  // The canonical folder must equal the folder as given, so a link in any directory above it, not
  // just at its end, refuses the logo.
  if (!same_components(*canonical_folder, folder)) return std::nullopt;
  const auto parent = paths::parent(canonical_logo->native());
  // The parent must be the logos folder itself. A logo in a subfolder "sub" has "sub" as its
  // parent and is refused.
  if (!parent || !same_components(fs::path(*parent), *canonical_folder)) return std::nullopt;
  return std::move(*canonical_logo);
}

// Called before new evidence with the same marker is added, so that restoring a cached entry again
// does not pile up duplicates.
void erase_markers(std::vector<IdeDiscoveryEvidence>& evidence, std::initializer_list<std::string_view> markers) {
  std::erase_if(evidence, [&](const IdeDiscoveryEvidence& item) {
    return std::find(markers.begin(), markers.end(), item.marker) != markers.end();
  });
}

}  // namespace

std::uint64_t unix_time_millis() { return platform::unix_time_millis(); }

Result<CachedIdeDiscoverySnapshot> read_cached_ide_discovery_snapshot(std::string_view text) {
  return json::read_document(text, read_cached_snapshot_value);
}

// The full snapshot is written. The reduced reader takes the few fields it needs from the same
// file, so renaming one of those affects both forms.
Status write_cache_snapshot(const fs::path& cache_path, const IdeDiscoverySnapshot& snapshot) {
  return ide_runtime::replace_cache_file(cache_path, to_json_text(snapshot, true));
}

// A missing, damaged or outdated cache gives an empty map without a reason. When two entries share
// a path key the later one replaces the earlier, unlike in the seed and the restored lists, where
// the first is kept.
CachedDiskUsageMap read_cached_disk_usage_map(const fs::path& cache_path, std::uint64_t now_unix_ms) {
  CachedDiskUsageMap map;
  auto cached = read_usable_reduced(cache_path, now_unix_ms);
  if (!cached) return map;
  for (const auto& entry : cached->entries) {
    if (blank(entry.project_root) || !entry.disk_usage) continue;
    map.insert_or_assign(path_key(entry.project_root), *entry.disk_usage);
  }
  return map;
}

// Empty both when there is no usable cache and when a usable one did not record this time.
std::optional<std::uint64_t> read_cached_disk_usage_observed_at(const fs::path& cache_path, std::uint64_t now_unix_ms) {
  auto cached = read_usable_reduced(cache_path, now_unix_ms);
  if (!cached) return std::nullopt;
  return cached->disk_usage_observed_at_unix_ms;
}

// The two flags tell different stories. `recovery_required` means a file is there but its content
// cannot be used; `truncated` means the file could not be read or held more projects than the
// limit. A missing file sets neither and adds no warning.
CachedDiscoverySeed read_cache_seed(const fs::path& cache_path, std::uint64_t now_unix_ms) {
  CachedDiscoverySeed seed;
  const std::string where = paths::display(cache_path);
  auto text = read_cache_text(cache_path);
  if (!text) {
    seed.warnings.push_back(
        fmt::format("failed to read IDE discovery cache {}: {}", where, reader_message(text.error())));
    seed.truncated = true;
    return seed;
  }
  switch (text->state) {
    case CacheText::State::missing:
      return seed;
    case CacheText::State::oversized:
      seed.warnings.push_back(fmt::format("ignored oversized IDE discovery cache {}", where));
      seed.recovery_required = true;
      return seed;
    case CacheText::State::not_utf8:
      seed.warnings.push_back(fmt::format("ignored malformed IDE discovery cache {}: {}", where, text->error.text()));
      seed.recovery_required = true;
      return seed;
    case CacheText::State::text:
      break;
  }
  auto snapshot = read_ide_discovery_snapshot(text->text);
  if (!snapshot) {
    seed.warnings.push_back(
        fmt::format("failed to decode IDE discovery cache {}: {}", where, reader_message(snapshot.error())));
    seed.recovery_required = true;
    return seed;
  }
  // An outdated cache or one of another schema is an ordinary case, so it asks for recovery
  // without a warning.
  if (!usable(snapshot->schema_version, snapshot->observed_at_unix_ms, now_unix_ms)) {
    seed.recovery_required = true;
    return seed;
  }

  std::unordered_set<std::string> taken;
  for (auto& entry : snapshot->entries) {
    if (blank(entry.project_root)) continue;
    std::string key = path_key(entry.project_root);
    if (taken.contains(key)) continue;
    // Tested after the duplicate check, so only a further distinct project trips the limit. A file
    // with exactly the limit of distinct roots followed by repeats of them ends without a warning.
    if (taken.size() >= kDiscoveryCacheSeedLimit) {
      seed.warnings.push_back("cached project-entry limit reached");
      seed.truncated = true;
      break;
    }
    taken.insert(std::move(key));
    seed.entries.push_back(std::move(entry));
  }
  return seed;
}

// Has three outcomes: an error for a file that cannot be read as text, an empty optional for a
// cache that is absent or unusable, and otherwise a restore, whose entry list may itself be empty.
Result<std::optional<CacheOnlyRestore>> read_cache_snapshot(const fs::path& cache_path, std::size_t limit,
                                                            std::uint64_t now_unix_ms) {
  auto text = TRY(read_cache_text(cache_path));
  switch (text.state) {
    case CacheText::State::missing:
    // An oversized file is treated like an absent one here, whereas read_cache_seed warns about
    // it.
    case CacheText::State::oversized:
      return std::optional<CacheOnlyRestore>();
    case CacheText::State::not_utf8:
      return text.error;
    case CacheText::State::text:
      break;
  }
  auto reduced = read_cached_ide_discovery_snapshot(text.text);
  // Malformed JSON also ends up here and gives the empty optional, not an error.
  if (!reduced || !usable(reduced->schema_version, reduced->observed_at_unix_ms, now_unix_ms)) {
    return std::optional<CacheOnlyRestore>();
  }

  CacheOnlyRestore restore;
  restore.observed_at_unix_ms = reduced->observed_at_unix_ms;
  restore.disk_usage_observed_at_unix_ms = reduced->disk_usage_observed_at_unix_ms;
  if (!blank(reduced->search_root)) restore.search_root = reduced->search_root;

  // Decodes the same text a second time in its full form, which keeps stored details such as the
  // display name. If that fails, the reduced entries still supply the roots, and each project is
  // classified anew from disk.
  auto full = read_ide_discovery_snapshot(text.text);
  if (full && usable(full->schema_version, full->observed_at_unix_ms, now_unix_ms)) {
    restore.entries = restore_cached_entries(*full, limit);
  } else {
    restore.entries = restore_cached_entries(*reduced, limit);
  }
  return std::optional<CacheOnlyRestore>(std::move(restore));
}

std::vector<IdeDiscoveryEntry> restore_cached_entries(const IdeDiscoverySnapshot& cached, std::size_t limit) {
  std::vector<IdeDiscoveryEntry> restored;
  std::unordered_set<std::string> taken;
  for (const auto& cached_entry : cached.entries) {
    auto root = validated_cached_project_root(cached_entry.project_root);
    if (!root) continue;
    // The key comes from the validated root, not the stored text, so two cached paths that lead to
    // the same root give one entry, the first.
    if (!taken.insert(path_key(*root)).second) continue;
    const std::uint64_t last_seen = cached_entry.last_seen_unix_ms;
    IdeDiscoveryEntry entry = sanitize_cached_membership_entry(cached_entry, *root);
    // The old size markers have to go before the refresh, which is handed this evidence list, or
    // the outcome of an earlier refresh would remain in it.
    erase_markers(entry.evidence, {"disk_usage_cached_size", "disk_usage_cached_size_refresh_error"});
    entry.disk_usage =
        cached_entry.disk_usage
            ? std::optional(refresh_cached_project_disk_usage(*root, *cached_entry.disk_usage, entry.evidence))
            : std::nullopt;
    // Sanitizing stamps the entry with the current time. A recorded time is put back here, while 0
    // keeps the new stamp.
    if (last_seen != 0) entry.last_seen_unix_ms = last_seen;
    restored.push_back(std::move(entry));
  }
  sort_and_truncate_cached_entries(restored, limit);
  return restored;
}

std::vector<IdeDiscoveryEntry> restore_cached_entries(const CachedIdeDiscoverySnapshot& cached, std::size_t limit) {
  std::vector<IdeDiscoveryEntry> restored;
  std::unordered_set<std::string> taken;
  for (const auto& cached_entry : cached.entries) {
    auto root = validated_cached_project_root(cached_entry.project_root);
    if (!root) continue;
    std::string key = path_key(*root);
    if (taken.contains(key)) continue;
    // The key is taken only after the classification succeeds, so a root that fails it does not
    // block a later entry for the same project.
    auto entry = classify_zedorizid_membership_project(*root);
    if (!entry) continue;
    if (cached_entry.disk_usage) {
      entry->disk_usage = refresh_cached_project_disk_usage(*root, *cached_entry.disk_usage, entry->evidence);
    }
    if (cached_entry.last_seen_unix_ms != 0) entry->last_seen_unix_ms = cached_entry.last_seen_unix_ms;
    taken.insert(std::move(key));
    restored.push_back(std::move(*entry));
  }
  sort_and_truncate_cached_entries(restored, limit);
  return restored;
}

// Canonicalizing fails for a project that has been deleted or moved, which drops it from the
// restore. The probe gets both the stored and the canonical path, and any outcome other than a
// found root counts as invalid.
std::optional<fs::path> validated_cached_project_root(std::string_view root) {
  if (blank(root)) return std::nullopt;
  auto canonical = platform::canonicalize(fs::path(root));
  if (!canonical) return std::nullopt;
  auto probe = probe_exact_project_root(fs::path(root), *canonical);
  if (auto* found = std::get_if<ProbeFound>(&probe)) return std::move(found->root);
  return std::nullopt;
}

// Works on its own copy of the entry. The identity comes from the validated root and replaces what
// the cache held, while a display name is kept unless it is blank. Product data is read again from
// disk, and the logo and company fields survive only if the logo file still passes its checks.
IdeDiscoveryEntry sanitize_cached_membership_entry(IdeDiscoveryEntry entry, const fs::path& root) {
  entry.id = paths::display(root);
  entry.project_root = entry.id;
  entry.confidence = IdeDiscoveryConfidence::high;
  entry.last_seen_unix_ms = unix_time_millis();
  if (blank(entry.display_name)) entry.display_name = project_display_name(root);

  const fs::path properties = project::ZedorizidProject(root).product_properties();
  auto product = read_product_metadata(properties);
  // A product name missing on disk becomes the default, and a missing version clears the cached
  // one, so neither field keeps an outdated value.
  entry.product_name = product.product_name.value_or(std::string(kDefaultProductName));
  entry.product_version = std::move(product.product_version);

  erase_markers(entry.evidence, {"product_properties"});
  entry.evidence.push_back({"product_properties", paths::display(properties)});
  // Removed before the logo is looked at, so the two early returns below leave no logo evidence
  // behind.
  erase_markers(entry.evidence, {"company_logo"});

  if (!entry.logo_path) {
    clear_cached_membership_logo(entry);
    return entry;
  }
  auto logo = revalidated_logo(root, fs::path(*entry.logo_path));
  auto company_id = logo ? company_id_from_logo_path(*logo) : std::nullopt;
  if (!company_id) {
    clear_cached_membership_logo(entry);
    return entry;
  }
  // The name is derived before the id is moved into the entry on the next line; the other order
  // would read a moved-from string.
  entry.company_name = company_name_from_logo_id(*company_id);
  entry.company_id = std::move(*company_id);
  entry.logo_path = paths::display(*logo);
  entry.evidence.push_back({"company_logo", *entry.logo_path});
  return entry;
}

// Sorting comes first so that the limit keeps the front of the final order, not of the cache's
// order. Five entries with a limit of 3 lose the last two, and a limit of 0 empties the list.
void sort_and_truncate_cached_entries(std::vector<IdeDiscoveryEntry>& entries, std::size_t limit) {
  sort_discovery_entries(entries);
  if (entries.size() > limit) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(limit), entries.end());
}

IdeDiscoverySnapshot snapshot_from_result(std::string mode, std::string search_root, DiscoveryResult result,
                                          std::uint64_t observed_at_unix_ms) {
  IdeDiscoverySnapshot snapshot;
  snapshot.observed_at_unix_ms = observed_at_unix_ms;
  snapshot.mode = std::move(mode);
  snapshot.coverage = result.truncated ? IdeDiscoveryCoverage::truncated : IdeDiscoveryCoverage::complete;
  snapshot.cache_recovery_required = result.cache_recovery_required;
  snapshot.search_root = std::move(search_root);
  // The entry count must be taken before the entries are moved out on the next line, or the
  // summary would report 0.
  snapshot.summary = {result.directories_seen, result.candidates_seen, result.entries.size()};
  snapshot.entries = std::move(result.entries);
  snapshot.scan_warnings = std::move(result.warnings);
  return snapshot;
}

// Marked as truncated so that the coverage does not present an empty list as the complete result
// of a scan.
IdeDiscoverySnapshot empty_snapshot(std::string search_root) {
  DiscoveryResult nothing;
  nothing.truncated = true;
  return snapshot_from_result("cache", std::move(search_root), std::move(nothing), unix_time_millis());
}

}  // namespace velmora::ide_discovery
