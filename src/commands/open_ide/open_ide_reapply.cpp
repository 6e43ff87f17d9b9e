// The re-apply passes while the Studio wrapper runs, and the completion watcher.

#include "commands/open_ide/open_ide_reapply.hpp"

#include <poll.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "commands/open_ide/open_ide_modes.hpp"
#include "ide_runtime/ide_support_routines.hpp"
#include "ide_runtime/open_ide_debug_log_settings.hpp"
#include "lightweight_ide_commands/canonical.hpp"
#include "paths/display.hpp"
#include "process/child_wait.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace velmora::commands {

namespace {

// Serves two loops: the pause between passes while the wrapper runs, and the pause between write
// retries after it ended. The 20 attempts of the final write include 19 such pauses, so they add
// at least 950 ms before giving up.
constexpr std::chrono::milliseconds kReapplyPassInterval{50};

// Waits for the wrapper without a time limit (the engine's exit ends the wait) and reaps it.
std::optional<int> wait_for_studio_launcher(int pidfd) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    // The wait result is kept but not acted on until a reap has been tried. An ended wrapper is
    // thus still collected when the wait itself failed; only a failed wait with nothing to reap
    // gives up.
    const auto woke = rt::wait_fds({&p, 1}, rt::Deadline::never(), rt::Interrupt::none());
    const auto reaped = process::try_reap(pidfd);
    if (!reaped) return std::nullopt;
    // The outer result tells whether the query worked, the inner option whether the wrapper has
    // ended. An empty option after a successful wait goes round the loop again.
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
    // The overwrite case is recognised by the start of the error text, so this prefix must stay in
    // step with the wording used by the settings writer. If they differ, an ordinary overwrite
    // during generation would fail the launch. Any other error is returned at once, without a
    // retry.
    if (written || !written.error().text().starts_with("Studio logging settings changed after preparation: ")) {
      return written;
    }
    // With `attempts` 1 the conflict becomes a plain false, meaning nothing was written in this
    // pass. With 20 the conflict on the twentieth attempt is returned as the error.
    if (attempt >= attempts) return attempts > 1 ? std::move(written) : Result<bool>(false);
    std::this_thread::sleep_for(kReapplyPassInterval);
  }
}

// Ten times the pass interval, so most passes of the 50 ms loop skip the Lightweight IDE work.
constexpr std::chrono::milliseconds kLightweightReapplyInterval{500};

// The Lightweight IDE re-applies of one watch: their failures never end it, the last one is
// reported once at the end.
class LightweightGenerationReapply {
 public:
  // The next due time starts at the current time, so the first pass is due immediately and does
  // not wait for the spacing.
  LightweightGenerationReapply(const std::filesystem::path& root, const StudioGenerationLightweight& lightweight)
      : root_(root), lightweight_(lightweight), next_(std::chrono::steady_clock::now()) {}

  // The flag skips only the spacing, not the `enabled` test. It is set for the pass after the
  // wrapper has ended, which must run even if the previous one was just a moment ago.
  void pass(bool regardless_of_spacing) {
    if (!lightweight_.enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!regardless_of_spacing && now < next_) return;
    auto reapplied = lightweight_ide::reapply_canonical_gwb_lightweight_project_settings(
        root_, lightweight_.studio_build, lightweight_.ide_app_path);
    if (reapplied) {
      changed_ = changed_ || *reapplied;
      // A success clears an earlier failure, so only the outcome of the latest re-apply counts at
      // the end. `changed_` works the other way and stays true once a pass has changed something.
      last_error_.reset();
    } else {
      last_error_ = reapplied.error().text();
    }
    // Counted from the start of the re-apply, not its end. One that takes 600 ms is therefore due
    // again on the very next pass.
    next_ = now + kLightweightReapplyInterval;
  }

