#pragma once
// The watched projects of the IDE build monitors and the cohort that keeps their engine batch
// processes in step with what the store asks for.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runner/engine_command.hpp"
#include "support/main_actor.hpp"
#include "support/main_task.hpp"

namespace velmora::mac {

struct IdeaBuildMonitorTarget {
  std::string projectRoot;
  std::string applicationName;
  std::optional<std::string> projectName;
  bool operator==(const IdeaBuildMonitorTarget&) const = default;

  // The target as the engine's batch reader takes it: keys "application_name", "project_name"
  // (only when present) and "project_root", sorted, slashes unescaped. Nothing when a text is
  // not valid UTF-8.
  std::optional<std::string> encodedJSON() const;
};

struct IdeaBuildMonitorCohortRequest {
  // Duplicates removed, sorted by project root, Application name, then project name (absent as
  // empty).
  IdeaBuildMonitorCohortRequest(std::vector<IdeaBuildMonitorTarget> targets, std::string configPath);
  const std::vector<IdeaBuildMonitorTarget>& targets() const { return targets_; }
  const std::string& configPath() const { return configPath_; }
  bool operator==(const IdeaBuildMonitorCohortRequest&) const = default;

 private:
  std::vector<IdeaBuildMonitorTarget> targets_;
  std::string configPath_;
};

// Owns the one running cohort task and reconciles it with what the owner asks for. Main thread
// only; the run operation runs on the task's worker thread.
class IdeaBuildMonitorCohort {
 public:
  // Does the monitoring for one request until its stop token is stopped; a failure ends the task.
  using Run = std::function<EngineResult<void>(const IdeaBuildMonitorCohortRequest&, std::stop_token)>;

  IdeaBuildMonitorCohort(MainActor& actor, Run run);
  // Cancels the running task, if any.
  ~IdeaBuildMonitorCohort();
  IdeaBuildMonitorCohort(const IdeaBuildMonitorCohort&) = delete;
  IdeaBuildMonitorCohort& operator=(const IdeaBuildMonitorCohort&) = delete;

  void reconcile(std::optional<IdeaBuildMonitorCohortRequest> request);
  void stop() { reconcile(std::nullopt); }
  // reconcile with no request; `completion` runs on the main actor once the running task (if any)
  // has ended.
  void stopAndWait(std::function<void()> completion);

  const std::optional<IdeaBuildMonitorCohortRequest>& desired() const;
  const std::optional<IdeaBuildMonitorCohortRequest>& activeRequest() const;
  bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::mac
