// The cards' view of a running server: its coloured runtime status and the exact signed-in page
// the in-app browser may show for it.

#include "remote_control/device_snapshot_presentation.hpp"
#include "store/app_store.hpp"
#include "support/project_paths.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Answers two separate questions about a discovered project: which status its servers add up to,
// and whether one scanned server is proven well enough to open signed in. The second is a chain of
// checks in which the first miss returns nullopt, so a caller gets either a fully matched target
// or nothing. makeServerBrowserTarget goes through the same chain and hands out only the URL. The
// methods read the store's current selections, so an answer holds for the selections at the moment
// of the call.
ProjectRuntimeStatus AppStore::projectRuntimeStatus(const IdeDiscoveryEntry& entry,
                                                    const std::vector<ProcessScanEntry>& servers) const {
  const auto key = overviewLifecycleProjectionIdentity(entry).second;
  // A restart shows as starting; only a plain Stop keeps the server counted as running.
  const bool starting = overviewStartingServerKeys().contains(key) || overviewRestartingServerKeys().contains(key);
  const bool stopping = overviewStoppingServerKeys().contains(key);
  const bool failed = overviewServerFailureState().isFailed(key);
  return OverviewProcessGrouping::projectRuntimeStatus(starting, stopping, failed, servers);
}

std::optional<AuthenticatedServerTarget> AppStore::authenticatedServerBrowserTarget(
    const IdeDiscoveryEntry& entry, const ProcessScanEntry& server) const {
  // The server's project hint goes through the same normalization below, so the two roots are
  // compared in one form.
  const auto root = normalizedProjectPath(entry.projectRoot());
  const auto preferred = entry.preferredApplicationName(selectedApplicationOverride(entry));
  const std::string application(text::trim(preferred));
  const std::string environment(
      text::trim(entry.confirmedEnvironmentName(selectedEnvironmentOverride(entry), preferred).value_or("")));
  if (root.empty() || application.empty() || environment.empty()) return std::nullopt;
  if (server.kind.kind() != ProcessScanKind::Case::zedorizidServer) return std::nullopt;
  if (server.confidence != ProcessScanConfidence::high) return std::nullopt;
  if (!ExactServerBrowserTargetStatusGate::allows(server.serverStatus)) return std::nullopt;
  if (!server.hasEvidence("ui_port_owner")) return std::nullopt;
  if (server.applicationName() != application) return std::nullopt;
  if (!server.projectHint || normalizedProjectPath(*server.projectHint) != root) return std::nullopt;
  const auto instance = server.processInstanceID();
  if (!instance) return std::nullopt;
  // "gw_env" names the environment as NAME=VALUE; a source without a name before "=" proves nothing.
  const auto gwEnv = server.evidenceSource("gw_env");
  if (!gwEnv) return std::nullopt;
  const auto equals = gwEnv->find('=');
  // The value starts after the first "=", so "A=dev" gives "dev" and "A=b=c" gives "b=c". The
  // comparison with the trimmed environment name is exact, including case.
  if (equals == std::string::npos || equals == 0 || gwEnv->substr(equals + 1) != environment) return std::nullopt;
  if (!server.serverURL) return std::nullopt;
  const auto url = Url::parse(*server.serverURL);
  if (!url) return std::nullopt;
  // The pid goes in together with the process instance id, because the system can give a finished
  // process's pid to another one.
  auto target = AuthenticatedServerTarget::make(
      root, application, environment, server.pid, *instance, authenticatedServerCredentialRevision(root, application),
      *url, AccountDeviceSnapshotBuilder::instanceTitle(entry, customIDEDisplayNames()));
  if (!target) return std::nullopt;
  return std::move(*target);
}

std::optional<Url> AppStore::makeServerBrowserTarget(const IdeDiscoveryEntry& entry,
                                                     const ProcessScanEntry& server) const {
  if (auto target = authenticatedServerBrowserTarget(entry, server)) return target->url();
  return std::nullopt;
}

}  // namespace velmora::mac