  // Called once, after the last pass of the watch. The change notice comes first and does not
  // depend on the latest result, so a run can report both a re-apply and a later failure.
  void report(std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics) {
    const auto source = paths::display(root_);
    if (changed_) {
      diagnostics.push_back({"info", "lightweight_ide_project_settings_reapplied_after_studio_generation",
                             "Lightweight IDE re-applied its project-local properties, VCS Registry values, and "
                             "node_modules generation rule after Studio settings generation.",
                             source});
    }
    if (!lightweight_.enabled) return;
    auto* report = lightweight_.report;
    // Updates an existing report only: a null pointer or an empty option is left alone, and the
    // failure is then visible just in the diagnostics.
    const auto mark = [&](std::string message) {
      if (report == nullptr || !*report) return;
      (*report)->status = lightweight_ide::LightweightIdeStatus::enable_pending;
      (*report)->managed = true;
      (*report)->message = std::move(message);
    };
    // Unverified project settings end the report here, so the runtime proof is not refreshed on
    // top of them.
    if (last_error_) {
      mark(fmt::format("Lightweight IDE project settings remain unverified after Studio generation: {}", *last_error_));
      diagnostics.push_back(
          {"warning", "lightweight_ide_project_settings_reapply_failed",
           fmt::format("Lightweight IDE could not re-verify its project-local settings after Studio generation: {}",
                       *last_error_),
           source});
      return;
    }
    auto refreshed = lightweight_ide::refresh_canonical_gwb_lightweight_runtime_proof(root_, lightweight_.studio_build,
                                                                                      lightweight_.ide_app_path);
    // A failed refresh becomes a warning and a pending report, never an error of the launch. A
    // refresh that succeeds without a value leaves the caller's report as it was.
    if (!refreshed) {
      const auto error = refreshed.error().text();
      mark(fmt::format("Lightweight IDE remains partially verified after Studio generation: {}", error));
      diagnostics.push_back({"warning", "lightweight_ide_post_launch_verification_failed",
                             fmt::format("Lightweight IDE could not complete its post-launch verification: {}", error),
                             source});
    } else if (*refreshed && report != nullptr) {
      *report = std::move(**refreshed);
    }
  }

 private:
  std::filesystem::path root_;
  StudioGenerationLightweight lightweight_;
  std::chrono::steady_clock::time_point next_;
  bool changed_ = false;
  std::optional<std::string> last_error_;
};

// After a verified launch the suppression the launch began with is settled again: re-applied
// when the wrapper has ended, marked pending for the next take-over while it still runs.
void settle_build_accelerator_after_studio_generation(const std::filesystem::path& root,
                                                      const std::optional<StudioGenerationBuildAccelerator>& request,
                                                      bool launcher_ended,
                                                      std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics) {
  // Without a request or a report to write into, the suppression is not touched at all.
  if (!request || request->report == nullptr) return;
  // `managed_before_launch` is passed on in both cases, so the state from the beginning of the
  // launch decides what is settled, not what generation left behind.
  auto settled = launcher_ended ? build_accelerator::reapply_enabled_for_verified_new_ide_launch(
                                      root, request->managed_before_launch)
                                : build_accelerator::mark_reconciliation_pending_for_verified_new_ide_launch(
                                      root, request->managed_before_launch);
  if (settled) {
    *request->report = std::move(*settled);
  } else {
    // The failure goes into the report and a warning; the caller of this helper sees no error and
    // the launch continues.
    mark_open_ide_build_accelerator_unverified(*request->report, settled.error(), diagnostics);
  }
}

}  // namespace

