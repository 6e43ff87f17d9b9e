/*
 * Checks how the reapply call ends for a launcher that outlives its window, exits normally, is
 * killed or fails after a long output. Shell scripts take the launcher's place: start_launcher
 * spawns one with its output captured, and ReapplyFixture passes it on with a temporary project
 * root and collects the diagnostics.
 */
#include "commands/open_ide_reapply.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

StudioLauncher start_launcher(const std::string& script) {
  auto capture = StudioLauncherOutputCapture::create();
  EXPECT_TRUE(capture) << capture.error().text();
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"/bin/sh", "-c", script};
  request.env = platform::current_environment();
  request.out = platform::Stdio::from_fd(capture->stdout_target());
  request.err = platform::Stdio::from_fd(capture->stderr_target());
  auto child = platform::spawn(request);
  EXPECT_TRUE(child) << child.error().text();
  // Must follow the spawn, which still needs the two capture targets named in the request.
  capture->release_after_spawn();
  return {std::move(*child), std::move(*capture)};
}

struct ReapplyFixture {
  testing::TempDir dir;
  // Initialised from dir, so the two members must keep this order.
  fs::path root = fs::canonical(dir.path());
  std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics;
  Status reapply(const std::string& script, std::chrono::milliseconds window = 10s) {
    return reapply_open_ide_settings_during_studio_generation(start_launcher(script), root, true, diagnostics,
                                                              std::nullopt, window);
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& diagnostic : diagnostics) out.push_back(diagnostic.code);
    return out;
  }
};

TEST(StudioGenerationReapply, AWrapperPastTheWindowIsLeftToTheWatcher) {
  ReapplyFixture f;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.reapply("sleep 3", 300ms));
  // The script sleeps for 3 s; returning in under 2 s shows that the call gave up at its 300 ms
  // window and did not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The timeout comes first, yet the settings are still reported as reapplied and the call
  // succeeds.
  EXPECT_EQ(f.codes(), (std::vector<std::string>{"project_studio_generation_reapply_timeout",
                                                 "project_debug_log_settings_reapplied_after_studio_generation"}));
  EXPECT_EQ(f.diagnostics[0].severity, "warning");
  EXPECT_EQ(f.diagnostics[0].source, f.root.string());
}

TEST(StudioGenerationReapply, EndsOfTheWrapper) {
  ReapplyFixture f;
  ASSERT_TRUE(f.reapply("exit 0"));
  EXPECT_EQ(f.codes(), std::vector<std::string>{"project_debug_log_settings_reapplied_after_studio_generation"});

  // The shell kills itself, which gives a signal status and no exit code.
  auto status = f.reapply("kill -9 $$");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Studio launcher exited with status signal: 9 (SIGKILL)");

  // A long output keeps its head and its tail.
  status = f.reapply("i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; echo done >&2; exit 2");
  ASSERT_FALSE(status);
  const auto text = status.error().text();
  EXPECT_TRUE(text.starts_with("Studio launcher exited with status 2\n\nStudio launcher stdout:\nline-0\n")) << text;
  EXPECT_NE(text.find("[middle output omitted by Velmora]"), std::string::npos);
  // stderr follows stdout in the text and keeps its own section, although the middle of stdout was
  // cut.
  EXPECT_TRUE(text.ends_with("line-2999\n\nStudio launcher stderr:\ndone")) << text.substr(text.size() - 80);
}

}  // namespace
}  // namespace velmora::commands
