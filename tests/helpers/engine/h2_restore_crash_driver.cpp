// An H2 restore in a child that dies at a chosen moment of the staged exchange, for the tests of
// what the next restore resolves: the plan for the backup, the production proof, and SIGKILL at
// the COUNT-th time MOMENT is reached.
//
// Usage: h2_restore_crash_driver PROJECT_ROOT BACKUP MOMENT COUNT
//   Exit 0 when the restore completed, 1 with the error on stderr when it failed; killed by
//   SIGKILL when it reached the moment.

#include <csignal>
#include <iostream>
#include <string>

#include "database/h2_bundle/stage_proof.hpp"
#include "database_restore/h2_exchange.hpp"
#include "database_restore/restore_command.hpp"

using namespace velmora;
using namespace velmora::database_restore;

namespace {

struct NoSqlServer final : SqlServerRestoreBackend {
  Result<SqlServerTargetIdentities> inspect(std::uint16_t, std::string_view) const override {
    return VelmoraError::message("no SQL Server");
  }
  Result<std::vector<std::string>> restore_with_progress(const std::filesystem::path&, const SqlServerRestoreTarget&,
                                                         std::string_view, const std::function<Status()>&,
                                                         const RestoreProgressSink&) const override {
    return VelmoraError::message("no SQL Server");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: h2_restore_crash_driver PROJECT_ROOT BACKUP MOMENT COUNT\n";
    return 2;
  }
  const std::string moment = argv[3];
  int left = std::stoi(argv[4]);
  const DatabaseRestoreRequest request{argv[1], "Server", "dev", argv[2], true, std::nullopt, false};
  const FreshConfiguredServerGuard guard;
  const NoSqlServer backend;
  auto plan = build_restore_plan(request, guard, backend);
  database::h2_bundle::ShellH2StageProof proof;
  if (!plan || !proof.prepare(plan->project_root, plan->h2_user)) {
    std::cerr << (plan ? "proof not prepared" : plan.error().text()) << "\n";
    return 1;
  }
  DatabaseRestoreProgressReporter reporter(false);
  const H2RestoreInputs inputs{plan->project_root, plan->application_name, plan->source,
                               std::get<H2RestoreTarget>(plan->target), {}};
  auto result = execute_h2_restore_with_exchange_hooks_and_progress(
      inputs, guard, proof, reporter, [&](std::string_view reached) {
        if (reached == moment && --left == 0) ::raise(SIGKILL);
      });
  if (!result) {
    std::cerr << result.error().text() << "\n";
    return 1;
  }
  return 0;
}
