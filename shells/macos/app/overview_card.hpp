#pragma once
// One project's card on the Overview page: status, title and storage; the workspace group (copy
// path, open and close the IDE); the server group (Fast Server Mode, the lifecycle buttons);
// the runtime install row and the metrics footer. The card is built from a value of everything it
// shows and calls the store only through its actions; a card whose value did not change keeps its
// widgets.

#include <QFrame>
#include <functional>
#include <optional>
#include <string>

#include "overview/overview_process_grouping.hpp"
#include "overview/overview_server_controls.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/server_log_stream.hpp"
#include "support/url.hpp"

namespace velmora::mac {

struct OverviewCardModel {
  explicit OverviewCardModel(OverviewIDEGroup group) : group(std::move(group)) {}
  OverviewIDEGroup group;
  bool showsLightningSwitch = false;
  bool showsDetailedMetrics = false;
  bool isActionable = false;
  bool isIDEOpenActionable = false;
  bool dryRun = false;
  bool isRunning = false;
  bool isAuthoritativeBuildActive = false;
  OverviewServerLifecycleControlsState lifecycleControls{OverviewServerLifecycleFacts{}};
  ProjectRuntimeStatus runtimeStatus = ProjectRuntimeStatus::stopped;
  std::optional<Url> browserTarget;
  bool needsApplicationSelection = false;
  bool isEnvironmentSavePending = false;
  bool isApplicationPortSavePending = false;
  bool fastServerModeEnabled = false;
  bool isFastServerModeUpdating = false;
  bool isOpeningIDE = false;
  bool isIDEOpen = false;
  bool isClosingIDE = false;
  std::optional<PortableRuntimeInstallProgress> runtimeInstallProgress;
  // With a target, a running server's segmented controls lead with a log segment. The Overview
  // page sets none: its cards show no log button.
  std::optional<ServerLogViewerTarget> serverLogTarget;
  bool operator==(const OverviewCardModel&) const = default;
};

struct OverviewCardActions {
  std::function<void(const std::string&, const IdeDiscoveryEntry&)> setDisplayName;
  std::function<void(const std::string&, const IdeDiscoveryEntry&)> setSelectedApplicationName;
  std::function<void(bool, const IdeDiscoveryEntry&)> setFastServerModeApplicationProperties;
  std::function<void(const IdeDiscoveryEntry&)> openIDE;
  std::function<void(const IdeDiscoveryEntry&)> closeIDE;
  std::function<void(OverviewServerAction, const IdeDiscoveryEntry&, bool)> runServerAction;
};

class OverviewProjectCard final : public QFrame {
 public:
  OverviewProjectCard(OverviewCardModel model, std::shared_ptr<const OverviewCardActions> actions,
                      QWidget* parent = nullptr);
  const OverviewCardModel& model() const { return model_; }
  // Rebuilds the card's content only when the value changed; true when it did.
  bool update(OverviewCardModel model);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void build();
  QWidget* serverControls();

  OverviewCardModel model_;
  std::shared_ptr<const OverviewCardActions> actions_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora::mac
