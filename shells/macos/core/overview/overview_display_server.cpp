// The display server of an overview card and what the card derives from it.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using G = OverviewProcessGrouping;

// Tests that a figure is present, not its size: a process measured at 0 CPU still has figures.
bool hasFigures(const ProcessScanEntry& e) { return e.cpuTenthsPercent || e.memoryBytes; }

bool isInformative(const ProcessScanEntry& e) {
  // An address counts here if localServerURL accepts it, so a remote or malformed URL alone does
  // not make an entry informative.
  return e.serverPort || G::localServerURL(e.serverURL) || hasFigures(e);
}

bool hasStatus(const ProcessScanEntry& e, ServerProcessStatus::Case status) {
  return e.serverStatus && e.serverStatus->kind() == status;
}

struct AddressCandidate {
  std::string text;
  Url url;
  bool ready;
};

// Keeps the entries whose address is a valid local one, in the order of the input. Callers rely on
// that order when they take the first match. The text is kept trimmed next to the parsed URL,
// because one caller shows the text and another opens the URL.
std::vector<AddressCandidate> addressCandidates(const std::vector<ProcessScanEntry>& servers) {
  std::vector<AddressCandidate> out;
  for (const auto& e : servers) {
    if (!e.serverURL) continue;
    std::string text(text::trim(*e.serverURL));
    if (auto url = G::localServerURL(text)) {
      out.push_back({std::move(text), std::move(*url), hasStatus(e, ServerProcessStatus::Case::ready)});
    }
  }
  return out;
}

}  // namespace

std::optional<ProcessScanEntry> OverviewProcessGrouping::displayServer(const std::vector<ProcessScanEntry>& servers) {
  // Each candidate's facts once, then the first candidate of the first tier any candidate meets.
  struct Candidate {
    // Points into the caller's vector, which outlives this local list; the chosen entry is copied
    // on return.
    const ProcessScanEntry* entry;
    bool ownsPort, ready, informative;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : servers) {
    if (e.kind.isServer()) {
      candidates.push_back(
          {&e, e.hasEvidence("ui_port_owner"), hasStatus(e, ServerProcessStatus::Case::ready), isInformative(e)});
    }
  }
  if (candidates.empty()) return std::nullopt;
  using Tier = bool (*)(const Candidate&);
  // Strongest claim first. An entry that owns the port but has no port number, address or figures
  // sits in the second tier, so it still beats one that is ready and informative, which first
  // matches in the third.
  const Tier tiers[] = {
      [](const Candidate& c) { return c.ownsPort && c.informative; },
      [](const Candidate& c) { return c.ownsPort; },
      [](const Candidate& c) { return c.ready && c.informative; },
      [](const Candidate& c) { return c.ready; },
      [](const Candidate& c) { return c.informative; },
  };
  // Tiers form the outer loop, so a later entry in a better tier wins over an earlier one in a
  // worse tier; input order decides just within a tier.
  for (const Tier tier : tiers) {
    for (const auto& c : candidates) {
      if (tier(c)) return *c.entry;
    }
  }
  // No tier matched, for example a lone server that is still starting and has no figures, so the
  // first server stands in.
  return *candidates.front().entry;
}

std::optional<Url> OverviewProcessGrouping::localServerURL(const std::optional<std::string>& string) {
  if (!string) return std::nullopt;
  const std::string_view trimmed = text::trim(*string);
  if (trimmed.empty()) return std::nullopt;
  auto url = Url::parse(trimmed);
  // Plain http is required, in any letter case; https is turned down, as is a URL without a host.
  if (!url || text::ascii_lower(url->scheme) != "http" || !url->host) return std::nullopt;
  const std::string host = unicode::lowercased(*url->host);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  if (url->user || url->password || url->query || url->fragment) return std::nullopt;
  return url;
}

std::optional<std::string> OverviewProcessGrouping::displayPort(const Url& url) {
  // An address without a port yields nothing rather than an assumed 80.
  if (!url.port) return std::nullopt;
  return std::to_string(*url.port);
}

std::optional<std::string> OverviewProcessGrouping::displayServerPort(const ProcessScanEntry& entry) {
  // The scanned port wins over the one in the address: with port 8080 and an address naming 8180,
  // "8080" is shown.
  if (entry.serverPort) return std::to_string(*entry.serverPort);
  if (const auto url = localServerURL(entry.serverURL)) return displayPort(*url);
  return std::nullopt;
}

std::optional<std::string> OverviewProcessGrouping::displayServerPort(const std::vector<ProcessScanEntry>& servers) {
  const auto server = displayServer(servers);
  return server ? displayServerPort(*server) : std::nullopt;
}

std::optional<std::string> OverviewProcessGrouping::displayServerURL(const std::vector<ProcessScanEntry>& servers) {
  const auto candidates = addressCandidates(servers);
  // Chooses among the addresses directly instead of through displayServer, since the display
  // server may have no usable address. A ready server's address comes first, then the first valid
  // one.
  for (const auto& c : candidates) {
    if (c.ready) return c.text;
  }
  if (!candidates.empty()) return candidates.front().text;
  return std::nullopt;
}

std::optional<Url> OverviewProcessGrouping::readyServerURL(const std::vector<ProcessScanEntry>& servers) {
  for (auto& c : addressCandidates(servers)) {
    // Unlike displayServerURL there is no fallback: an address whose server is not ready is not
    // returned.
    if (c.ready) return std::move(c.url);
  }
  return std::nullopt;
}

