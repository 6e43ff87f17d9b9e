#pragma once
// The Builds the app runs before a server Start or Restart: each one's owner (identifier, project
// key, Application, action), the engine command that runs it with its cancel marker, and the
// coordinator that registers owners, follows their build execution events to a terminal phase,
// marks cancellation requests and answers which project and Application is building. Plain
// values: the store keeps the coordinator on the main actor and replaces it whole.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/build_execution_events.hpp"
#include "overview/overview_server_controls.hpp"
#include "runner/cooperative_cancellation.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

struct AppOwnedBuildExecutionOwner {
  std::string id;  // a UUID, unique per Build
  std::string projectKey;
  std::string applicationName;
  OverviewServerAction action = OverviewServerAction::start;
  bool operator==(const AppOwnedBuildExecutionOwner&) const = default;

  // None when the project key or the trimmed Application name is empty, or the action is neither
  // Start nor Restart.
  static std::optional<AppOwnedBuildExecutionOwner> make(std::string id, std::string_view projectRoot,
                                                         std::string_view applicationName, OverviewServerAction action);
};

struct AppOwnedBuildExecutionCommandPreparation {
  AppOwnedBuildExecutionOwner owner;
  std::vector<std::string> arguments;  // ends with "--cancel-file" and the marker path
  std::string cancelFileURL;
  bool operator==(const AppOwnedBuildExecutionCommandPreparation&) const = default;

  // None for a dry run, a run without lifecycle notification handling, or an action other than
  // Start and Restart; the provider's error when it cannot give a cancel marker.
  template <class E>
  static std::expected<std::optional<AppOwnedBuildExecutionCommandPreparation>, E> make(
      std::vector<std::string> baseArguments, std::string_view projectRoot, std::string_view applicationName,
      OverviewServerAction action, bool dryRun, bool acceptsLifecycleNotifications,
      const std::function<std::expected<std::string, E>()>& cancelFileURLProvider) {
    if (dryRun || !acceptsLifecycleNotifications ||
        (action != OverviewServerAction::start && action != OverviewServerAction::restart)) {
      return std::nullopt;
    }
    auto owner = AppOwnedBuildExecutionOwner::make(makeUUID(), projectRoot, applicationName, action);
    if (!owner) return std::nullopt;
    auto url = cancelFileURLProvider();
    if (!url) return std::unexpected(std::move(url.error()));
    baseArguments.emplace_back("--cancel-file");
    baseArguments.push_back(filePath(*url).value_or(*url));
    return AppOwnedBuildExecutionCommandPreparation{std::move(*owner), std::move(baseArguments), std::move(*url)};
  }
};

class AppOwnedBuildExecutionCoordinator {
 public:
  bool isEmpty() const { return registeredOwnersByID_.empty() && activitiesByOwnerID_.empty(); }
  bool registerOwner(const AppOwnedBuildExecutionOwner& owner);
  bool isRegistered(const AppOwnedBuildExecutionOwner& owner) const;
  // Applies an event of the owner's run: `started` makes it active; a terminal phase ends it.
  bool accept(const AppOwnedBuildExecutionEvent& event, const AppOwnedBuildExecutionOwner& owner);
  // The run ended, whatever its stream said.
  bool finish(const AppOwnedBuildExecutionOwner& owner);
  bool requestCancellation(const AppOwnedBuildExecutionOwner& owner);
  bool clearCancellationRequest(const AppOwnedBuildExecutionOwner& owner);

  bool isActive(std::string_view projectRoot) const;
  bool isActive(std::string_view projectRoot, std::string_view applicationName) const;
  bool isCancellationRequested(std::string_view projectRoot) const;
  bool isCancellationRequested(std::string_view projectRoot, std::string_view applicationName) const;
  bool isCancellationRequested(const AppOwnedBuildExecutionOwner& owner) const;
  // The owner of the only matching activity, when it is not marked.
  std::optional<AppOwnedBuildExecutionOwner> cancellableOwner(
      std::string_view projectRoot, const std::optional<std::string>& applicationName = std::nullopt) const;
  void removeAll();

  bool operator==(const AppOwnedBuildExecutionCoordinator&) const = default;

 private:
  struct Activity {
    AppOwnedBuildExecutionOwner owner;
    bool isCancellationRequested = false;
    bool operator==(const Activity&) const = default;
  };
  std::vector<const Activity*> matchingActivities(std::string_view projectRoot,
                                                  const std::optional<std::string_view>& applicationName) const;
  bool setMark(const AppOwnedBuildExecutionOwner& owner, bool marked);

  std::map<std::string, AppOwnedBuildExecutionOwner> registeredOwnersByID_;
  std::map<std::string, Activity> activitiesByOwnerID_;
};

}  // namespace velmora::mac
