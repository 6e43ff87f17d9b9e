// The settings window's destinations and the Notifications page's rules.

#include <gtest/gtest.h>

#include "settings/settings_presentation.hpp"

namespace velmora::mac {
namespace {

namespace N = NotificationsSettingsPresentation;
using Relay = AccountSecurityRelayChannelStatus;

TEST(SettingsDestinations, RawValuesAndIdentifiers) {
  std::vector<std::string> identifiers;
  for (const auto destination : allSettingsDestinations()) {
    const auto shown = presentation(destination);
    identifiers.push_back(shown.accessibilityIdentifier);
    EXPECT_EQ(settingsDestination(shown.rawValue), destination);
    EXPECT_EQ(shown.pageIdentifier, "settings-page-" + shown.rawValue);
  }
  EXPECT_EQ(identifiers, (std::vector<std::string>{"settings-destination-general", "settings-destination-appearance",
                                                   "settings-destination-workspace", "settings-destination-performance",
                                                   "settings-destination-ai-tools",
                                                   "settings-destination-notifications"}));
  EXPECT_EQ(presentation(SettingsDestination::aiTools).title, "AI Tools");
  for (const char* text : {"ai_tools", "AI-Tools", "General", "", "notifications "})
    EXPECT_FALSE(settingsDestination(text)) << text;
}

TEST(NotificationsSettings, RelaySwitchesTeamsGroupAndTheWebexAddress) {
  const struct {
    bool local;
    std::optional<Relay> status;
    bool usable;
  } rows[] = {
      {false, std::nullopt, false}, {false, Relay::unavailable, false}, {false, Relay::enabled, true},
      {false, Relay::disabled, true}, {true, std::nullopt, true},       {true, Relay::unavailable, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(N::relayChannelSwitchIsEnabled(row.local, row.status), row.usable);
    EXPECT_EQ(N::shouldShowTeamsLifecycleRow(row.local, row.status), row.usable);
  }
  EXPECT_EQ(N::displayedWebexProfileEmail(std::string(" \n a@b.example \t")), "a@b.example");
  EXPECT_EQ(N::displayedWebexProfileEmail(std::string(" \n ")), std::nullopt);
  EXPECT_EQ(N::displayedWebexProfileEmail(std::nullopt), std::nullopt);
}

TEST(NotificationsSettings, SystemFeedbackAndSwitch) {
  using Status = SystemNotificationAuthorizationStatus;
  EXPECT_EQ(N::systemNotificationsFeedback(Status::unavailable)->offersNotificationSettings, false);
  EXPECT_EQ(N::systemNotificationsFeedback(Status::denied)->offersNotificationSettings, true);
  for (const auto status : {Status::unknown, Status::notDetermined, Status::authorized}) {
    EXPECT_FALSE(N::systemNotificationsFeedback(status));
    EXPECT_TRUE(N::systemLifecycleSwitchIsEnabled(status, false));
    EXPECT_FALSE(N::systemLifecycleSwitchIsEnabled(status, true));
  }
  EXPECT_FALSE(N::systemLifecycleSwitchIsEnabled(Status::unavailable, false));
  EXPECT_FALSE(N::systemLifecycleSwitchIsOn(true, false));
}

}  // namespace
}  // namespace velmora::mac