std::optional<OverviewServerEndpoint> OverviewProcessGrouping::serverEndpoint(const ProcessScanEntry& entry) {
  const auto url = localServerURL(entry.serverURL);
  std::optional<std::string> port =
      entry.serverPort ? std::optional(std::to_string(*entry.serverPort)) : (url ? displayPort(*url) : std::nullopt);
  if (!port) return std::nullopt;
  const bool ready = hasStatus(entry, ServerProcessStatus::Case::ready);
  // The port can be shown before the server is ready, but the URL is attached only once it is, so
  // the endpoint offers no link that cannot answer yet.
  return OverviewServerEndpoint{std::move(*port), ready ? url : std::nullopt};
}

std::optional<OverviewServerEndpoint> OverviewProcessGrouping::serverEndpoint(
    const IdeDiscoveryEntry& ide, const std::vector<ProcessScanEntry>& servers) {
  if (const auto server = displayServer(servers)) return serverEndpoint(*server);
  // The configured port describes a server that is not there. Once the list has entries, the
  // configuration is not used in place of a port the scan could not tell.
  if (servers.empty()) {
    if (auto port = configuredServerPort(ide)) return OverviewServerEndpoint{std::move(*port), std::nullopt};
  }
  return std::nullopt;
}

ProjectRuntimeStatus OverviewProcessGrouping::serverDisplayStatus(bool isStarting, bool hasFailure,
                                                                  const std::vector<ProcessScanEntry>& servers) {
  if (isStarting) return ProjectRuntimeStatus::starting;
  const auto server = displayServer(servers);
  // The order of the checks is the rule. A failed display server outranks another server that is
  // ready, while a ready server outranks the remembered hasFailure flag. With one ready server and
  // hasFailure set, the result is ready.
  if (server && hasStatus(*server, ServerProcessStatus::Case::failed)) return ProjectRuntimeStatus::failed;
  if (std::ranges::any_of(servers, [](const auto& e) { return hasStatus(e, ServerProcessStatus::Case::ready); })) {
    return ProjectRuntimeStatus::ready;
  }
  if (hasFailure) return ProjectRuntimeStatus::failed;
  return servers.empty() ? ProjectRuntimeStatus::stopped : ProjectRuntimeStatus::running;
}

ProjectRuntimeStatus OverviewProcessGrouping::projectRuntimeStatus(bool isStarting, bool isStopping, bool hasFailure,
                                                                   const std::vector<ProcessScanEntry>& servers) {
  // While stopping, the project still shows as running, whatever the servers or the failure flag
  // say.
  if (isStopping) return ProjectRuntimeStatus::running;
  return serverDisplayStatus(isStarting, hasFailure, servers);
}

bool OverviewProcessGrouping::shouldProbeServerReadiness(const std::vector<ProcessScanEntry>& servers) {
  const auto server = displayServer(servers);
  // Probing is meant for a server seen running but not yet known to be ready; one with
  // ide_launch_owner evidence is left out.
  return server && !server->hasEvidence("ide_launch_owner") && hasStatus(*server, ServerProcessStatus::Case::running);
}

bool OverviewProcessGrouping::requiresAccountReadiness(const std::vector<ProcessScanEntry>& servers) {
  const auto server = displayServer(servers);
  return server && !server->hasEvidence("ide_launch_owner");
}

std::optional<OverviewResourceMetricsSource> OverviewProcessGrouping::resourceMetricsSource(
    const std::vector<ProcessScanEntry>& servers, const std::vector<ProcessScanEntry>& relatedProcesses) {
  if (const auto server = displayServer(servers); server && hasFigures(*server)) {
    return OverviewResourceMetricsSource{*server, std::nullopt};
  }
  // Servers without usable figures end the search here, so a helper's figures are not shown as if
  // they were the server's.
  if (!servers.empty()) return std::nullopt;
  // CPU figure first, then memory figure, then the lower pid; the figures' values do not count.
  const auto byFigures = [](const ProcessScanEntry& a, const ProcessScanEntry& b) {
    // An entry with just a CPU figure sorts before one with just a memory figure, even when its
    // pid is higher.
    if (a.cpuTenthsPercent.has_value() != b.cpuTenthsPercent.has_value()) return a.cpuTenthsPercent.has_value();
    if (a.memoryBytes.has_value() != b.memoryBytes.has_value()) return a.memoryBytes.has_value();
    return a.pid < b.pid;
  };
  const auto pick = [&](auto&& qualifies,
                        std::optional<std::string> label) -> std::optional<OverviewResourceMetricsSource> {
    std::vector<const ProcessScanEntry*> candidates;
    for (const auto& e : relatedProcesses) {
      // Entries without figures are dropped before sorting, so the front candidate has something
      // to show.
      if (hasFigures(e) && qualifies(e)) candidates.push_back(&e);
    }
    if (candidates.empty()) return std::nullopt;
    std::ranges::stable_sort(candidates, [&](const auto* a, const auto* b) { return byFigures(*a, *b); });
    return OverviewResourceMetricsSource{*candidates.front(), std::move(label)};
  };
  if (auto helper = pick([](const ProcessScanEntry& e) { return e.kind.kind() == ProcessScanKind::Case::serverHelper; },
                         std::nullopt)) {
    return helper;
  }
  return pick(
      [](const ProcessScanEntry& e) {
        // Daemon evidence rules a process out even when it also carries one of the accepted marks
        // below.
        return e.kind.kind() == ProcessScanKind::Case::ideBuildHelper && !e.hasEvidence("gradle_daemon") &&
               (e.hasEvidence("gradle_worker") || e.hasEvidence("gradle_wrapper") || e.hasEvidence("gosu_compiler") ||
                e.hasEvidence("jps_build_active"));
      },
      "Build");
}

}  // namespace velmora::mac
