// The transport against the fake Studio's endpoints: the waits before delivery end with the
// admission, the waits after it only with the answer or the caller's limit.
#include "native_build_forwarding/endpoint_transport.hpp"

#include <gtest/gtest.h>

#include "native_build_forwarding/studio_proofs.hpp"
#include "support/fake_studio.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SilentStudio {
  testing::FakeStudio studio;
  fs::path root = studio.project("pc");
  testing::TempDir dir;
  std::unique_ptr<testing::ReportingChild> running;
  ide_runtime::ValidatedIdeScriptProfile profile{root / ".idea/settings/idea.properties",
                                                 root / ".idea/settings/config", root / ".idea/settings/system"};
  PreparedIdeScriptForwarder endpoint;

  SilentStudio(const std::string& kind, const std::string& scenario) {
    testing::write_file(dir / "scenario", scenario);
    running = studio.launch_command_endpoint(root, kind, dir / "scenario", dir / "requests");
    endpoint = std::get<PreparedIdeScriptForwarder>(inspect_ide_script_forwarder(pid(), profile));
    testing::write_file(dir / "build.ij.groovy", "// velmora-input BUILD_PROCESS_HEAP_MIB 256\n");
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(running->pid()); }
  IdeScriptTransportRun run(const DeliveryStartedFlag& flag) const {
    IdeScriptTransportRun run;
    run.endpoint = &endpoint;
    run.ide_pid = pid();
    run.profile = profile;
    run.project_root = root;
    run.script_path = dir / "build.ij.groovy";
    run.delivery_started = flag;
    return run;
  }
};

TEST(EndpointTransport, AWaitBeforeDeliveryEndsWithTheAdmission) {
  const SilentStudio silent("loopback", "greeting=silent\n");
  const DeliveryStartedFlag flag = std::make_shared<std::atomic<bool>>(false);
  IdeScriptTransportRun run = silent.run(flag);
  run.admission.foreground_deadline = rt::Clock::now() + 200ms;
  const auto start = rt::Clock::now();
  const auto reply = run_macos_ide_script_forwarder(run);
  const auto waited = rt::Clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "Native Studio Build foreground admission deadline expired before request forwarding");
  EXPECT_LT(waited, 2s) << "the admission, not the 5 s connect bound or the greeting, ends the wait";
  EXPECT_FALSE(flag->load()) << "nothing was delivered";
}

TEST(EndpointTransport, AWaitAfterDeliveryEndsOnlyAtTheCallersLimit) {
  const SilentStudio silent("unix", "answer=silent\n");
  const DeliveryStartedFlag flag = std::make_shared<std::atomic<bool>>(false);
  IdeScriptTransportRun run = silent.run(flag);
  // An admission that expires while the reply is awaited: after delivery it no longer counts. It
  // leaves the delivery a second (a loaded machine under the sanitizers took over 100 ms to connect
  // and greet), and the caller's limit comes well after it.
  run.admission.foreground_deadline = rt::Clock::now() + 1s;
  run.overall = rt::Deadline::after(2500ms);
  const auto reply = run_macos_ide_script_forwarder(run);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is<VelmoraError::Io>()) << reply.error().text();
  EXPECT_TRUE(run.overall.passed());
  EXPECT_TRUE(flag->load()) << "the request was written";
}

}  // namespace
}  // namespace velmora::native_build_forwarding
