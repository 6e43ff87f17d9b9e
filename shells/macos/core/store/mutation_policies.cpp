/*
 * Turns the process environment into two decisions: whether live workspace work may run, and which
 * project roots automatic changes must leave alone. Reading the roots fails closed: one bad entry
 * discards the whole list and yields the value that blocks all automatic mutations. Only an unset
 * variable means no exclusions; a set but blank one is invalid.
 */
#include "store/mutation_policies.hpp"

#include <vector>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

bool AppStoreLiveWorkspaceOperationPolicy::allowsLiveWorkspaceOperations(
    const std::map<std::string, std::string>& environment, std::string_view processName, bool hasXCTestRuntime) {
  if (hasXCTestRuntime) return false;
  const auto name = unicode::lowercased(processName);
  if (name.find("xctest") != std::string::npos || name.ends_with("packagetests")) return false;
  return !environment.contains("XCTestConfigurationFilePath") && !environment.contains("XCTestBundlePath");
}

AppStoreAutomaticProjectMutationPolicy::Exclusions AppStoreAutomaticProjectMutationPolicy::exclusions(
    const std::map<std::string, std::string>& environment) {
  const auto variable = environment.find(std::string(environmentKey));
  if (variable == environment.end()) return Exclusions::none();
  const std::string& value = variable->second;
  if (value.size() > 32768) return Exclusions::invalid();
  const auto whole = text::trim(value);
  if (whole.empty()) return Exclusions::invalid();
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  // Runs one step past the end so the last entry is pushed too: "/a;/b" gives two entries, while
  // "/a;" gives "/a" and an empty one, which makes the list invalid below.
  for (std::size_t i = 0; i <= whole.size(); ++i) {
    if (i == whole.size() || whole[i] == ';' || whole[i] == '\n') {
      entries.push_back(whole.substr(start, i - start));
      start = i + 1;
    }
  }
  if (entries.size() > 128) return Exclusions::invalid();
  Exclusions result;
  for (const auto entry : entries) {
    const auto trimmed = text::trim(entry);
    if (trimmed.empty() || trimmed.size() > 4096 || unicode::containsControlCharacter(trimmed) ||
        !isAbsolutePathText(trimmed))
      return Exclusions::invalid();
    auto key = OverviewProcessGrouping::normalizedProjectPath(trimmed);
    if (key.empty() || key.front() != '/') return Exclusions::invalid();
    // Roots that normalize to the same key collapse into one.
    result.rootKeys.insert(std::move(key));
  }
  return result;
}

}  // namespace velmora::mac
