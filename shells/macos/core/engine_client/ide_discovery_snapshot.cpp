#include "engine_client/ide_discovery_snapshot.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const auto& item) { return unicode::canonicallyEqual(item, text); });
}

std::optional<std::string> findEqual(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (unicode::canonicallyEqual(item, text)) return item;
  }
  return std::nullopt;
}

std::vector<std::string> deduplicatedApplicationNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string t = trimmed(name);
    if (t.empty() || contains(out, t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> deduplicatedNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::vector<std::string> lowered;
  for (const auto& name : names) {
    std::string t = trimmed(name);
    if (t.empty()) continue;
    std::string lower = unicode::lowercased(t);
    if (contains(lowered, lower)) continue;
    lowered.push_back(std::move(lower));
    out.push_back(std::move(t));
  }
  return out;
}

// A flat runtime key whose value does not decode counts as absent.
template <class T>
std::optional<T> tolerant(const Keyed& k, std::string_view key) {
  const Value* value = k.present(key);
  if (value == nullptr) return std::nullopt;
  auto decoded = T::decode(*value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::optional<IdeDiscoveryCoverage> ideDiscoveryCoverageFromText(std::string_view text) {
  if (text == "complete") return IdeDiscoveryCoverage::complete;
  if (text == "truncated") return IdeDiscoveryCoverage::truncated;
  return std::nullopt;
}

IdeDiscoveryEntry::IdeDiscoveryEntry(Fields fields) {
  auto shared = std::make_shared<Shared>();
  const Fields& f = shared->fields = std::move(fields);
  std::vector<std::string> withSelected{f.applicationName};
  withSelected.insert(withSelected.end(), f.availableApplications.begin(), f.availableApplications.end());
  shared->applicationOptions = deduplicatedApplicationNames(withSelected);
  shared->selectableApplications = deduplicatedApplicationNames(f.availableApplications);
  shared->environmentOptions = deduplicatedNames(f.availableEnvironments);
  shared_ = std::move(shared);
}

Decoded<IdeDiscoveryEntry> IdeDiscoveryEntry::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "IdeDiscoveryEntry"));
  Fields f;
  f.id = TRY(k.required("id", string));
  f.displayName = TRY(k.required("display_name", string));
  f.productName = TRY(k.required("product_name", string));
  f.productVersion = TRY(k.optional("product_version", string));
  f.applicationName = TRY(k.required("application_name", string));
  f.availableApplications = TRY(k.orDefault("available_applications", stringList, {}));
  f.availableEnvironments = TRY(k.orDefault("available_environments", stringList, {}));
  f.applicationEnvironments =
      TRY(k.orDefault("application_environments", [](const Value& v) { return map(v, string); }, {}));
  f.databaseCapabilities = TRY(k.orDefault(
      "database_capabilities", [](const Value& v) { return map(v, IdeDiscoveryDatabaseCapability::decode); }, {}));
  f.applicationServerPorts =
      TRY(k.orDefault("application_server_ports", [](const Value& v) { return map(v, integer<std::uint16_t>); }, {}));
  f.powerSaveMode = TRY(k.optional("power_save_mode", boolean));
  f.fastServerMode = TRY(k.optional("fast_server_mode", IdeDiscoveryFastServerMode::decode));
  f.applicationFastServerModes = TRY(k.orDefault(
      "application_fast_server_modes", [](const Value& v) { return map(v, IdeDiscoveryFastServerMode::decode); }, {}));
  f.minimalUITheme = TRY(k.optional("minimal_ui_theme", MinimalUIThemeState::decode));
  f.productModelVerificationSkip =
      TRY(k.optional("productmodel_verification_skip", IdeDiscoveryProductModelVerificationSkip::decode));
  f.apd = TRY(k.optional("apd", IdeDiscoveryAPDMetadata::decode));
  f.diskUsage = TRY(k.optional("disk_usage", IdeDiscoveryDiskUsage::decode));
  f.companyID = TRY(k.optional("company_id", string));
  f.companyName = TRY(k.optional("company_name", string));
  f.logoPath = TRY(k.optional("logo_path", string));
  f.projectRoot = TRY(k.required("project_root", string));
  f.confidence = TRY(k.required("confidence", decodeIdeDiscoveryConfidence));
  f.evidence = TRY(k.required("evidence", [](const Value& v) { return list(v, IdeDiscoveryEvidence::decode); }));
  if (k.present("runtime_metadata")) {
    f.runtimeMetadata = TRY(k.optional("runtime_metadata", IdeDiscoveryRuntimeMetadata::decode));
  } else {
    auto ide = tolerant<IdeRuntimeMetadata>(k, "ide_metadata");
    if (!ide) ide = tolerant<IdeRuntimeMetadata>(k, "ide_installation");
    auto jdk = tolerant<IdeJDKRuntimeMetadata>(k, "jdk_metadata");
    if (!jdk) jdk = tolerant<IdeJDKRuntimeMetadata>(k, "project_jdk");
    auto open = tolerant<IdeOpenCommandMetadata>(k, "open_command");
    if (ide || jdk || open) f.runtimeMetadata = IdeDiscoveryRuntimeMetadata{ide, jdk, open, {}};
  }
  f.serverLaunchProfileRecommendation =
      TRY(k.optional("server_launch_profile_recommendation", IdeServerLaunchProfileRecommendation::decode));
  f.lastSeenUnixMs = TRY(k.required("last_seen_unix_ms", integer<std::uint64_t>));
  return IdeDiscoveryEntry(std::move(f));
}

