/*
 * Stores and reads the Spotlight settings, brings project roots to one comparable form, and builds
 * and parses the mdutil calls. Settings pass through UserDefaults under two keys: the mode, and an
 * older Boolean that is written along with it and read when the mode is absent or not understood.
 * Roots go through normalizedProjectRoot both on loading and on saving, so the sets compare by
 * plain string equality. administratorCommand and systemState work over the same volumePaths list,
 * so what is switched is also what is judged.
 */
#include "spotlight/spotlight_indexing_preference.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "overview/overview_process_grouping.hpp"
#include "spotlight/spotlight_exclusion_paths.hpp"
#include "support/preference_values.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Indexed by the enumerator's numeric value in both directions, so the order must stay that of
// SpotlightIndexingMode.
constexpr std::array<std::string_view, 3> kModes{"normal", "projectsOnly", "systemWideDisabled"};

std::string lexicallyStandardized(std::string_view absolute) {
  return OverviewProcessGrouping::normalizedProjectPath(absolute);
}

}  // namespace

std::string_view rawValue(SpotlightIndexingMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

std::optional<SpotlightIndexingMode> spotlightIndexingModeFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == text) return static_cast<SpotlightIndexingMode>(i);
  }
  return std::nullopt;
}

void UnavailableSpotlightProjectExclusionExecutor::excludedPaths(SpotlightReply<SpotlightPaths> reply) {
  reply(std::unexpected(SpotlightError{SpotlightProjectExclusionError::unavailable}));
}

void UnavailableSpotlightProjectExclusionExecutor::setExcluded(bool excluded, const std::string& path,
                                                               SpotlightReply<void> reply) {
  // A path no system could take is refused as such before the missing framework is reported.
  const char* home = std::getenv("HOME");
  if (const auto normalized = SpotlightExclusionPaths::normalizedPath(path, excluded, true, home ? home : "");
      !normalized) {
    reply(std::unexpected(SpotlightError{normalized.error()}));
    return;
  }
  reply(std::unexpected(SpotlightError{SpotlightProjectExclusionError::unavailable}));
}

namespace SpotlightIndexingPreference {

bool load(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  // Only a missing key takes the default. A stored value of another type, or a text that is not
  // understood, reads as false.
  if (!value) return defaultValue;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  if (const auto* text = std::get_if<std::string>(&*value)) return booleanFromText(*text).value_or(false);
  return false;
}

void persist(bool value, UserDefaults& defaults, const std::string& key) { defaults.set(key, value); }

std::optional<SpotlightIndexingMode> mode(std::string_view stored) {
  // Blanks around the text and letter case are dropped first, so " Projects-Only " gives
  // projectsOnly, while "projects only" matches nothing and gives none.
  const std::string lowered = unicode::lowercased(text::trim(stored));
  if (lowered == "normal") return SpotlightIndexingMode::normal;
  if (lowered == "projectsonly" || lowered == "projects_only" || lowered == "projects-only") {
    return SpotlightIndexingMode::projectsOnly;
  }
  if (lowered == "systemwidedisabled" || lowered == "system_wide_disabled" || lowered == "system-wide-disabled") {
    return SpotlightIndexingMode::systemWideDisabled;
  }
  return std::nullopt;
}

SpotlightIndexingMode loadMode(const UserDefaults& defaults, const std::string& modeKey, const std::string& legacyKey) {
  const auto value = defaults.object(modeKey);
  if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) {
    if (const auto m = mode(*text)) return *m;
  }
  // The older flag knows two states: true gives systemWideDisabled, false or missing gives
  // projectsOnly. The mode normal can therefore come from the mode key alone.
  return load(defaults, legacyKey) ? SpotlightIndexingMode::systemWideDisabled : SpotlightIndexingMode::projectsOnly;
}

void persistMode(SpotlightIndexingMode m, UserDefaults& defaults, const std::string& modeKey,
                 const std::string& legacyKey) {
  defaults.set(modeKey, std::string(rawValue(m)));
  // Keeps the older flag in step, so the fallback in loadMode never revives a system-wide
  // switch-off that has since been undone.
  defaults.set(legacyKey, m == SpotlightIndexingMode::systemWideDisabled);
}

