/*
 * Builds the picture of an IDE installation's plug-ins for one project. The product metadata gives
 * a data-directory selector, which with the home directory gives the default configuration
 * directory; the project's active profile then settles the directories really used. From there the
 * disabled list is read, bundled and user plug-ins are scanned into one catalog, and that catalog
 * is filtered, linked and sorted into the snapshot. The revision ties the snapshot to its
 * directories and the exact contents of the disabled list, so that a later save can detect a
 * change.
 */
#include "ide_plugins/inspection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "ide_plugins/bounded_file.hpp"
#include "ide_plugins/plugin_id.hpp"
#include "ide_plugins/plugin_scan.hpp"
#include "ide_plugins/profile.hpp"
#include "ide_plugins/zip_archive.hpp"
#include "json/parse.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::ide_plugins {
namespace {

constexpr std::string_view kSelectorArgument = "-Didea.paths.selector=";
constexpr std::string_view kPlatformPrefixArgument = "-Didea.platform.prefix=";

// Null covers a non-object, an absent key and a value of another type alike, so callers treat odd
// metadata as simply not there.
const json::Value* array_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* value = object.find(key);
  return value != nullptr && value->kind() == json::Value::Kind::array ? value : nullptr;
}

// The string elements of every "launch" element's "additionalJvmArguments" starting with the
// prefix, as their remainders.
template <class Visit>
bool for_each_launch_argument(const json::Value& product_info, std::string_view prefix, Visit& visit) {
  const auto* launches = array_member(product_info, "launch");
  if (launches == nullptr) return false;
  for (const auto& launch : launches->items()) {
    // The visitor sees each launch element before that element's arguments, and returning true
    // from either callback ends the whole walk.
    if (visit.launch(launch)) return true;
    const auto* arguments = array_member(launch, "additionalJvmArguments");
    if (arguments == nullptr) continue;
    for (const auto& argument : arguments->items()) {
      if (argument.kind() != json::Value::Kind::string || !argument.string().starts_with(prefix)) continue;
      if (visit.argument(std::string_view(argument.string()).substr(prefix.size()))) return true;
    }
  }
  return false;
}

// The top-level name wins. Otherwise launch elements are tried in order, each with its own name
// first and its selector arguments second, so an argument in the first element beats a name in the
// second.
std::optional<std::string> data_directory_selector(const json::Value& product_info) {
  if (auto top = json_string(product_info, "dataDirectoryName")) return top;
  struct {
    std::optional<std::string> found;
    bool launch(const json::Value& element) {
      found = json_string(element, "dataDirectoryName");
      return found.has_value();
    }
    bool argument(std::string_view rest) {
      const auto trimmed = text::trim(rest);
      // A blank selector is passed over and the search goes on.
      if (trimmed.empty()) return false;
      found = std::string(trimmed);
      return true;
    }
  } search;
  for_each_launch_argument(product_info, kSelectorArgument, search);
  return search.found;
}

// The selector becomes one directory name below the home directory, so separators and the dot
// names, which could point elsewhere, are refused along with empty and overlong values.
bool is_safe_selector(std::string_view selector) {
  if (selector.size() > kMaxSelectorBytes) return false;
  // The length 5 is spelled out because the literal begins with a NUL.
  if (selector.find_first_of(std::string_view("\0\n\r/\\", 5)) != std::string_view::npos) return false;
  return selector != "." && selector != ".." && !selector.empty();
}

std::string sha256_revision(std::string_view bytes) { return "sha256:" + digest::sha256_hex(bytes); }

// Leaves out dots and slashes, so a prefix cannot change the directory of the archive entry name
// built from it.
bool is_prefix_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string folded_name(const IdePluginRecord& record) { return text::ascii_lower(record.name); }

// The catalog in snapshot order, essential plug-ins dropped and module dependencies named by the
// plug-in that provides them.
std::vector<IdePluginRecord> assemble_catalog(CatalogMap catalog, const std::set<std::string>& essential,
                                              const std::set<std::string>& disabled) {
  // Essential plug-ins go before the module map is built, so a requirement on one keeps its raw
  // name and matches no record in the result.
  for (const auto& id : essential) catalog.erase(id);

  std::map<std::string, std::string> modules;
  for (const auto& [id, candidate] : catalog) {
    // Plain assignment lets a real plug-in id override a module of the same name, in either
    // iteration order. Between two plug-ins that provide the same module, try_emplace keeps the
    // first one visited.
    modules[id] = id;
    for (const auto& module : candidate.provided_modules) modules.try_emplace(module, id);
  }
  std::vector<IdePluginRecord> records;
  records.reserve(catalog.size());
  for (auto& [id, candidate] : catalog) {
    std::set<std::string> required;
    for (const auto& entry : candidate.record.required_plugin_ids) {
      const auto mapped = modules.find(entry);
      // Names without a known provider are kept unchanged. Two modules of one provider merge into
      // a single id in the set.
      required.insert(mapped == modules.end() ? entry : mapped->second);
    }
    // Needed again after mapping: a plug-in that requires a module it provides itself now points
    // at its own id.
    required.erase(id);
    candidate.record.required_plugin_ids.assign(required.begin(), required.end());
    candidate.record.enabled = !disabled.contains(id);
    records.push_back(std::move(candidate.record));
  }
  // Sorts by name without regard to ASCII case; the id breaks ties, so the order does not depend
  // on how the catalog was iterated.
  std::stable_sort(records.begin(), records.end(), [](const IdePluginRecord& a, const IdePluginRecord& b) {
    const auto fa = folded_name(a);
    const auto fb = folded_name(b);
    if (fa != fb) return fa < fb;
    return a.id < b.id;
  });
  return records;
}