std::optional<IdeRuntimeMetadata> IdeDiscoveryEntry::ideMetadata() const {
  return shared_->fields.runtimeMetadata ? shared_->fields.runtimeMetadata->ide : std::nullopt;
}
std::optional<IdeJDKRuntimeMetadata> IdeDiscoveryEntry::jdkMetadata() const {
  return shared_->fields.runtimeMetadata ? shared_->fields.runtimeMetadata->jdk : std::nullopt;
}
std::optional<IdeOpenCommandMetadata> IdeDiscoveryEntry::openCommand() const {
  return shared_->fields.runtimeMetadata ? shared_->fields.runtimeMetadata->openCommand : std::nullopt;
}

std::optional<std::string> IdeDiscoveryEntry::selectedIDEAppPath() const {
  const auto ide = ideMetadata();
  if (!ide || !ide->appPath) return std::nullopt;
  std::string path = trimmed(*ide->appPath);
  if (path.empty()) return std::nullopt;
  return path;
}

bool IdeDiscoveryEntry::isPolicyCenter() const {
  return unicode::caseInsensitiveEqual(trimmed(shared_->fields.productName), "PolicyCenter");
}

bool IdeDiscoveryEntry::hasServerApplication() const { return contains(shared_->selectableApplications, "Server"); }

bool IdeDiscoveryEntry::hasSelectedApplicationRunConfiguration() const {
  return std::any_of(shared_->fields.evidence.begin(), shared_->fields.evidence.end(),
                     [](const auto& e) { return e.marker == "selected_application_run_configuration"; });
}

std::string IdeDiscoveryEntry::preferredApplicationName(const std::optional<std::string>& override) const {
  if (override) {
    const std::string t = trimmed(*override);
    if (!t.empty()) {
      if (auto found = findEqual(shared_->applicationOptions, t)) return *found;
    }
  }
  const std::string selected = trimmed(shared_->fields.applicationName);
  if (auto found = findEqual(shared_->applicationOptions, selected)) return *found;
  if (!shared_->applicationOptions.empty()) return shared_->applicationOptions.front();
  return selected;
}

std::string IdeDiscoveryEntry::openIDEApplicationName(std::string_view selectedApplicationName) const {
  const std::string t = trimmed(selectedApplicationName);
  if (!t.empty()) return findEqual(shared_->applicationOptions, t).value_or(t);
  return trimmed(preferredApplicationName());
}

