#pragma once
// The guard that refuses to touch a project's database while the selected Application's server
// runs.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::database_restore {

// Callers that must be testable take the guard as a replaceable dependency.
class ServerStopGuard {
 public:
  virtual ~ServerStopGuard() = default;
  virtual Status ensure_stopped(const std::filesystem::path& project_root, std::string_view application) const = 0;
};

// The production guard: scans the processes afresh on every call.
class FreshConfiguredServerGuard final : public ServerStopGuard {
 public:
  // Fails with "selected Application does not expose an exact configured server target" when the
  // run configurations give the Application no server target the scan could identify, with
  // "database restore is blocked while the selected Application server is running" when its
  // server process is found, and with the scan's own errors.
  Status ensure_stopped(const std::filesystem::path& project_root, std::string_view application) const override;
};

}  // namespace velmora::database_restore