// Covers the two directories and the disabled list, not the catalog, so adding a plug-in to a
// scanned directory leaves the revision as it was.
std::string snapshot_revision(const ProductContext& context, const DisabledPluginState& disabled) {
  std::string input = "ide-plugin-snapshot-v1";
  // The NUL cannot occur in a path, so it keeps neighbouring fields apart: "/a" with "/b/c" hashes
  // differently from "/a/b" with "/c".
  input.push_back('\0');
  input += paths::display(context.config_directory);
  input.push_back('\0');
  input += paths::display(context.plugins_directory);
  input.push_back('\0');
  input += disabled.revision;
  return sha256_revision(input);
}

}  // namespace

Result<DisabledPluginState> read_disabled_plugin_state(const std::filesystem::path& path) {
  DisabledPluginState state;
  struct stat st {};
  // A path whose status can't be read gives the state of an absent file, with no ids, rather than
  // an error.
  if (::stat(path.c_str(), &st) == 0) {
    // The second query does not follow links, so a symbolic link is refused even when it leads to
    // a regular file.
    if (::lstat(path.c_str(), &st) != 0) return VelmoraError::io_last();
    if (!S_ISREG(st.st_mode)) {
      return VelmoraError::message(
          fmt::format("disabled plugin settings are not a regular file: {}", paths::display(path)));
    }
    state.contents = TRY(read_bounded_file(path, kMaxDisabledPluginsBytes, "disabled plugin settings"));
    state.exists = true;
    if (!text::is_valid_utf8(state.contents)) {
      return VelmoraError::message(
          fmt::format("disabled plugin settings are not valid UTF-8: {}", paths::display(path)));
    }
    const std::string_view contents = state.contents;
    std::size_t start = 0;
    while (start < contents.size()) {
      auto end = contents.find('\n', start);
      if (end == std::string_view::npos) end = contents.size();
      const auto id = text::trim(contents.substr(start, end - start));
      // Ids are trimmed, blank lines skipped and duplicates merged, while `contents` keeps the raw
      // bytes for the revision.
      if (!id.empty()) state.disabled_ids.emplace(id);
      start = end + 1;
    }
  }
  // The leading byte tells an absent file from an empty one, which would otherwise hash the same.
  // Since the raw contents follow, even reordered lines or changed spacing give a new revision.
  std::string input(1, state.exists ? '\1' : '\0');
  input += state.contents;
  state.revision = sha256_revision(input);
  return state;
}

// Merges the ids listed in the product metadata with those found in the application info inside
// app.jar. The second source is best effort: an archive or entry that can't be read adds nothing
// and raises no error.
std::set<std::string> resolve_essential_plugin_ids(const std::filesystem::path& ide_app_path,
                                                   const json::Value& product_info) {
  std::set<std::string> ids;
  if (const auto* listed = array_member(product_info, "essentialPlugins")) {
    for (const auto& element : listed->items()) {
      if (element.kind() != json::Value::Kind::string) continue;
      const auto trimmed = text::trim(element.string());
      if (!trimmed.empty()) ids.emplace(trimmed);
    }
  }
  auto archive = open_zip_file(ide_app_path / "Contents" / "lib" / "app.jar");
  if (!archive) return ids;

  struct {
    std::set<std::string> names;
    bool launch(const json::Value&) { return false; }
    bool argument(std::string_view rest) {
      const auto prefix = text::trim(rest);
      if (!prefix.empty() && std::all_of(prefix.begin(), prefix.end(), is_prefix_character)) {
        // A prefix "Abc" gives "idea/AbcApplicationInfo.xml"; the set drops repeats from several
        // launch elements.
        names.insert(fmt::format("idea/{}ApplicationInfo.xml", prefix));
      }
      // Returning false keeps the walk going, so the prefixes of all launch elements are
      // collected.
      return false;
    }
  } collect;
  for_each_launch_argument(product_info, kPlatformPrefixArgument, collect);

  constexpr std::string_view kOpen = "<essential-plugin>";
  constexpr std::string_view kClose = "</essential-plugin>";
  for (const auto& name : collect.names) {
    auto bytes = read_zip_entry(*archive, name, kMaxApplicationInfoBytes);
    if (!bytes || !*bytes) continue;
    // Lossy decoding lets the search go on in an entry with invalid bytes.
    const auto info = text::lossy_utf8(**bytes);
    std::size_t pos = 0;
    while (true) {
      // A plain text search, not an XML parse: the tags must match exactly, without attributes,
      // and an unclosed one ends the search of this entry.
      const auto open = info.find(kOpen, pos);
      if (open == std::string::npos) break;
      const auto close = info.find(kClose, open + kOpen.size());
      if (close == std::string::npos) break;
      // With the opening tag at 10 (18 characters long) and the closing one at 40, the id is the
      // 12 characters from 28.
      const auto id = text::trim(std::string_view(info).substr(open + kOpen.size(), close - open - kOpen.size()));
      // Text that is not a valid plug-in id is skipped without failing the inspection.
      if (validate_plugin_id(id)) ids.emplace(id);
      pos = close + kClose.size();
    }
  }
  return ids;
}

