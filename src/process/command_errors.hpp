#pragma once
// The command I/O errors of every runner: "failed to {operation} command `{program}`{context}: {message}".

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace velmora::process {

// The context of the bounded runners' errors (with its leading blank).
inline constexpr std::string_view retained_project_directory_context = " in the retained project directory";

// A CommandIo error with the given context phrase; kind and message come from the I/O error.
VelmoraError command_io_error_with_cwd(std::string_view program, std::string_view operation, std::string context,
                                       IoError error);

// The same with the context " in the retained project directory".
VelmoraError command_io_error_for_program(std::string_view program, std::string_view operation, IoError error);

// The I/O error inside an error of the spawn step (any other variant becomes an I/O error
// of kind other with its text).
IoError io_error_of(const VelmoraError& error);

}  // namespace velmora::process
