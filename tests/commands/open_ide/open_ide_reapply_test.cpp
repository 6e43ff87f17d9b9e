/*
 * Runs shell scripts in the place of the Studio launcher and checks how
 * reapply_open_ide_settings_during_studio_generation ends: its status, the diagnostics it adds
 * and, in the last test, the accelerator's recorded phase. start_launcher spawns the script with
 * both output streams captured and passes child and capture on as one launcher. Two tests go
 * through ReapplyFixture. The last one builds a real build project and chains three launches, each
 * starting from the phase or files that the step before it left, so their order matters.
 */
#include "commands/open_ide/open_ide_reapply.hpp"

#include <gtest/gtest.h>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "build_accelerator/context.hpp"
#include "build_accelerator/preload_entry.hpp"
#include "build_accelerator/provenance.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The checks here are EXPECT because gtest's ASSERT macros return without a value and cannot stand
// in a function that returns one.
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
  // Comes after the spawn because the request refers to the capture's two targets by descriptor
  // until the child has been started.
  capture->release_after_spawn();
  return {std::move(*child), std::move(*capture)};
}

struct ReapplyFixture {
  testing::TempDir dir;
  // dir has to be declared before root, which is computed from it. The canonical form removes
  // symlinks, so the path can be compared as text with a diagnostic's source.
  fs::path root = fs::canonical(dir.path());
  std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics;
  // Ten seconds is far longer than the scripts that end by themselves need, so only a test that
  // passes its own window reaches the timeout.
  Status reapply(const std::string& script, std::chrono::milliseconds window = 10s) {
    return reapply_open_ide_settings_during_studio_generation(start_launcher(script), root, true, diagnostics,
                                                              std::nullopt, window);
  }
  // Keeps the order of the diagnostics, so comparing the result with a vector checks the sequence
  // as well as the content.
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
  // Waiting for the script would take at least 3 s. The 2 s limit therefore proves an early return
  // and still leaves about 1.7 s of slack beyond the 300 ms window.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(f.codes(), (std::vector<std::string>{"project_studio_generation_reapply_timeout",
                                                 "project_debug_log_settings_reapplied_after_studio_generation"}));
  EXPECT_EQ(f.diagnostics[0].severity, "warning");
  EXPECT_EQ(f.diagnostics[0].source, f.root.string());
}

