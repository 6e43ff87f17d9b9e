#pragma once
// `open-ide`: open a Zedorizid project's Studio through the project's own `gwb`, bring its running
// Studio to the front (commands/open_ide/existing_studio_focus), or answer that no running Studio can be
// focused. Before a new Studio starts the project's operation lease is
// taken, its standalone JPS broker is stopped with an exact settlement proof (the proof becomes
// the exclusion lease that keeps the broker away while the wrapper runs), the exact IDE and Java
// runtime are resolved, and the project-local Studio files are written with guarded atomic
// replacements. With the Lightweight IDE on, the wrapper starts through the trusted Studio Gradle
// bridge, whose installation is checked before any file is written and again, with the launcher's
// exact command and environment, right before the spawn; the engine never elevates, so an
// untrusted bridge fails the run naming `install-gradle-bootstrap`. A dry run resolves and reports
// the same plan and touches nothing. Blocking: the lease wait (up to 210 s), the broker stop, the
// wrapper's generation window (up to 45 s).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "error/result.hpp"
#include "ide_runtime/open_ide_report.hpp"
#include "ide_runtime/open_ide_runtime.hpp"
#include "ide_runtime/portable_automatic.hpp"

namespace velmora::commands {

inline constexpr std::chrono::milliseconds kOpenIdeOperationLeaseWait{210'000};

// What a run works with beyond the request; tests shorten the waits.
struct OpenIdeEnvironment {
  const ide_runtime::PortableRuntimeProvisioning* provisioning = &ide_runtime::automatic_portable_runtime_provisioning();
  std::chrono::milliseconds operation_lease_wait = kOpenIdeOperationLeaseWait;
  std::chrono::milliseconds reapply_window{45'000};
  // Runs right before the launcher's last Studio bridge check: tests change what it must refuse.
  std::function<void()> before_launcher_check;
};

// The whole flow. Fails with the first step's error; on failure nothing is printed.
[[nodiscard]] Result<ide_runtime::OpenIdeReport> open_ide(const ide_runtime::OpenIdeRequest& request,
                                                          const OpenIdeEnvironment& environment = {});

}  // namespace velmora::commands
