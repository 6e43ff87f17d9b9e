#pragma once
// The option checks of `dispatch` that need nothing but the command line (and, for a signed
// Start/Restart, the marker directory check). In the order the branch runs them; the first
// failure is the run's error (a Message error).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

enum class DispatchCancelFileOwner { none, project_delete, signed_start_restart };

Result<DispatchCancelFileOwner> select_dispatch_cancel_file_owner(std::optional<std::string_view> command,
                                                                  bool text_given, bool dry_run,
                                                                  bool authority_requested,
                                                                  const std::filesystem::path* cancel_file);

// True for a named `delete-project` without --text.
Result<bool> select_structured_project_delete_dispatch(std::optional<std::string_view> command, bool text_given,
                                                       bool progress_json, bool result_json);

struct DispatchChecks {
  std::optional<std::string_view> published_project_name;  // trimmed, when authority was requested
  DispatchCancelFileOwner cancel_file_owner = DispatchCancelFileOwner::none;
  bool structured_delete = false;
};

// Expected identity, memory preference, lifecycle authority, marker owner (and its directory
// for a signed Start/Restart), structured delete: everything before the command context.
Result<DispatchChecks> check_dispatch_options(const Commands& dispatch);

}  // namespace velmora::cli
