#pragma once
// The entries retained across a change of the discovery owner, so that a project whose server runs
// keeps its Stop and Restart controls (and its place in the device snapshot) until the new owner's
// passes have made it a member again. A plain value, used on the main thread.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"

namespace velmora::mac {

class IDEServerLifecycleMembershipContinuity {
 public:
  std::vector<IdeDiscoveryEntry> retainedEntries() const;
  void beginOwnerRefresh(const std::vector<IdeDiscoveryEntry>& authoritativeEntries);
  void retire(const std::set<std::string>& rootKeys);
  void clear() { retained_.clear(); }
  std::vector<IdeDiscoveryEntry> merging(const std::vector<IdeDiscoveryEntry>& currentAuthoritativeEntries) const;
  bool permitsLifecycleActions(const IdeDiscoveryEntry& entry, bool isCurrentlyActionable, bool hasLiveServer,
                               bool processTopologyAuthoritative) const;
  bool operator==(const IDEServerLifecycleMembershipContinuity&) const = default;

 private:
  std::map<std::string, IdeDiscoveryEntry> retained_;
};

}  // namespace velmora::mac
