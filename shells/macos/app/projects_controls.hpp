#pragma once
// Two controls of the Projects page's project rows, built with the overview's: the web resources
// button (start a build of the project's web resources, or stop the running one) and the
// Adaptive Memory switch of the server launch profile. No page places them yet.

#include <QCheckBox>
#include <QPushButton>
#include <functional>
#include <string>

#include "overview_card/overview_card_rules.hpp"
#include "server_settings/server_launch_profile.hpp"

namespace velmora::mac {

class OverviewGlyph;

class ProjectWebResourcesButton final : public QPushButton {
 public:
  ProjectWebResourcesButton(ProjectWebResourcesButtonState state, const std::string& projectID,
                            std::function<void()> action, QWidget* parent = nullptr);
};

class ServerLaunchProfileSwitch final : public QCheckBox {
 public:
  ServerLaunchProfileSwitch(ServerLaunchProfile profile, const IdeDiscoveryEntry& entry,
                            std::function<void(ServerLaunchProfile)> setProfile, QWidget* parent = nullptr);
};

}  // namespace velmora::mac
