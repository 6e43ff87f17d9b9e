#include "cli/portable_toolchain_branches.hpp"

#include "cli/output.hpp"
#include "ide_runtime/portable_install.hpp"

namespace velmora::cli {
namespace {

std::optional<std::filesystem::path> path_of(const Commands& command, std::string_view id) {
  if (const auto* path = command.optional_path(id)) return *path;
  return std::nullopt;
}

}  // namespace

Status run_install_portable_toolchain(const Commands& command) {
  ide_runtime::PortableRuntimeEnsureRequest request;
  request.artifacts = TRY(ide_runtime::read_portable_runtime_allowlist(command.path("allowlist")));
  request.artifact_id = command.text("artifact_id");
  request.install_root = path_of(command, "install_root");
  request.state_dir = path_of(command, "state_dir");
  request.dry_run = command.flag("dry_run");
  const auto report = TRY(ide_runtime::ensure_portable_runtime_candidate(request));
  write_stdout(ide_runtime::to_json_text(report, command.flag("pretty")) + "\n");
  return ok();
}

Status run_portable_toolchain_status(const Commands& command) {
  const auto status = TRY(ide_runtime::portable_toolchain_status({command.text("artifact_id"), path_of(command, "state_dir")}));
  write_stdout(ide_runtime::to_json_text(status, command.flag("pretty")) + "\n");
  return ok();
}

Status run_cancel_portable_toolchain_install(const Commands& command) {
  const auto status = TRY(ide_runtime::cancel_portable_toolchain_install(
      {command.text("artifact_id"), path_of(command, "install_root"), path_of(command, "state_dir")}));
  write_stdout(ide_runtime::to_json_text(status, command.flag("pretty")) + "\n");
  return ok();
}

}  // namespace velmora::cli