std::optional<std::string> IdeDiscoveryEntry::applicationEnvironment(
    const std::optional<std::string>& applicationName) const {
  if (!applicationName) return std::nullopt;
  const std::string t = trimmed(*applicationName);
  if (t.empty()) return std::nullopt;
  const auto it = shared_->fields.applicationEnvironments.find(t);
  if (it == shared_->fields.applicationEnvironments.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> IdeDiscoveryEntry::environmentOptions(
    const std::optional<std::string>& forApplicationName) const {
  std::vector<std::string> out = shared_->environmentOptions;
  if (auto env = applicationEnvironment(forApplicationName)) {
    const std::string t = trimmed(*env);
    const bool offered =
        std::any_of(out.begin(), out.end(), [&](const auto& o) { return unicode::caseInsensitiveEqual(o, t); });
    if (!t.empty() && !offered) out.push_back(t);
  }
  return out;
}

std::optional<std::string> IdeDiscoveryEntry::confirmedEnvironmentName(
    const std::optional<std::string>& override, const std::optional<std::string>& applicationName) const {
  const auto options = environmentOptions(applicationName);
  auto match = [&](const std::string& wanted) -> std::optional<std::string> {
    for (const auto& o : options) {
      if (unicode::caseInsensitiveEqual(o, wanted)) return o;
    }
    return std::nullopt;
  };
  if (override) {
    const std::string t = trimmed(*override);
    if (!t.empty()) {
      if (auto found = match(t)) return found;
    }
  }
  if (auto env = applicationEnvironment(applicationName)) {
    const std::string t = trimmed(*env);
    if (!t.empty()) return match(t);
  }
  return std::nullopt;
}

std::string IdeDiscoveryEntry::preferredEnvironmentName(const std::optional<std::string>& override,
                                                        const std::optional<std::string>& applicationName) const {
  if (auto confirmed = confirmedEnvironmentName(override, applicationName)) return *confirmed;
  if (!shared_->environmentOptions.empty()) return shared_->environmentOptions.front();
  return {};
}

std::optional<IdeDiscoveryDatabaseCapability> IdeDiscoveryEntry::databaseCapability(
    const std::optional<std::string>& environment) const {
  if (!environment) return std::nullopt;
  const std::string t = trimmed(*environment);
  if (t.empty()) return std::nullopt;
  if (const auto it = shared_->fields.databaseCapabilities.find(t); it != shared_->fields.databaseCapabilities.end())
    return it->second;
  for (const auto& [key, value] : shared_->fields.databaseCapabilities) {
    if (unicode::caseInsensitiveEqual(key, t)) return value;
  }
  return std::nullopt;
}

const IdeDiscoveryFastServerMode* IdeDiscoveryEntry::fastServerModeOf(std::string_view applicationName) const {
  const std::string t = trimmed(applicationName);
  if (t.empty()) return nullptr;
  if (const auto it = shared_->fields.applicationFastServerModes.find(t);
      it != shared_->fields.applicationFastServerModes.end()) {
    return &it->second;
  }
  if (unicode::canonicallyEqual(t, trimmed(shared_->fields.applicationName)) && shared_->fields.fastServerMode)
    return &*shared_->fields.fastServerMode;
  return nullptr;
}

std::optional<IdeDiscoveryFastServerMode> IdeDiscoveryEntry::fastServerMode(
    const std::optional<std::string>& applicationName) const {
  if (!applicationName) return std::nullopt;
  const auto* mode = fastServerModeOf(*applicationName);
  return mode ? std::optional(*mode) : std::nullopt;
}

bool IdeDiscoveryEntry::hasSameVisibleState(const IdeDiscoveryEntry& other) const {
  if (shared_ == other.shared_) return true;
  Fields a = shared_->fields;
  a.lastSeenUnixMs = other.shared_->fields.lastSeenUnixMs;
  return a == other.shared_->fields;
}

bool IdeDiscoveryEntry::operator==(const IdeDiscoveryEntry& other) const {
  if (shared_ == other.shared_) return true;
  return shared_->fields == other.shared_->fields && shared_->applicationOptions == other.shared_->applicationOptions &&
         shared_->selectableApplications == other.shared_->selectableApplications &&
         shared_->environmentOptions == other.shared_->environmentOptions;
}

// The pages apply the user's overrides to every entry on every pass, and an override that changes
// nothing must not copy the whole record: such a call shares this entry's fields.
IdeDiscoveryEntry IdeDiscoveryEntry::withApplicationName(std::string_view name) const {
  const std::string t = trimmed(name);
  const std::string& applicationName = t.empty() ? shared_->fields.applicationName : t;
  const auto* mode = fastServerModeOf(applicationName);
  const auto& current = shared_->fields.fastServerMode;
  if (applicationName == shared_->fields.applicationName && (mode ? current && *current == *mode : !current))
    return *this;
  Fields f = shared_->fields;
  f.applicationName = applicationName;
  f.fastServerMode = mode ? std::optional(*mode) : std::nullopt;
  return IdeDiscoveryEntry(std::move(f));
}

IdeDiscoveryEntry IdeDiscoveryEntry::withProductIdentity(std::string name, std::optional<std::string> version) const {
  Fields f = shared_->fields;
  f.productName = std::move(name);
  f.productVersion = std::move(version);
  return IdeDiscoveryEntry(std::move(f));
}

IdeDiscoveryEntry IdeDiscoveryEntry::withDisplayName(std::string_view name) const {
  const std::string t = trimmed(name);
  if (t.empty() || t == shared_->fields.displayName) return *this;
  Fields f = shared_->fields;
  f.displayName = t;
  return IdeDiscoveryEntry(std::move(f));
}

IdeDiscoveryEntry IdeDiscoveryEntry::withCompanyName(const std::optional<std::string>& name) const {
  const std::string t = name ? trimmed(*name) : std::string();
  auto company = t.empty() ? std::nullopt : std::optional<std::string>(t);
  if (company == shared_->fields.companyName) return *this;
  Fields f = shared_->fields;
  f.companyName = std::move(company);
  return IdeDiscoveryEntry(std::move(f));
}

Decoded<IdeDiscoverySnapshot> IdeDiscoverySnapshot::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "IdeDiscoverySnapshot"));
  IdeDiscoverySnapshot out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.observedAtUnixMs = TRY(k.required("observed_at_unix_ms", integer<std::uint64_t>));
  if (const Value* disk = k.present("disk_usage_observed_at_unix_ms")) {
    if (auto v = integer<std::uint64_t>(*disk)) out.diskUsageObservedAtUnixMs = *v;
  }
  out.mode = TRY(k.required("mode", string));
  out.coverage = TRY(k.orDefault(
      "coverage",
      [](const Value& v) -> Decoded<IdeDiscoveryCoverage> {
        const auto text = TRY(string(v));
        const auto coverage = ideDiscoveryCoverageFromText(text);
        if (!coverage)
          return std::unexpected(DecodingError{"cannot initialize IdeDiscoveryCoverage from `" + text + "`"});
        return *coverage;
      },
      IdeDiscoveryCoverage::truncated));
  out.cacheRecoveryRequired = TRY(k.orDefault("cache_recovery_required", boolean, false));
  out.platform = TRY(k.required("platform", string));
  out.searchRoot = TRY(k.required("search_root", string));
  out.summary = TRY(k.required("summary", [](const Value& v) {
    using R = IdeDiscoverySummary;
    static const auto kTable = decoding::table<R>(
        "IdeDiscoverySummary", decoding::required("directories_seen", &R::directoriesSeen, integer<std::int64_t>),
        decoding::required("candidates_seen", &R::candidatesSeen, integer<std::int64_t>),
        decoding::required("matched", &R::matched, integer<std::int64_t>));
    return kTable.decode(v);
  }));
  out.entries = TRY(k.required("entries", [](const Value& v) { return list(v, IdeDiscoveryEntry::decode); }));
  out.confirmedAbsentExplicitProjectRoots = TRY(k.orDefault("confirmed_absent_explicit_project_roots", stringList, {}));
  out.scanWarnings = TRY(k.orDefault("scan_warnings", stringList, {}));
  return out;
}

