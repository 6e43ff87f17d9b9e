// The re-apply passes while the Studio wrapper runs, and the completion watcher.

#include "commands/open_ide_reapply.hpp"

#include <poll.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "ide_runtime/ide_support_routines.hpp"
#include "ide_runtime/open_ide_debug_log_settings.hpp"
#include "paths/display.hpp"
#include "process/child_wait.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace velmora::commands {

namespace {

constexpr std::chrono::milliseconds kReapplyPassInterval{50};

// Waits for the wrapper without a time limit (the engine's exit ends the wait) and reaps it.
std::optional<int> wait_for_studio_launcher(int pidfd) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    const auto woke = rt::wait_fds({&p, 1}, rt::Deadline::never(), rt::Interrupt::none());
    const auto reaped = process::try_reap(pidfd);
    if (!reaped) return std::nullopt;
    if (reaped->has_value()) return **reaped;
    if (!woke) return std::nullopt;
  }
}

ide_runtime::OpenIdeDiagnostic reapplied_diagnostic(const std::filesystem::path& root) {
  return {"info", "project_debug_log_settings_reapplied_after_studio_generation",
          "Project-local Studio debug log settings were re-applied after the Studio launcher regenerated JetBrains "
          "settings",
          paths::display(root)};
}

// One write of the debug log settings while the wrapper may be regenerating them: a file it changed
// between this pass's read and its rename is not a failure but the very overwrite being undone, so
// a single-attempt pass counts as not written and the next pass reads it again. After the wrapper
// has ended the write is tried `attempts` times; a file still changing then is the error.
Result<bool> write_debug_log_settings_pass(const std::filesystem::path& root, std::optional<bool> power_save_mode,
                                           int attempts) {
  for (int attempt = 1;; ++attempt) {
    auto written = ide_runtime::write_open_ide_debug_log_settings_now(root, power_save_mode);
    if (written || !written.error().text().starts_with("Studio logging settings changed after preparation: ")) {
      return written;
    }
    if (attempt >= attempts) return attempts > 1 ? std::move(written) : Result<bool>(false);
    std::this_thread::sleep_for(kReapplyPassInterval);
  }
}

}  // namespace

Status reapply_open_ide_settings_during_studio_generation(
    StudioLauncher launcher, const std::filesystem::path& project_root, std::optional<bool> power_save_mode,
    std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics,
    std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion_lease, std::chrono::milliseconds window) {
  const auto started = std::chrono::steady_clock::now();
  bool debug_written = false;
  for (;;) {
    debug_written = TRY(write_debug_log_settings_pass(project_root, power_save_mode, 1)) || debug_written;
    const auto reaped = process::try_reap(launcher.child.pidfd.get());
    if (!reaped) return std::unexpected(VelmoraError(reaped.error()));
    if (reaped->has_value()) {
      const int status = **reaped;
      const std::string output = TRY(std::move(launcher.capture).finish());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string code =
            WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : ide_runtime::exit_status_text(status);
        return VelmoraError::message(
            fmt::format("Studio launcher exited with status {}{}", code, output.empty() ? "" : "\n\n" + output));
      }
      debug_written = TRY(write_debug_log_settings_pass(project_root, power_save_mode, 20)) || debug_written;
      if (debug_written) diagnostics.push_back(reapplied_diagnostic(project_root));
      return ok();
    }
    if (std::chrono::steady_clock::now() - started >= window) break;
    std::this_thread::sleep_for(kReapplyPassInterval);
  }

  diagnostics.push_back({"warning", "project_studio_generation_reapply_timeout",
                         "Studio launcher was still running after the bounded settings reapply window; project-local "
                         "debug log settings may be overwritten by a later Studio generation step",
                         paths::display(project_root)});
  if (debug_written) diagnostics.push_back(reapplied_diagnostic(project_root));
  auto watcher = rt::Runtime::current().detach(
      "velmora-studio-settings-reaper",
      [launcher = std::move(launcher), lease = std::move(exclusion_lease), project_root, power_save_mode]() mutable {
        const auto status = wait_for_studio_launcher(launcher.child.pidfd.get());
        (void)std::move(launcher.capture).finish();
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
          (void)ide_runtime::write_open_ide_debug_log_settings_now(project_root, power_save_mode);
        }
        lease.reset();
      });
  if (!watcher) {
    return VelmoraError::message(
        fmt::format("failed to start the Studio settings completion watcher: {}", watcher.error().text()));
  }
  return ok();
}

}  // namespace velmora::commands
