/*
 * Runs project discovery and prints the snapshot as JSON, optionally tied to the life of a parent
 * process. With a parent pid, the discovery and a background thread work on the same session, and
 * the parent is checked once more just before printing. Without one, no session or thread exists
 * and the result goes straight to standard output.
 */
#include "cli/discovery_branches.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/output.hpp"
#include "ide_discovery/command.hpp"
#include "platform/thread_name.hpp"
#include "rt/wait.hpp"

namespace velmora::cli {

namespace {

constexpr std::chrono::milliseconds kGuardPeriod{100};

// Optional paths are copied only when given, so an absent option leaves the request's own default
// in place.
ide_discovery::IdeFilesystemDiscoveryRequest discovery_request(const Commands& command) {
  ide_discovery::IdeFilesystemDiscoveryRequest request;
  request.max_results = command.optional_number("max_results");
  request.explicit_project_roots = command.paths("explicit_project_roots");
  if (const auto* root = command.optional_path("search_root")) request.search_root = *root;
  if (const auto* cache = command.optional_path("cache_path")) request.cache_path = *cache;
  request.explicit_project_roots_own_scope = command.flag("explicit_project_roots_own_scope");
  request.membership_only = command.flag("membership_only");
  request.explicit_roots_only = command.flag("explicit_roots_only");
  request.cache_only = command.flag("cache_only");
  request.write_cache = command.flag("write_cache");
  request.macos_home_scope_only = command.flag("macos_home_scope_only");
  request.prefer_cached_disk_usage = command.flag("prefer_cached_disk_usage");
  return request;
}

}  // namespace

Result<std::optional<ide_discovery::IdeDiscoverySession>> install_discovery_parent_guard(
    std::optional<std::uint32_t> parent_pid) {
  if (!parent_pid) return std::optional<ide_discovery::IdeDiscoverySession>{};
  const auto expected = static_cast<pid_t>(*parent_pid);
  auto session = ide_discovery::IdeDiscoverySession::new_with_deadline(
      [expected] {
        // When a parent exits, the system gives the process a new parent, so the pid stops
        // matching. The positive test matters for odd input: `--parent-pid 0` never matches, and
        // 4294967295 becomes -1 in a 32-bit `pid_t`, so both count as an owner already gone.
        const pid_t parent = ::getppid();
        return parent > 0 && parent == expected;
      },
      std::nullopt);
  if (!session.refresh_owner_liveness()) return std::optional{std::move(session)};
  // The thread holds its own copy of the session, because the local one is moved to the caller
  // while the thread runs on. `std::thread` reports a failed start by throwing, which is turned
  // into an ordinary error result here.
  try {
    // Not joined: it ends by itself within one period of the session being cancelled.
    std::thread([guarded = session] {
      platform::set_current_thread_name(kDiscoveryParentGuardThreadName);
      while (true) {
        (void)rt::sleep_until(rt::Deadline::after(kGuardPeriod), rt::Interrupt::none());
        if (!guarded.refresh_owner_liveness()) return;
      }
    }).detach();
  } catch (const std::system_error& error) {
    return VelmoraError::message("failed to start discover-ides parent guard: " +
                                 IoError::from_errno(error.code().value()).text());
  }
  return std::optional{std::move(session)};
}

Status run_discover_ides(const Commands& command) {
  const bool pretty = command.flag("pretty");
  auto request = discovery_request(command);
  std::optional<std::uint32_t> parent_pid;
  if (const auto pid = command.optional_number("parent_pid")) parent_pid = static_cast<std::uint32_t>(*pid);
  auto session = TRY(install_discovery_parent_guard(parent_pid));

  if (!session) {
    const auto snapshot = TRY(ide_discovery::discover_ide_projects(std::move(request)));
    write_stdout(ide_discovery::to_json_text(snapshot, pretty) + "\n");
    return ok();
  }
  const auto outcome = TRY(ide_discovery::discover_ide_projects_inner(std::move(request), &*session));
  // An empty outcome is not an error: the run ends successfully and prints nothing.
  if (!outcome) return ok();
  const std::string text = ide_discovery::to_json_text(*outcome, pretty) + "\n";
  // The owner may have gone while the snapshot was assembled: then nobody wants it.
  if (session->refresh_owner_liveness()) {
    write_stdout(text);
    // The work is done, so cancelling lets the guard thread stop at its next check.
    session->cancel();
  }
  return ok();
}

}  // namespace velmora::cli