Status reapply_open_ide_settings_during_studio_generation(
    StudioLauncher launcher, const std::filesystem::path& project_root, std::optional<bool> power_save_mode,
    std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics,
    std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion_lease, std::chrono::milliseconds window,
    StudioGenerationLightweight lightweight, std::optional<StudioGenerationBuildAccelerator> build_accelerator) {
  const auto started = std::chrono::steady_clock::now();
  LightweightGenerationReapply lightweight_reapply(project_root, lightweight);
  bool debug_written = false;
  for (;;) {
    // The write stands on the left of `||` so that it runs on every pass; with the operands
    // swapped, the first successful write would short-circuit all later ones. The flag stays true
    // once a pass has written.
    debug_written = TRY(write_debug_log_settings_pass(project_root, power_save_mode, 1)) || debug_written;
    lightweight_reapply.pass(false);
    // The state is asked without blocking and after the writes, so at least one pass of each kind
    // happens even if the wrapper ends at once.
    const auto reaped = process::try_reap(launcher.child.pidfd.get());
    if (!reaped) return std::unexpected(VelmoraError(reaped.error()));
    if (reaped->has_value()) {
      const int status = **reaped;
      // The output is collected before the exit status is judged because the failure message
      // includes it. An error while reading it fails the launch even if the wrapper exited with 0.
      const std::string output = TRY(std::move(launcher.capture).finish());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A normal exit gives its numeric code, for example `1`; an end by signal has no exit
        // code, so the status text is used instead.
        const std::string code =
            WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : ide_runtime::exit_status_text(status);
        return VelmoraError::message(
            fmt::format("Studio launcher exited with status {}{}", code, output.empty() ? "" : "\n\n" + output));
      }
      // One more write after the exit covers what the wrapper changed since the last pass. It no
      // longer competes with the wrapper, so a file that keeps changing through 20 attempts counts
      // as an error here.
      debug_written = TRY(write_debug_log_settings_pass(project_root, power_save_mode, 20)) || debug_written;
      // Has to run before the report below, which judges the project settings by the latest
      // re-apply.
      lightweight_reapply.pass(true);
      if (debug_written) diagnostics.push_back(reapplied_diagnostic(project_root));
      lightweight_reapply.report(diagnostics);
      settle_build_accelerator_after_studio_generation(project_root, build_accelerator, true, diagnostics);
      return ok();
    }
    // Tested after a complete pass, so a window of zero still writes once and checks the wrapper
    // once. Leaving the loop does not stop the wrapper.
    if (std::chrono::steady_clock::now() - started >= window) break;
    std::this_thread::sleep_for(kReapplyPassInterval);
  }

  diagnostics.push_back({"warning", "project_studio_generation_reapply_timeout",
                         "Studio launcher was still running after the bounded settings reapply window; project-local "
                         "debug log settings may be overwritten by a later Studio generation step",
                         paths::display(project_root)});
  if (debug_written) diagnostics.push_back(reapplied_diagnostic(project_root));
  // The reports are completed before the detached watcher starts, because the diagnostics list and
  // the report pointers belong to the caller and are not handed to that thread.
  lightweight_reapply.report(diagnostics);
  settle_build_accelerator_after_studio_generation(project_root, build_accelerator, false, diagnostics);
  // The launcher and the lease move into the closure, which keeps the pidfd, the output files and
  // the exclusion alive after this function returns. The settings are captured as copies, without
  // the report pointer. The closure is mutable because it consumes the capture and resets the
  // lease.
  auto watcher = rt::Runtime::current().detach(
      "velmora-studio-settings-reaper",
      [launcher = std::move(launcher), lease = std::move(exclusion_lease), project_root, power_save_mode,
       enabled = lightweight.enabled, build = lightweight.studio_build, ide = lightweight.ide_app_path]() mutable {
        const auto status = wait_for_studio_launcher(launcher.child.pidfd.get());
        (void)std::move(launcher.capture).finish();
        // Settings are written again only after a clean exit. An unknown status, a nonzero code or
        // a signal skips the writes but still reaches the lease release below.
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
          (void)ide_runtime::write_open_ide_debug_log_settings_now(project_root, power_save_mode);
          if (enabled) {
            (void)lightweight_ide::reapply_canonical_gwb_lightweight_project_settings(project_root, build, ide);
            (void)lightweight_ide::refresh_canonical_gwb_lightweight_runtime_proof(project_root, build, ide);
          }
        }
        // Released last and on each path through the closure, so the broker stays excluded until
        // the final writes are done.
        lease.reset();
      });
  if (!watcher) {
    return VelmoraError::message(
        fmt::format("failed to start the Studio settings completion watcher: {}", watcher.error().text()));
  }
  return ok();
}

}  // namespace velmora::commands
