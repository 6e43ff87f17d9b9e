/*
 * Filters the running applications down to live Codex ones, has CodexApplicationReusePolicy choose
 * between reuse, refusal and launch, and ties a reuse decision back to a concrete application. The
 * wait polls through a caller-supplied snapshot function until something routable appears. Bundle
 * lookup only gathers candidates in a fixed order; ranking them is left to
 * CodexApplicationLaunchPolicy. No state is kept between calls.
 */
#include "codex_routing/codex_application_discovery.hpp"

#include <algorithm>


namespace velmora::mac {

namespace D = CodexApplicationDiscovery;

CodexApplicationSnapshot D::snapshot(const std::vector<CodexRunningApplication>& running,
                                     const std::set<std::int32_t>& isolatedProcessIDs) {
  CodexApplicationSnapshot out;
  // Undated applications become candidates too, although they never reach routable: the policy
  // must see them to refuse when a regular process has no launch date.
  std::vector<CodexRunningApplicationCandidate> candidates;
  for (const auto& application : running) {
    if (application.record.bundleIdentifier != CodexApplicationLaunchPolicy::bundleIdentifier ||
        application.record.isTerminated)
      continue;
    out.allProcessIDs.insert(application.processID);
    out.regular.push_back(application);
    candidates.push_back({application.processID, application.record.launchDate,
                          isolatedProcessIDs.contains(application.processID)});
  }
  out.regularProcessIDs = out.allProcessIDs;
  for (const auto& application : out.regular)
    if (application.record.launchDate) out.routable.push_back(application);
  // Earliest launch first, then the smaller process id.
  std::stable_sort(out.routable.begin(), out.routable.end(), [](const auto& a, const auto& b) {
    // The dereferences rely on the loop above, which copies only dated applications into routable.
    // The front entry can differ from the reuse decision, because a legacy isolated process
    // launched earliest sorts first here while the policy prefers a regular one.
    if (*a.record.launchDate != *b.record.launchDate) return *a.record.launchDate < *b.record.launchDate;
    return a.processID < b.processID;
  });
  out.reuseDecision = CodexApplicationReusePolicy::decision(candidates);
  return out;
}

std::optional<std::pair<CodexRunningApplication, CodexDate>> D::reusableApplication(
    const std::vector<CodexRunningApplication>& among, const CodexApplicationReuseDecision& decision) {
  if (decision.kind != CodexApplicationReuseDecision::Kind::reuse) return std::nullopt;
  const auto it = std::find_if(among.begin(), among.end(),
                               [&](const auto& application) { return application.processID == decision.processID; });
  // A process id can be reused by the system, so the id alone does not identify the instance; a
  // changed or absent launch date yields no application.
  if (it == among.end() || !it->record.launchDate || *it->record.launchDate != decision.launchDate) return std::nullopt;
  return std::pair{*it, decision.launchDate};
}

CodexApplicationSnapshot D::waitForRegistration(double timeout, const std::function<CodexApplicationSnapshot()>& take,
                                                std::stop_token task,
                                                const std::function<bool(std::chrono::milliseconds)>& sleep) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
  while (true) {
    auto snapshot = take();
    // The checks follow the take, so even a zero timeout yields one real snapshot. A sleep may run
    // past the deadline, and one more snapshot is then taken before returning.
    if (!snapshot.routable.empty() || task.stop_requested() || !(Clock::now() < deadline)) return snapshot;
    if (!sleep(std::chrono::milliseconds(50))) return snapshot;
  }
}

std::vector<CodexApplicationCandidate> D::applicationCandidates(
    const std::optional<std::string>& routeHandlerURL, const std::optional<std::string>& bundleIdentifierURL,
    const std::function<std::optional<CodexApplicationCandidate>(const std::string&)>& inspect) {
  std::vector<std::string> urls = {CodexApplicationLaunchPolicy::canonicalApplicationPath};
  if (routeHandlerURL) urls.push_back(*routeHandlerURL);
  if (bundleIdentifierURL) urls.push_back(*bundleIdentifierURL);
  urls.push_back(CodexApplicationLaunchPolicy::legacyApplicationPath);
  std::vector<CodexApplicationCandidate> out;
  for (const auto& url : urls)
    if (auto candidate = inspect(url)) out.push_back(std::move(*candidate));
  return out;
}

std::string D::processIDListDescription(const std::set<std::int32_t>& processIDs) {
  std::string out;
  for (const auto id : processIDs) {
    // The separator goes before every id but the first, so {42, 7} gives "7,42".
    if (!out.empty()) out += ",";
    out += std::to_string(id);
  }
  return out;
}

}  // namespace velmora::mac
