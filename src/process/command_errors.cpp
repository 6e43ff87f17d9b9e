/*
 * Converts between plain I/O errors and the engine's error type, in both directions: runners wrap
 * an IoError with program, operation and context, and io_error_of gets one back out of a wrapped
 * error.
 */
#include "process/command_errors.hpp"

namespace velmora::process {

VelmoraError command_io_error_with_cwd(std::string_view program, std::string_view operation, std::string context,
                                       IoError error) {
  return VelmoraError::CommandIo{std::string(program), std::string(operation), std::move(context), error.kind,
                                 error.text()};
}

VelmoraError command_io_error_for_program(std::string_view program, std::string_view operation, IoError error) {
  return command_io_error_with_cwd(program, operation, std::string(retained_project_directory_context),
                                   std::move(error));
}

IoError io_error_of(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error;
  // The original variant is lost here; only its text survives.
  return IoError::custom(IoKind::other, error.text());
}

}  // namespace velmora::process
