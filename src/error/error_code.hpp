#pragma once
// Codes that name the kind of a message error. A coded error's text opens with the code's
// name and ": " (for example "unbound_log_source: bound log has additional hard links"), and
// callers that tell failures apart compare the code, never the text.

#include <string_view>

namespace velmora {

// Failures of log binding and streaming.
enum class ErrorCode {
  invalid_process_identity,
  invalid_project,
  invalid_application,
  target_not_running,
  unavailable_process_start_identity,
  target_replaced,
  log_source_replaced,
  log_source_truncated,
  shared_log_source,
  unbound_log_source,
  ambiguous_log_source,
  log_read_failed,
  capture_unavailable_for_existing_ide_launch,
};

// The name that opens a coded error's text.
std::string_view error_code_name(ErrorCode code) noexcept;

}  // namespace velmora
