/*
 * Maps each error code to the fixed text that VelmoraError::coded puts before the detail. The
 * names repeat the enumerators letter for letter, and the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "error/error_code.hpp"

namespace velmora {

std::string_view error_code_name(ErrorCode code) noexcept {
  // Without a default case, a compiler that warns about unhandled enumerators can point out a
  // newly added one.
  switch (code) {
    case ErrorCode::invalid_process_identity:
      return "invalid_process_identity";
    case ErrorCode::invalid_project:
      return "invalid_project";
    case ErrorCode::invalid_application:
      return "invalid_application";
    case ErrorCode::target_not_running:
      return "target_not_running";
    case ErrorCode::unavailable_process_start_identity:
      return "unavailable_process_start_identity";
    case ErrorCode::target_replaced:
      return "target_replaced";
    case ErrorCode::log_source_replaced:
      return "log_source_replaced";
    case ErrorCode::log_source_truncated:
      return "log_source_truncated";
    case ErrorCode::shared_log_source:
      return "shared_log_source";
    case ErrorCode::unbound_log_source:
      return "unbound_log_source";
    case ErrorCode::ambiguous_log_source:
      return "ambiguous_log_source";
    case ErrorCode::log_read_failed:
      return "log_read_failed";
    case ErrorCode::capture_unavailable_for_existing_ide_launch:
      return "capture_unavailable_for_existing_ide_launch";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

}  // namespace velmora
