// The server status colours: one family per tone, the dark variant for a dark palette.

#include <gtest/gtest.h>

#include "system_colors.hpp"

namespace velmora::mac {
namespace {

TEST(SystemColors, StatusColoursFollowTheToneAndTheAppearance) {
  QPalette light;
  light.setColor(QPalette::Window, Qt::white);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  EXPECT_EQ(color(ProjectRuntimeStatus::starting, light), color(ProjectRuntimeStatus::running, light));
  EXPECT_EQ(color(ProjectRuntimeStatus::running, light), systemColor(SystemColor::orange, light));
  EXPECT_EQ(color(ProjectRuntimeStatus::ready, dark), systemColor(SystemColor::green, dark));
  EXPECT_NE(color(ProjectRuntimeStatus::ready, dark), color(ProjectRuntimeStatus::ready, light));
  EXPECT_EQ(color(ProjectRuntimeStatus::stopped, light), systemColor(SystemColor::gray, light));
  EXPECT_EQ(color(ProjectRuntimeStatus::failed, light), systemColor(SystemColor::red, light));
}

}  // namespace
}  // namespace velmora::mac
