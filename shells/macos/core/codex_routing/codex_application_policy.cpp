/*
 * Ranks installed bundles, builds launch arguments, checks process identity by launch date and
 * decides whether running processes allow reuse. Bundle choice first merges candidates by
 * standardized path, then applies one pairwise preference, which falls back on version comparison.
 * The reuse decision rejects inconsistent input before it looks at the regular processes, and
 * turns to a legacy isolated one only when there are none. Results depend on the arguments, plus
 * path resolution in the freshness check.
 */
#include "codex_routing/codex_application_policy.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "codex_routing/codex_paths.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace L = CodexApplicationLaunchPolicy;

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `a` (already standardized) is preferred over `b`.
bool isPreferred(const CodexApplicationCandidate& a, const CodexApplicationCandidate& b) {
  // Each test decides only when the two sides differ, otherwise the next one runs. The canonical
  // path is compared as exact text, which is why callers standardize the URL first.
  const bool aCanonical = a.url == L::canonicalApplicationPath, bCanonical = b.url == L::canonicalApplicationPath;
  if (aCanonical != bCanonical) return aCanonical;
  const bool aNamed = text::ascii_iequals(lastComponent(a.url), "ChatGPT.app");
  const bool bNamed = text::ascii_iequals(lastComponent(b.url), "ChatGPT.app");
  if (aNamed != bNamed) return aNamed;
  if (const int order = L::compareVersions(a.bundleVersion, b.bundleVersion); order != 0) return order > 0;
  // An absent modification date becomes the minimum date and so loses to any later one.
  const auto aDate = a.modifiedAt.value_or(CodexDate::min()), bDate = b.modifiedAt.value_or(CodexDate::min());
  if (aDate != bDate) return aDate > bDate;
  // The path settles remaining ties, so the choice between different paths does not depend on
  // input order.
  return a.url < b.url;
}

}  // namespace

int CodexApplicationLaunchPolicy::compareVersions(const std::optional<std::string>& left,
                                                  const std::optional<std::string>& right) {
  const std::string leftText = left.value_or(""), rightText = right.value_or("");
  const std::string_view a = text::trim(leftText), b = text::trim(rightText);
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Digit runs are compared as text, so a long run cannot overflow an integer. Leading zeros
      // go first, keeping one digit; then the longer run is the larger number. For "1.10" and
      // "1.9" the runs "10" and "9" have lengths 2 and 1, so the left side is higher.
      auto da = a.substr(i, ei - i), db = b.substr(j, ej - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    // The unsigned cast keeps bytes above 127 ordered after ASCII where plain char is signed.
    const auto ca = static_cast<unsigned char>(text::ascii_lower(a.substr(i, 1))[0]);
    const auto cb = static_cast<unsigned char>(text::ascii_lower(b.substr(j, 1))[0]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text is a prefix of the other, the shorter orders first: "1.2" comes before "1.2.0".
  // Texts such as "1.02" and "1.2" end together and count as equal.
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

std::optional<std::string> CodexApplicationLaunchPolicy::preferredApplicationURL(
    const std::vector<CodexApplicationCandidate>& among) {
  std::map<std::string, CodexApplicationCandidate> byPath;
  // Iterates by copy because the URL is rewritten and the candidate then moved into the map.
  for (auto candidate : among) {
    if (candidate.bundleIdentifier != bundleIdentifier) continue;
    candidate.url = CodexPaths::standardized(candidate.url);
    const auto it = byPath.find(candidate.url);
    if (it == byPath.end())
      byPath.emplace(candidate.url, std::move(candidate));
    else if (isPreferred(candidate, it->second))
      it->second = std::move(candidate);
  }
  // Points into byPath, which is not modified from here on; the URL is copied out before the map
  // is destroyed.
  const CodexApplicationCandidate* best = nullptr;
  for (const auto& [path, candidate] : byPath)
    if (!best || isPreferred(candidate, *best)) best = &candidate;
  if (!best) return std::nullopt;
  return best->url;
}

std::vector<std::string> CodexApplicationLaunchPolicy::startupArguments(
    const std::string& routeURL, const std::string& isolatedUserDataPath,
    const std::optional<std::string>& normalizedProjectRoot) {
  // The profile path is joined to its flag as one argument, while the project root follows its
  // flag as a separate one.
  std::vector<std::string> arguments{"--user-data-dir=" + isolatedUserDataPath};
  if (normalizedProjectRoot) {
    arguments.emplace_back("--open-project");
    arguments.push_back(*normalizedProjectRoot);
  }
  arguments.push_back(routeURL);
  return arguments;
}

CodexDate CodexApplicationLaunchPolicy::minimumOwnerSyncTimestamp(CodexDate forProcessLaunchDate) {
  // Floor rounds down even for dates before the epoch, where a plain duration cast would round up.
  // A launch at 5.1239 s gives 5.123 s, so a record stamped 5.123 s still counts.
  return std::chrono::floor<std::chrono::milliseconds>(forProcessLaunchDate);
}

bool CodexApplicationLaunchPolicy::processLaunchDateMatches(CodexDate captured, std::optional<CodexDate> current) {
  return current && *current == captured;
}

bool CodexApplicationLaunchPolicy::isProvenFreshRequestedApplication(
    const std::string& requestedApplicationURL, const std::optional<std::string>& returnedApplicationURL,
    CodexDate processLaunchDate, CodexDate launchRequestedAt) {
  if (!returnedApplicationURL) return false;
  if (CodexPaths::resolved(requestedApplicationURL) != CodexPaths::resolved(*returnedApplicationURL)) return false;
  // A launch date equal to the request time is accepted.
  return processLaunchDate >= launchRequestedAt;
}

CodexApplicationReuseDecision CodexApplicationReusePolicy::decision(
    const std::vector<CodexRunningApplicationCandidate>& candidates) {
  using Decision = CodexApplicationReuseDecision;
  // The set supplies the ascending unique list for refusals, and a size smaller than the candidate
  // count reveals a repeated id.
  std::set<std::int32_t> ids;
  for (const auto& candidate : candidates) ids.insert(candidate.processID);
  std::vector<std::int32_t> existing(ids.begin(), ids.end());
  if (std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.processID < 1; }) ||
      ids.size() != candidates.size())
    return Decision::refuse(existing);
  if (candidates.empty()) return Decision::launch();
  std::vector<const CodexRunningApplicationCandidate*> regular;
  for (const auto& candidate : candidates)
    if (!candidate.isLegacyIsolated) {
      // One undated regular process refuses the whole set, even beside dated ones, since the
      // earliest launch could not be established. An undated legacy isolated process does not
      // block reuse of a regular one.
      if (!candidate.launchDate) return Decision::refuse(existing);
      regular.push_back(&candidate);
    }
  if (!regular.empty()) {
    const auto* first = *std::min_element(regular.begin(), regular.end(), [](const auto* a, const auto* b) {
      if (*a->launchDate != *b->launchDate) return *a->launchDate < *b->launchDate;
      return a->processID < b->processID;
    });
    return Decision::reuse(first->processID, *first->launchDate);
  }
  // With no regular process left, a single candidate here must be legacy isolated. Two or more of
  // them, or one without a date, end in refusal.
  if (candidates.size() == 1 && candidates.front().launchDate)
    return Decision::reuse(candidates.front().processID, *candidates.front().launchDate);
  return Decision::refuse(existing);
}

}  // namespace velmora::mac
