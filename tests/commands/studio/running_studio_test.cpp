// The exact Studio instance lookup on natively launched fake Studios: the selected app's Studio
// is found by instance, and the two identity refusals meet it between its app check and its
// instance read (the lookup's test seam), with the Studio's evidence taken away or the Studio
// ended there.

#include <unistd.h>

#include <string>

#include "commands/studio/running_studio.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_studio.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

struct InstanceCheck {
  explicit InstanceCheck(StudioInstanceCheckHook hook) { set_studio_instance_check_hook(std::move(hook)); }
  ~InstanceCheck() { set_studio_instance_check_hook({}); }
};

// The lookup scans the whole machine, where other tests' short-lived processes come and go: a
// pid reused during the scan drops only that process, never the Studio.
TEST(RunningStudio, TheSelectedAppsStudioIsFoundByInstanceAndAnUnprovableIdentityIsRefused) {
  const testing::FakeStudio selected;
  const testing::FakeStudio other;
  const fs::path root = fs::canonical(selected.project("proj"));
  const auto studio = selected.launch_native(root);
  const auto pid = static_cast<std::uint32_t>(studio->pid());
  const std::string pid_text = std::to_string(pid);

  const auto found = find_running_project_studio_process_instances_for_ide_app(root, selected.bundle());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found,
            (std::vector<StudioProcessInstance>{{pid, *process_scan::current_process_instance_id(studio->pid())}}));
  // Another app's Studio of the project is skipped, not refused.
  const auto elsewhere = find_running_project_studio_process_instances_for_ide_app(root, other.bundle());
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_TRUE(elsewhere->empty());

  {
    const InstanceCheck check([](process_scan::ProcessScanEntry& entry) { entry.evidence.clear(); });
    const auto refused = find_running_project_studio_process_instances_for_ide_app(root, selected.bundle());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "refusing to stop IDE process " + pid_text +
                                          " because its exact process instance identity is unavailable");
  }
  {
    // The Studio ends (and is reaped) after the scan proved it: its instance is no longer the one proven.
    const InstanceCheck check([&](process_scan::ProcessScanEntry&) { studio->end(); });
    const auto refused = find_running_project_studio_process_instances_for_ide_app(root, selected.bundle());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "refusing to stop IDE process " + pid_text + " because its process instance changed during validation");
  }
}

}  // namespace
}  // namespace velmora::commands