std::optional<std::string> normalizedProjectRoot(std::string_view root) {
  // Trimming serves this test alone. The text goes on untrimmed because a folder name may end in a
  // blank; a leading blank fails the check for "/" below.
  if (text::trim(root).empty()) return std::nullopt;
  std::string expanded(root);
  // Expands "~" and "~/work" but not "~name/work", which then fails the check for an absolute
  // path.
  if (expanded.starts_with("~") && (expanded.size() == 1 || expanded[1] == '/')) {
    const char* home = std::getenv("HOME");
    expanded = std::string(home ? home : "") + expanded.substr(1);
  }
  if (!expanded.starts_with('/')) return std::nullopt;
  std::string path = lexicallyStandardized(expanded);
  // realpath allocates the result when given a null buffer, so it is freed here. It returns null
  // for a folder that does not exist, and the lexical form is then kept, so the root of a deleted
  // folder can still be compared and removed.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  path = OverviewProcessGrouping::normalizedProjectPath(path);
  // Tested after links are resolved, so a link that leads to "/" or to a volume root is refused as
  // well.
  if (path.empty() || path == "/" || path == dataVolumePath || path == prebootVolumePath) return std::nullopt;
  return path;
}

SpotlightPaths loadManagedProjectRoots(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  const auto* list = value ? std::get_if<std::vector<std::string>>(&*value) : nullptr;
  SpotlightPaths roots;
  if (list == nullptr) return roots;
  for (const auto& root : *list) {
    // Entries that are no valid root are dropped, and two spellings of one folder collapse into a
    // single set element.
    if (auto normalized = normalizedProjectRoot(root)) roots.insert(std::move(*normalized));
  }
  return roots;
}

void persistManagedProjectRoots(const SpotlightPaths& roots, UserDefaults& defaults, const std::string& key) {
  SpotlightPaths normalized;
  for (const auto& root : roots) {
    if (auto n = normalizedProjectRoot(root)) normalized.insert(std::move(*n));
  }
  // The set's order makes the stored list sorted and free of duplicates. An empty set is stored as
  // an empty list; the key is not removed.
  defaults.set(key, std::vector<std::string>(normalized.begin(), normalized.end()));
}

// For true the script reads: do shell script "/usr/bin/mdutil -i off /System/Volumes/Data" with
// administrator privileges. The parts are joined without quoting, which holds while they are
// constants without blanks, quotes or backslashes; a new entry in volumePaths must keep to that.
SpotlightIndexingCommand administratorCommand(bool settingDisabled) {
  std::string joined = mdutilExecutablePath + " -i " + (settingDisabled ? "off" : "on");
  for (const auto& volume : volumePaths) joined += " " + volume;
  return {osascriptExecutablePath,
          {"-e", "do shell script \"" + joined + "\" with administrator privileges"},
          settingDisabled};
}

SpotlightIndexingSystemState systemState(std::string_view output) {
  // One set for each volume, where true means disabled. A volume reported both ways ends with two
  // elements and one never reported with none; neither counts as an answer below.
  std::vector<std::set<bool>> observations(volumePaths.size());
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t current = none;  // the index of the volume whose lines are read
  std::size_t start = 0;
  // The last pass sets start to size + 1, which ends the loop. A "\r\n" pair yields an extra empty
  // line, which changes nothing.
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = text::trim(output.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('/') && line.ends_with(':')) {
      // Cleared at each heading, so the lines under a volume that is not in volumePaths are not
      // credited to the one before it.
      current = none;
      for (std::size_t i = 0; i < volumePaths.size(); ++i) {
        if (line == volumePaths[i] + ":") current = i;
      }
    } else if (current != none) {
      const std::string lowered = unicode::lowercased(line);
      if (lowered.find("indexing") != std::string::npos) {
        // "Indexing and searching disabled." records true and "Indexing enabled." records false. A
        // line with both words counts as disabled, because that test comes first.
        if (lowered.find("disabled") != std::string::npos) {
          observations[current].insert(true);
        } else if (lowered.find("enabled") != std::string::npos) {
          observations[current].insert(false);
        }
      }
    }
  }
  std::vector<bool> taken;
  for (const auto& o : observations) {
    if (o.size() == 1) taken.push_back(*o.begin());
  }
  // One volume without a clear answer makes the whole result unknown, rather than judging by the
  // rest. With the single entry now in volumePaths, mixed cannot arise here; it needs at least two
  // volumes that disagree.
  if (taken.size() < volumePaths.size()) return SpotlightIndexingSystemState::unknown;
  if (std::ranges::all_of(taken, [](bool d) { return d; })) return SpotlightIndexingSystemState::disabled;
  if (std::ranges::none_of(taken, [](bool d) { return d; })) return SpotlightIndexingSystemState::enabled;
  return SpotlightIndexingSystemState::mixed;
}

bool statusOutput(std::string_view output, bool confirmsDisabled) {
  const auto state = systemState(output);
  // Unknown and mixed confirm neither direction, so a false result for "disabled" does not mean
  // that indexing is enabled.
  return confirmsDisabled ? state == SpotlightIndexingSystemState::disabled
                          : state == SpotlightIndexingSystemState::enabled;
}

}  // namespace SpotlightIndexingPreference

}  // namespace velmora::mac