Result<Inspection> inspect(const IdePluginInspectRequest& request) {
  std::error_code ec;
  // Resolving links first means that every later bundle path, and the one reported in the
  // snapshot, starts from the real location.
  const auto bundle = std::filesystem::canonical(request.ide_app_path, ec);
  if (ec) {
    return VelmoraError::message(fmt::format("detected IDE application is unavailable at {}: {}",
                                             paths::display(request.ide_app_path),
                                             IoError::from_errno(ec.value()).text()));
  }
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("detected IDE application is not a directory: {}", paths::display(bundle)));
  }

  const auto product_info_path = bundle / "Contents" / "Resources" / "product-info.json";
  const auto product_info_bytes = TRY(read_bounded_file(product_info_path, kMaxProductInfoBytes, "product-info.json"));
  const auto product_info = TRY(json::parse(product_info_bytes));

  const auto selector = data_directory_selector(product_info);
  if (!selector) {
    return VelmoraError::message(
        fmt::format("{} does not declare a JetBrains data-directory selector", paths::display(product_info_path)));
  }
  // Must come before the selector is joined into a path below.
  if (!is_safe_selector(*selector)) {
    return VelmoraError::message("IDE data-directory selector is not a safe path component");
  }

  std::filesystem::path home;
  if (request.home_directory) {
    // The caller's home directory takes precedence, and HOME is consulted only without one. An
    // empty HOME gets past this choice but fails the directory check below.
    home = *request.home_directory;
  } else if (const char* value = std::getenv("HOME"); value != nullptr) {
    home = value;
  } else {
    return VelmoraError::message("HOME is not available");
  }
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message(fmt::format("home directory is unavailable: {}", paths::display(home)));
  }
  const auto default_config = home / "Library" / "Application Support" / "JetBrains" / *selector;

  const auto project_root = TRY(canonical_project_root(request.project_root));
  // The computed directory is only the default handed to the profile lookup; everything after this
  // uses the directories that the lookup returns.
  auto profile = TRY(resolve_active_plugin_profile(project_root, default_config));

  Inspection inspection;
  auto& context = inspection.context;
  context.ide_app_path = bundle;
  context.config_directory = std::move(profile.config_directory);
  context.plugins_directory = std::move(profile.plugins_directory);
  context.confinement_root = std::move(profile.confinement_root);
  context.disabled_plugins_path = context.config_directory / "disabled_plugins.txt";
  // The display name falls back from the metadata to the bundle's file name without its extension,
  // provided that is valid UTF-8, and then to a fixed text.
  if (auto name = json_string(product_info, "name")) {
    context.ide_name = std::move(*name);
  } else if (const auto stem = bundle.stem().native(); !stem.empty() && text::is_valid_utf8(stem)) {
    context.ide_name = stem;
  } else {
    context.ide_name = "JetBrains IDE";
  }
  context.essential_plugin_ids = resolve_essential_plugin_ids(bundle, product_info);
  context.ide_version = json_string(product_info, "version");
  inspection.disabled = TRY(read_disabled_plugin_state(context.disabled_plugins_path));

  CatalogMap catalog;
  auto& snapshot = inspection.snapshot;
  // Bundled plug-ins are scanned before the user's, into the same catalog and warning list; an
  // error from either scan ends the inspection.
  TRY(scan_plugin_directory(bundle / "Contents" / "plugins", PluginSource::Bundled, catalog, snapshot.warnings));
  TRY(scan_plugin_directory(context.plugins_directory, PluginSource::User, catalog, snapshot.warnings));
  // A disabled id with no catalog entry gets no record here but stays in `inspection.disabled`.
  snapshot.plugins =
      assemble_catalog(std::move(catalog), context.essential_plugin_ids, inspection.disabled.disabled_ids);
  snapshot.ide_name = context.ide_name;
  snapshot.ide_version = context.ide_version;
  snapshot.ide_app_path = paths::display(bundle);
  snapshot.config_directory = paths::display(context.config_directory);
  snapshot.disabled_plugins_path = paths::display(context.disabled_plugins_path);
  snapshot.revision = snapshot_revision(context, inspection.disabled);
  return inspection;
}

Result<IdePluginSnapshot> inspect_ide_plugins(const IdePluginInspectRequest& request) {
  return TRY(inspect(request)).snapshot;
}

}  // namespace velmora::ide_plugins
