#pragma once
// What the router needs to know before it starts a new Codex session: which Codex processes run
// (a snapshot with its reuse decision), which running application a reuse decision names, a
// bounded wait for a launched application to appear, which application bundles could be launched
// for a route, and the text of a set of process ids in log lines. The running applications and the
// bundles come from the caller (the platform's process list and bundle reads); the rules are here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "codex_routing/codex_application_policy.hpp"
#include "codex_routing/codex_isolated_profile_directories.hpp"

namespace velmora::mac {

struct CodexRunningApplication {
  std::int32_t processID = 0;
  CodexRunningApplicationRecord record;
};

struct CodexApplicationSnapshot {
  std::set<std::int32_t> allProcessIDs;
  std::set<std::int32_t> regularProcessIDs;  // every Codex application is a regular one
  std::vector<CodexRunningApplication> regular;   // in the platform's order
  std::vector<CodexRunningApplication> routable;  // those with a launch date, primary first
  CodexApplicationReuseDecision reuseDecision;
};

namespace CodexApplicationDiscovery {
// The Codex applications among the running ones (the bundle identifier, not terminating); a
// process with an adopted isolated profile folder is a legacy isolated one for the reuse decision.
CodexApplicationSnapshot snapshot(const std::vector<CodexRunningApplication>& running,
                                  const std::set<std::int32_t>& isolatedProcessIDs);
// The application a reuse decision names, with the decision's launch date: the first of `among`
// with its process id, and only when its launch date is still the decision's.
std::optional<std::pair<CodexRunningApplication, CodexDate>> reusableApplication(
    const std::vector<CodexRunningApplication>& among, const CodexApplicationReuseDecision& decision);
// Takes snapshots until one has a routable application, the task is cancelled or `timeout` seconds
// (a negative one counts as 0) have passed, `sleep` (50 ms, false when cancelled) between them;
// the last snapshot taken.
CodexApplicationSnapshot waitForRegistration(double timeout, const std::function<CodexApplicationSnapshot()>& take,
                                             std::stop_token task,
                                             const std::function<bool(std::chrono::milliseconds)>& sleep);
// The bundles to consider for a route, in this order: "/Applications/ChatGPT.app", the handler of
// the route, the application of the bundle identifier, "/Applications/Codex.app" (the two lookups
// absent when there is none; duplicates kept), each only when `inspect` makes a candidate of it.
std::vector<CodexApplicationCandidate> applicationCandidates(
    const std::optional<std::string>& routeHandlerURL, const std::optional<std::string>& bundleIdentifierURL,
    const std::function<std::optional<CodexApplicationCandidate>(const std::string&)>& inspect);
// Ascending, decimal, joined by "," ("" for none).
std::string processIDListDescription(const std::set<std::int32_t>& processIDs);

}  // namespace CodexApplicationDiscovery

}  // namespace velmora::mac
