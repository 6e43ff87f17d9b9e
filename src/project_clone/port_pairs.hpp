#pragma once
// One new gw.port / STOP.PORT pair for every port-bearing Application of a clone, free in three
// senses: no sibling project in the same parent declares it, no other holder of the host-wide
// port leases holds it, and nothing listens on it. The caller holds the host-wide allocation
// lock from before `CloneResourceAllocator::discover` until `adjust_application_ports` returns.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "project_clone/progress.hpp"
#include "project_clone/report.hpp"
#include "project_clone/reservation.hpp"
#include "project_clone/run_configurations.hpp"
#include "project_clone/secure_root.hpp"
#include "server_ports/allocation_lock.hpp"

namespace velmora::project_clone {

class CloneResourceAllocator {
 public:
  // The ports the sibling projects of the target (its source among them) declare.
  static Staged<CloneResourceAllocator> discover(const std::filesystem::path& target,
                                                 const std::optional<std::filesystem::path>& cancel_file);
  bool is_reserved(std::uint16_t port) const { return reserved_.contains(port); }
  void reserve(std::uint16_t port) { reserved_.insert(port); }
  const std::set<std::uint16_t>& reserved() const noexcept { return reserved_; }

 private:
  std::set<std::uint16_t> reserved_;
};

// The ownership record and its plan, when the clone has them.
struct CloneOwnershipContext {
  const ProjectClonePlan* plan = nullptr;
  const CloneTargetOwnership* ownership = nullptr;
};

Staged<StageOutcome> adjust_application_ports(std::uint32_t clone_number,
                                              std::vector<ProjectClonePortAdjustment>& adjustments,
                                              CloneResourceAllocator& allocator,
                                              const server_ports::ServerPortAllocationLock& lock,
                                              const std::optional<std::filesystem::path>& cancel_file,
                                              const SecureCloneRoot& root, CloneOwnershipContext ownership);

Result<std::optional<std::uint16_t>> explicit_clone_stop_port(const IdeaRunConfiguration& configuration,
                                                              std::uint16_t gw_port);
std::optional<std::uint16_t> resolve_secure_clone_port(const SecureCloneRoot& root,
                                                       const IdeaRunConfiguration& configuration);
std::optional<std::string> clone_resolve_environment_value(const std::string& name,
                                                           const std::map<std::string, std::string>& environment,
                                                           std::map<std::string, std::string>& cache,
                                                           std::set<std::string>& resolving);
std::optional<std::int64_t> clone_eval_integer_expression(std::string_view text,
                                                          const std::map<std::string, std::uint16_t>& variables);
std::string_view clone_strip_outer_parentheses(std::string_view text);
Result<bool> clone_port_pair_listeners_are_available(std::uint16_t stop_port, std::uint16_t gw_port);

}  // namespace velmora::project_clone
