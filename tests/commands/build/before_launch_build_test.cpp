#include "commands/build/before_launch_build.hpp"

#include <gtest/gtest.h>

namespace velmora::commands {
namespace {

using headless_jps::HeadlessJpsBuildScope;
using Shape = BeforeLaunchMake::Shape;

TEST(BeforeLaunchBuild, DriverParametersOfBothMakeShapes) {
  const BeforeLaunchDispatch dispatch{"/p", "/Apps/Dispatch.app", true, false, "/private/cancel"};
  BeforeLaunchMake intellij{
      Shape::IntellijMake, "Server", "/Apps/Own.app", true, true, HeadlessJpsBuildScope::Application, false};
  const auto made = before_launch_build_task_parameters(intellij, dispatch);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->request.ide_app_path, std::filesystem::path("/Apps/Own.app"));
  EXPECT_TRUE(made->build_accelerator);
  EXPECT_TRUE(made->selected_make_no_error_check);
  EXPECT_TRUE(made->ignore_gosu_failures);
  EXPECT_EQ(made->before_launch_provider, 2);
  EXPECT_TRUE(made->request.dry_run);
  EXPECT_FALSE(made->block_build_on_low_memory);
  EXPECT_EQ(made->cancel_file, std::filesystem::path("/private/cancel"));

  BeforeLaunchMake fixed{Shape::GuardedFixedMake,
                         "Server",
                         std::nullopt,
                         false,
                         true,
                         HeadlessJpsBuildScope::ApplicationIncludingOsgi,
                         true};
  const auto guarded = before_launch_build_task_parameters(fixed, dispatch);
  ASSERT_TRUE(guarded) << guarded.error().text();
  EXPECT_EQ(guarded->request.ide_app_path, std::filesystem::path("/Apps/Dispatch.app"));
  EXPECT_FALSE(guarded->build_accelerator);
  EXPECT_FALSE(guarded->selected_make_no_error_check);
  EXPECT_EQ(guarded->before_launch_provider, 3);
  EXPECT_EQ(guarded->scope, HeadlessJpsBuildScope::ApplicationIncludingOsgi);

  fixed.requires_alignment = false;
  EXPECT_EQ(before_launch_build_task_parameters(fixed, dispatch).error().text(),
            "required idea-gclasses alignment is valid only for a guarded fixed Make");
  intellij.scope = HeadlessJpsBuildScope::ProjectRebuild;
  EXPECT_EQ(before_launch_build_task_parameters(intellij, dispatch).error().text(),
            "project-wide native Build is not a supported server before-launch Make");
}

TEST(BeforeLaunchBuild, OnlyAShortfallBeforeAnyCompilerBecomesTheLowMemoryRefusal) {
  const auto refused = [](std::string_view detail) {
    return "Velmora blocked server start: insufficient memory for before-launch Build (" + std::string(detail) +
           "). Settings > Workspace > Build and Server Startup > Block Build, tests and server start when memory is "
           "low.";
  };
  const std::string structural =
      "the effective IntelliJ build-process heap of 8192 MiB exceeds the safe host ceiling of 6000 MiB derived from "
      "8192 MiB of physical memory";
  const std::string closed =
      "standalone JPS foreground admission closed before request delivery; Gradle fallback is forbidden: foreground "
      "Build admission deadline expired; no JPS request was delivered, and fallback authority was not issued";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {structural, refused(structural)},
      {"build-memory admission deadline expired before compiler request forwarding; last capacity observation: "
       "live RAM: 900 MiB available",
       refused("live RAM: 900 MiB available")},
      {"x; last capacity observation: standalone JPS Build is waiting for memory capacity: host memory pressure is "
       "critical",
       refused("host memory pressure is critical")},
      {"Build could not start because foreground compiler-memory capacity remained unavailable; no compiler was "
       "started",
       refused("Build could not start because foreground compiler-memory capacity remained unavailable; no compiler "
               "was started")},
      {closed, refused(closed)},
      {"Native Studio Build foreground admission deadline expired before request forwarding",
       refused("Native Studio Build foreground admission deadline expired before request forwarding")},
      {"build-memory admission deadline expired before compiler request forwarding",
       refused("build-memory admission deadline expired before compiler request forwarding")},
      {"standalone JPS Build failed after request delivery; Gradle fallback is forbidden: x; last capacity "
       "observation: live RAM: 1 MiB",
       std::nullopt},
      {"standalone JPS adaptive retry could not start: " + structural, std::nullopt},
      {"x; last capacity observation: swap is full", std::nullopt},
      {"command `gwb` failed with status 1: compile error", std::nullopt},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(before_launch_memory_shortfall_refusal(message), expected);
  }
}

}  // namespace
}  // namespace velmora::commands