TEST(StudioGenerationReapply, EndsOfTheWrapper) {
  ReapplyFixture f;
  ASSERT_TRUE(f.reapply("exit 0"));
  EXPECT_EQ(f.codes(), std::vector<std::string>{"project_debug_log_settings_reapplied_after_studio_generation"});

  // $$ is the shell's own process id, so the launcher dies from a signal instead of returning an
  // exit code. It printed nothing, and the error is the status line alone, with no output
  // sections.
  auto status = f.reapply("kill -9 $$");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Studio launcher exited with status signal: 9 (SIGKILL)");

  // A long output keeps its head and its tail.
  status = f.reapply("i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; echo done >&2; exit 2");
  ASSERT_FALSE(status);
  const auto text = status.error().text();
  // The loop writes 28,890 bytes to stdout, enough to have its middle cut. The checks pin the
  // first line, the omission mark and the last line, and show that the newline after the final
  // "done" is dropped.
  EXPECT_TRUE(text.starts_with("Studio launcher exited with status 2\n\nStudio launcher stdout:\nline-0\n")) << text;
  EXPECT_NE(text.find("[middle output omitted by Velmora]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("line-2999\n\nStudio launcher stderr:\ndone")) << text.substr(text.size() - 80);
}

// The accelerator's locks live under the account's home: these run in a home of their own.
TEST(StudioGenerationReapply, TheAcceleratorsSuppressionIsSettledAfterAVerifiedLaunchPrivateHome) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  const auto context = build_accelerator::resolve_context(root).value();
  // Reads the provenance from disk on each call, so it sees what the latest launch stored. A
  // failed read and an absent provenance both give nullopt, which equals no phase, so the
  // comparisons below fail in either case.
  const auto phase = [&] {
    auto loaded = build_accelerator::read_provenance(context);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded && *loaded ? std::optional((*loaded)->provenance.phase) : std::nullopt;
  };
  const auto watch = [&](const std::string& script, std::chrono::milliseconds window, bool managed_before_launch,
                         build_accelerator::BuildAcceleratorReport& report,
                         std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics) {
    // The report goes in by pointer and is filled during the call; the caller owns it and inspects
    // it afterwards.
    return reapply_open_ide_settings_during_studio_generation(
        start_launcher(script), root, std::nullopt, diagnostics, std::nullopt, window, {},
        StudioGenerationBuildAccelerator{managed_before_launch, &report});
  };
  const auto codes = [](const std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& diagnostic : diagnostics) out.push_back(diagnostic.code);
    return out;
  };
  // The injected scan returns an empty result, which keeps Studio processes on the machine out of
  // the activation. The Applied phase it leaves is the starting point for the launches below.
  ASSERT_TRUE(build_accelerator::activate_compiler_preload_for_healthy_broker(
      root, [] { return Result<build_accelerator::StudioProcessScan>(build_accelerator::StudioProcessScan{}); }));
  ASSERT_EQ(phase(), build_accelerator::BuildAcceleratorTransactionPhase::Applied);

  // The wrapper outlives the window: the suppression is marked pending for the next take-over.
  build_accelerator::BuildAcceleratorReport report;
  // A marker text: if it is still there after the call, the message was not replaced.
  report.message = "before the launch";
  std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics;
  ASSERT_TRUE(watch("sleep 2", 200ms, true, report, diagnostics));
  EXPECT_EQ(phase(), build_accelerator::BuildAcceleratorTransactionPhase::Prepared);
  EXPECT_TRUE(report.changed);
  EXPECT_NE(report.message, "before the launch");
  const auto marked = codes(diagnostics);
  // A suppression left pending is an expected state here, not an incomplete one, so this code must
  // be absent.
  EXPECT_EQ(std::count(marked.begin(), marked.end(), "build_accelerator_incomplete"), 0);

  // The wrapper ends: the suppression is in force again and the pending state promoted.
  report = {};
  // With report and diagnostics both emptied, the values checked next can come only from this
  // launch, which has to move the phase from Prepared back to Applied.
  diagnostics.clear();
  ASSERT_TRUE(watch("exit 0", 10s, true, report, diagnostics));
  EXPECT_EQ(phase(), build_accelerator::BuildAcceleratorTransactionPhase::Applied);
  EXPECT_TRUE(report.changed);
  EXPECT_TRUE(report.compiler_preload_managed);

  // The provenance went away during the launch: nothing is overwritten and the report says so.
  fs::remove(context.state_path);
  // Taken after the provenance is removed and just before the launch, so a difference later could
  // only come from the call.
  const std::string settings = testing::read_file(context.settings_path);
  report = {};
  // Resetting the report cleared this path. It is filled in again because the last check expects
  // it as the source of the warning.
  report.settings_path = context.settings_path;
  diagnostics.clear();
  // Losing the provenance does not fail the call: the status stays successful and the problem is
  // told through the report and a warning with the same message.
  ASSERT_TRUE(watch("exit 0", 10s, true, report, diagnostics));
  EXPECT_EQ(testing::read_file(context.settings_path), settings);
  EXPECT_TRUE(report.recovery_pending);
  EXPECT_TRUE(report.message.starts_with(
      "Build Accelerator compiler preload remains unverified after Studio generation: Build Accelerator ownership "
      "provenance `"))
      << report.message;
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics.back().code, "build_accelerator_incomplete");
  EXPECT_EQ(diagnostics.back().severity, "warning");
  EXPECT_EQ(diagnostics.back().message, report.message);
  EXPECT_EQ(diagnostics.back().source, context.settings_path.string());
}

}  // namespace
}  // namespace velmora::commands