Decoded<IdeDiscoverySnapshot> IdeDiscoverySnapshot::decode(std::string_view text) {
  return decodeDocument(text, [](const Value& v) { return IdeDiscoverySnapshot::decode(v); });
}

std::vector<IdeDiscoveryEntry> IdeDiscoveryCanonicalOrdering::sorted(const std::vector<IdeDiscoveryEntry>& entries) {
  struct IndexedEntry {
    std::size_t offset;
    const IdeDiscoveryEntry* entry;
    int confidenceOrder;
    std::string foldedDisplayName;
    std::string normalizedProjectRoot;
  };
  std::vector<IndexedEntry> indexed;
  indexed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string root = normalizedProjectPath(e.projectRoot());
    if (!root.empty()) {
      std::error_code ec;
      const auto resolved = std::filesystem::weakly_canonical(root, ec);
      if (!ec) root = resolved.string();
      while (root.size() > 1 && root.back() == '/') root.pop_back();
    }
    indexed.push_back({i, &e, static_cast<int>(e.confidence()), unicode::lowercasedPOSIX(e.displayName()), root});
  }
  std::sort(indexed.begin(), indexed.end(), [](const IndexedEntry& a, const IndexedEntry& b) {
    return std::tie(a.confidenceOrder, a.foldedDisplayName, a.entry->displayName(), a.normalizedProjectRoot,
                    a.entry->projectRoot(), a.offset) < std::tie(b.confidenceOrder, b.foldedDisplayName,
                                                                 b.entry->displayName(), b.normalizedProjectRoot,
                                                                 b.entry->projectRoot(), b.offset);
  });
  std::vector<IdeDiscoveryEntry> out;
  out.reserve(indexed.size());
  for (const auto& i : indexed) out.push_back(*i.entry);
  return out;
}

}  // namespace velmora::mac
