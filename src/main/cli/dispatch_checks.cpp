/*
 * Decides which `dispatch` option combinations are allowed and records what the branch needs to
 * know afterwards. The checks run in a fixed order and the first failure is the one reported. Two
 * selectors work on plain values, one assigning `--cancel-file` to an owner and the other
 * recognising a structured delete, and the main check feeds them from the parsed options.
 */
#include "cli/dispatch_checks.hpp"

#include "cli/build_checks.hpp"

namespace velmora::cli {
namespace {

// An absent command compares unequal to both names, so it gives false.
bool is_start_or_restart(std::optional<std::string_view> command) {
  return command == "start-server" || command == "restart-server";
}

}  // namespace

// The order of tests decides the message: text is refused before the command is looked at, so
// `start-server` with both text and a cancel file gets the text error. For Start and Restart, dry
// run, authority and absolute path are tested in turn.
Result<DispatchCancelFileOwner> select_dispatch_cancel_file_owner(std::optional<std::string_view> command,
                                                                  bool text_given, bool dry_run,
                                                                  bool authority_requested,
                                                                  const std::filesystem::path* cancel_file) {
  if (!cancel_file) return DispatchCancelFileOwner::none;
  if (text_given) return VelmoraError::message("--cancel-file is not available for text dispatch");
  if (is_start_or_restart(command)) {
    if (dry_run) return VelmoraError::message("--cancel-file is available only for a real Start or Restart");
    if (!authority_requested) {
      return VelmoraError::message("--cancel-file for Start or Restart requires signed native lifecycle authority");
    }
    if (!cancel_file->is_absolute()) {
      return VelmoraError::message("the Start/Restart Build cancellation marker must be an absolute path");
    }
    return DispatchCancelFileOwner::signed_start_restart;
  }
  // The dry-run and absolute-path rules above don't apply to a project delete.
  if (command == "delete-project") return DispatchCancelFileOwner::project_delete;
  return VelmoraError::message(
      "--cancel-file is available only for named delete-project or a signed real Start/Restart");
}

Result<bool> select_structured_project_delete_dispatch(std::optional<std::string_view> command, bool text_given,
                                                       bool progress_json, bool result_json) {
  // With text given, even `delete-project` is not structured, so either JSON flag is then an
  // error.
  const bool structured = command == "delete-project" && !text_given;
  if ((progress_json || result_json) && !structured) {
    return VelmoraError::message("--progress-json and --result-json are only valid for named dispatch delete-project");
  }
  return structured;
}

Result<DispatchChecks> check_dispatch_options(const Commands& dispatch) {
  const auto command = dispatch.optional_enumeration("command");
  const bool text_given = dispatch.has("text");
  const bool dry_run = dispatch.flag("dry_run");
  DispatchChecks checks;

  if (dispatch.has("expected_server_pid") || dispatch.has("expected_server_process_instance_id")) {
    if (command != "stop-server" && command != "force-stop-server" && command != "restart-server") {
      return VelmoraError::message(
          "an expected server process identity is accepted only for Stop, Force Stop, or Restart");
    }
  }
  // Only an explicit `false` is restricted. An empty optional doesn't equal `false`, so leaving
  // the option out, or giving `true`, passes for every command.
  if (dispatch.optional_boolean("block_server_start_on_low_memory") == false && !is_start_or_restart(command)) {
    return VelmoraError::message("the server Start memory preference is accepted only for a local Start or Restart");
  }
  // Any one of the three options counts as asking for authority and brings in the full set of
  // demands. For example, a real `start-server` with only `--project-name` fails as incomplete.
  const bool authority_requested =
      dispatch.has("project_name") || dispatch.has("native_parent_pid") || dispatch.has("lifecycle_session");
  if (authority_requested) {
    if (!is_start_or_restart(command) || dry_run) {
      return VelmoraError::message(
          "lifecycle notification authority is available only for a real Start or Restart admitted by the signed "
          "native app");
    }
    if (!dispatch.has("native_parent_pid") || !dispatch.has("lifecycle_session") || !dispatch.has("cancel_file")) {
      return VelmoraError::message("lifecycle notification authority is incomplete");
    }
    // The project name isn't part of the completeness test; the validator gets the optional value
    // and decides.
    auto name = validated_native_lifecycle_project_name(dispatch.optional_text("project_name"));
    if (!name) return std::unexpected(name.error());
    checks.published_project_name = *name;
  }
  // Authority requires a cancel file, and a cancel file is refused with text, so a text dispatch
  // that passes here never carries authority.
  auto owner = select_dispatch_cancel_file_owner(command, text_given, dry_run, authority_requested,
                                                 dispatch.optional_path("cancel_file"));
  if (!owner) return std::unexpected(owner.error());
  checks.cancel_file_owner = *owner;
  // This owner is assigned only when the path is given and absolute, so reading it as a required
  // option is valid here.
  if (checks.cancel_file_owner == DispatchCancelFileOwner::signed_start_restart) {
    TRY(validate_owner_only_project_build_cancel_parent(dispatch.path("cancel_file")));
  }
  auto structured = select_structured_project_delete_dispatch(command, text_given, dispatch.flag("progress_json"),
                                                              dispatch.flag("result_json"));
  if (!structured) return std::unexpected(structured.error());
  checks.structured_delete = *structured;
  return checks;
}

}  // namespace velmora::cli
